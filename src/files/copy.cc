// Moves and copies: one rename where it can be, a flushed copy where it
// cannot.

#include "files/copy.h"

#include <sys/sendfile.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/random.h"
#include "files/path.h"
#include "files/share_dir.h"
#include "files/trash.h"

namespace pelrin::files {
namespace {

using namespace detail;

// Depth counts from 0 for the item itself, so folders at depths 0 to 127 are entered and one at
// depth 128 is refused. count() stops at the same depth without a word; the error comes from
// Copier.
constexpr int kMaxDepth = 128;
// Allocated only once copyData has to leave copy_file_range.
constexpr size_t kBuffer = 1 << 20;

base::Error tooDeep() { return base::Error("folders nested too deeply (more than 128 levels)"); }
base::Error stopped() { return base::Error("stopped"); }

// Both ends of a transfer held by descriptor, so the checks, the rename and the copy all act on
// the same two folders even if a path is renamed meanwhile.
struct Opened {
    Place src;        // the item, by its folder
    struct stat st{};  // the item itself, not followed
    ShareDir to;      // the target share
    UniqueFd toDir;   // the target folder
    std::string toRel;
};

// Resolves the source first, then the target folder, so a bad source is the error reported when
// both are bad.
base::Result<Opened> open(const FS& fs, const Location& from, const Location& toFolder, std::string_view op) {
    Opened o;
    auto p = locate(fs, from.Share, from.Rel, op);
    if (!p) return base::fail(p.error());
    o.src = std::move(*p);
    // An empty path is the share's own folder, which has no parent inside the share to be renamed
    // in or removed from.
    if (o.src.rel.empty()) return base::fail("a share itself cannot be moved or copied");
    // locate opened only the parent folder, so a missing item first shows here.
    if (fstatat(o.src.dir.get(), o.src.name.c_str(), &o.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return base::fail("file not found");
        return base::fail(sysError("stat", o.src.full, errno));
    }
    auto t = target(fs, toFolder.Share, toFolder.Rel, op);
    if (!t) return base::fail(t.error());
    if (int e = openShare(*t, o.to)) return base::fail(e == ENOENT ? base::Error("folder not found") : sysError(op, t->full(), e));
    o.toRel = t->rel;
    // O_RDONLY rather than O_PATH, because syncfs and fsync refuse an O_PATH descriptor. Unlike
    // openShare, which returns a positive errno, this open returns it negated.
    int fd = o.to.open(o.toRel, O_RDONLY | O_DIRECTORY);
    if (fd == -kOutside) return base::fail(outside());
    if (fd == -ENOENT || fd == -ENOTDIR) return base::fail("folder not found");
    if (fd < 0) return base::fail(sysError(op, t->full(), -fd));
    o.toDir.reset(fd);
    return o;
}

// Whether the folder at dir is the item st or lies beneath it, judged by the
// real folders (so a link cannot hide it), up to the share's own folder.
bool within(int dir, const struct stat& item, int shareFd) {
    // Climbs through ".." comparing device and inode. For item a and target a/b/c it looks at c,
    // then b, then a, and answers true on the third turn.
    struct stat top{};
    if (fstat(shareFd, &top) != 0) return false;
    // A duplicate, since cur closes what it holds and dir still belongs to the caller.
    UniqueFd cur(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (int i = 0; cur && i < 4096; ++i) {
        struct stat st{};
        if (fstat(cur.get(), &st) != 0) return false;
        if (st.st_dev == item.st_dev && st.st_ino == item.st_ino) return true;
        // Tested after the item, so reaching the share's folder means no folder on the way up was
        // the item.
        if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) return false;
        UniqueFd up(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat ust{};
        // At the root of the file system ".." is the folder itself, which would otherwise repeat
        // until the turn limit.
        if (!up || fstat(up.get(), &ust) != 0 || (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino)) return false;
        cur = std::move(up);
    }
    return false;
}

// Copying or moving an item into the folder it is already in ends at the second test, because its
// own name is taken there.
base::Status check(const Opened& o, bool move) {
    if (S_ISDIR(o.st.st_mode) && within(o.toDir.get(), o.st, o.to.fd.get()))
        return base::fail(move ? "cannot move a folder into itself" : "cannot copy a folder into itself");
    struct stat st{};
    // Not followed, so a dangling link also counts as a taken name.
    if (fstatat(o.toDir.get(), o.src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return base::fail("a file with that name already exists");
    return {};
}

// Files and bytes below (and of) dir/name, without following links.
void count(int dir, const std::string& name, const struct stat& st, Progress& pr, int depth) {
    // Links, pipes and the like count as one file without bytes, and folders are not counted, just
    // as Copier advances Files. A folder with two 10-byte files and a link gives 3 files and 20
    // bytes.
    if (!S_ISDIR(st.st_mode)) {
        pr.TotalFiles += 1;
        if (S_ISREG(st.st_mode)) pr.TotalBytes += st.st_size;
        return;
    }
    if (depth >= kMaxDepth || pr.Stop) return;
    UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that does not open only makes the totals smaller; the copy itself reports the
    // failure.
    if (!fd) return;
    (void)forEachEntry(fd.get(), [&](std::string_view n, unsigned char) {
        const std::string child(n);
        struct stat cst{};
        if (fstatat(fd.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0) count(fd.get(), child, cst, pr, depth + 1);
    });
}

// Copies the data of in to out: in the kernel where it can, else through a buffer.
int copyData(int in, int out, Progress& pr, std::unique_ptr<char[]>& buf) {
    bool kernel = true;
    for (;;) {
        // Looked at before each chunk, so a large file can be stopped midway. copyFile turns
        // ECANCELED into "stopped".
        if (pr.Stop) return ECANCELED;
        ssize_t n;
        if (kernel) {
            // Null offsets make the kernel use and advance the descriptors' own positions, which
            // is what lets read and writeAll take over in the middle of a file.
            n = copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
            // Some file systems refuse, and some answer 0 before the end
            // (what they cannot splice): the buffer goes on from the offset reached.
            if ((n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) || n == 0) {
                // A true end of file passes here too: the next read then returns 0 and ends the
                // loop, as it does for an empty file.
                kernel = false;
                continue;
            }
        } else {
            if (!buf) buf = std::make_unique<char[]>(kBuffer);
            n = ::read(in, buf.get(), kBuffer);
            if (n > 0) {
                if (int e = base::writeAll(out, std::string_view(buf.get(), static_cast<size_t>(n)))) return e;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        pr.Bytes += n;
    }
}

// Copies one item recursively and leaves whatever it has made when it fails; Transfer removes
// that. The buffer is kept here so that one allocation serves the whole tree.
struct Copier {
    const FS& fs;
    Progress& pr;
    std::unique_ptr<char[]> buf;

    // Copies dir/name (st) to toDir/toName, which must not exist yet.
    base::Status copy(int dir, const std::string& name, const struct stat& st, int toDir, const std::string& toName,
                      const std::string& shown, int depth) {
        if (pr.Stop) return base::fail(stopped());
        if (S_ISREG(st.st_mode)) return copyFile(dir, name, toDir, toName, shown);
        if (S_ISLNK(st.st_mode)) {
            // The link itself, as it is: it is judged again wherever it is used.
            char target[PATH_MAX];
            // readlinkat does not end the text with a zero byte, so one byte is kept back for it.
            ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target - 1);
            if (n < 0) return base::fail(sysError("readlink", shown, errno));
            target[n] = 0;
            if (symlinkat(target, toDir, toName.c_str()) != 0) return base::fail(sysError("symlink", shown, errno));
            pr.Files += 1;
            return {};
        }
        if (!S_ISDIR(st.st_mode)) {  // pipes, sockets, device nodes are not copied
            // Counted although nothing is made, because count() included it in TotalFiles.
            pr.Files += 1;
            return {};
        }
        if (depth >= kMaxDepth) return base::fail(tooDeep());
        UniqueFd in(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) return base::fail(sysError("open", shown, errno));
        // Private and writable while it is filled; a source folder of mode 0555 would otherwise
        // refuse its own children. The real mode follows at the end.
        if (mkdirat(toDir, toName.c_str(), 0700) != 0) return base::fail(sysError("mkdir", shown, errno));
        UniqueFd out(openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) return base::fail(sysError("open", shown, errno));
        // Must come before the children are copied: each takes its owner from this new folder, so
        // the target folder's owner passes down level by level.
        if (fs.InheritOwner) inheritOwnerAt(toDir, toName);
        base::Status result;
        int e = forEachEntry(in.get(), [&](std::string_view n, unsigned char) {
            // The callback cannot end the listing, so entries after the first failure are passed
            // over.
            if (!result) return;
            const std::string child(n);
            struct stat cst{};
            if (fstatat(in.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
            result = copy(in.get(), child, cst, out.get(), child, shown + "/" + child, depth + 1);
        });
        if (!result) return result;
        if (e != 0) return base::fail(sysError("readdirent", shown, e));
        (void)fchmod(out.get(), st.st_mode & 07777);
        // Set last, since creating the children changes the folder's modification time.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)futimens(out.get(), times);
        return {};
    }

    base::Status copyFile(int dir, const std::string& name, int toDir, const std::string& toName,
                          const std::string& shown) {
        // O_NONBLOCK keeps the open from hanging should the file have become a pipe since it was
        // looked at.
        UniqueFd in(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!in) return base::fail(sysError("open", shown, errno));
        // Read from the open descriptor, so mode and times belong to the very file whose data is
        // copied.
        struct stat st{};
        if (fstat(in.get(), &st) != 0) return base::fail(sysError("stat", shown, errno));
        if (!S_ISREG(st.st_mode)) return {};  // replaced meanwhile by something that is not copied
        // O_EXCL insists on a new file, and 0600 keeps it private until its data is complete.
        UniqueFd out(openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return base::fail(sysError("open", shown, errno));
        if (int e = copyData(in.get(), out.get(), pr, buf))
            return base::fail(e == ECANCELED ? stopped() : sysError("copy", shown, e));
        (void)fchmod(out.get(), st.st_mode & 0777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)futimens(out.get(), times);
        if (fs.InheritOwner) inheritOwnerAt(toDir, toName);
        pr.Files += 1;
        return {};
    }
};

}  // namespace

// The descriptors close on return, so the answer holds only for this moment; Transfer runs the
// same checks again.
base::Status CheckTransfer(const FS& fs, const Location& from, const Location& toFolder, bool move) {
    auto o = open(fs, from, toFolder, move ? "rename" : "copy");
    if (!o) return base::fail(o.error());
    return check(*o, move);
}

base::Result<std::string> Transfer(const FS& fs, const Location& from, const Location& toFolder, bool move,
                                   Progress& pr) {
    auto o = open(fs, from, toFolder, move ? "rename" : "copy");
    if (!o) return base::fail(o.error());
    if (auto r = check(*o, move); !r) return base::fail(r.error());
    const std::string& name = o->src.name;
    const std::string toRel = joinRel(o->toRel, name);
    const std::string toFull = o->to.full(toRel);
    const std::string result = joinRel(toFolder.Share, toRel);
    count(o->src.dir.get(), name, o->st, pr, 0);

    if (move) {
        int e = renameNoReplace(o->src.dir.get(), name, o->toDir.get(), name);
        if (e == 0) {
            // Adds only what is missing, as progress may already hold earlier transfers: with
            // Files at 3 and TotalFiles at 10 this adds 7.
            pr.Files += pr.TotalFiles - pr.Files;
            pr.Bytes += pr.TotalBytes - pr.Bytes;
            return result;
        }
        if (e == EEXIST) return base::fail("a file with that name already exists");
        // renameNoReplace meets EINVAL by trying a plain rename, so this one is that rename's
        // answer, for a target that came to lie inside the source after check().
        if (e == EINVAL) return base::fail("cannot move a folder into itself");
        if (e != EXDEV) return base::fail(sysError("rename", o->src.full + " " + toFull, e));
    }

    // A copy under a hidden name, flushed, then put in place in one step.
    const std::string tmp = ".copy-" + base::randomHex(6);
    Copier c{fs, pr, nullptr};
    auto done = c.copy(o->src.dir.get(), name, o->st, o->toDir.get(), tmp, o->src.full, 0);
    // Its own result is dropped so that the caller hears of the first failure.
    auto discard = [&] { (void)removeTree(o->toDir.get(), tmp); };
    if (!done) {
        discard();
        return base::fail(done.error());
    }
    // One call flushes the files and folders of the whole copied tree, which must be on disk
    // before the final name appears.
    if (syncfs(o->toDir.get()) != 0) {
        // Saved first, because discard may change errno.
        const int e = errno;
        discard();
        return base::fail(sysError("sync", toFull, e));
    }
    if (int e = renameNoReplace(o->toDir.get(), tmp, o->toDir.get(), name)) {
        discard();
        if (e == EEXIST) return base::fail("a file with that name already exists");
        return base::fail(sysError("rename", o->to.full(joinRel(o->toRel, tmp)) + " " + toFull, e));
    }
    (void)fsync(o->toDir.get());
    // Only now may the source go. If removing it fails, the finished copy stays in place and the
    // error is returned; a source already gone is no error.
    if (move) {
        if (int e = removeTree(o->src.dir.get(), name); e != 0 && e != ENOENT)
            return base::fail(sysError("remove", o->src.full, e));
    }
    return result;
}

}  // namespace pelrin::files
