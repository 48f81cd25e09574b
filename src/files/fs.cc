// The operations of the share file store. Every one opens the share's folder
// once and works beneath that descriptor (see beneath.h); changes are made
// relative to the descriptor of the item's folder and never follow the
// item's own name.

#include "files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <queue>

#include <fmt/format.h>

#include "base/disk.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/random.h"
#include "files/beneath.h"
#include "files/listing.h"
#include "files/path.h"
#include "files/uploads.h"
#include "files/share_dir.h"
#include "files/trash.h"

namespace pelrin::files {
// The helpers below are shared with the trash, copy and find operations
// (share_dir.h).
namespace detail {

base::Error outside() { return base::Error(base::ErrorKind::Outside, "path outside share"); }

// A failure of the system (or of containment, kOutside) for op on path.
base::Error sysError(std::string_view op, std::string_view path, int e) {
    if (e == kOutside) return outside();
    return base::Error::sys(fmt::format("{} {}", op, path), e);
}

base::Time mtimeOf(const struct stat& st) { return base::Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

base::Result<Target> target(const FS& fs, std::string_view share, std::string_view rel, std::string_view op) {
    if (share.empty() || share == "." || share == ".." || share.find_first_of("/\\") != std::string_view::npos)
        return base::fail(outside());
    Target t{base::cleanPath(fs.Root.empty() ? std::string(share) : fs.Root + "/" + std::string(share)),
             base::cleanRel(rel)};
    // No system call can name such a path; say so as the system would.
    if (share.find('\0') != std::string_view::npos || t.rel.find('\0') != std::string::npos)
        return base::fail(sysError(op, t.full(), EINVAL));
    return t;
}

// 0 or errno. The share folder itself may be a link: its target is the
// share's real folder.
int openShare(const Target& t, ShareDir& s) {
    s.root = t.root;
    int fd = ::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    s.fd.reset(fd);
    return 0;
}

// Whether the item name in folder dir (at rel) is a link that leads out of
// the share. Purely a refusal: the operations never follow the item's name,
// so a link swapped in after this look changes nothing they do.
bool escapes(const ShareDir& s, int dir, const std::string& name, const std::string& rel) {
    struct stat st{};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
    int fd = s.open(rel, O_PATH);
    if (fd >= 0) ::close(fd);
    return fd == -kOutside;
}

// Opens the folder of rel (with dirFlags) and refuses an item that is a link
// out of the share. Failures read "<op> <full><extra>: ...".
base::Result<Place> locate(const FS& fs, std::string_view share, std::string_view rel, std::string_view op,
                           int dirFlags, std::string_view extra) {
    auto t = target(fs, share, rel, op);
    if (!t) return base::fail(t.error());
    Place p;
    p.rel = t->rel;
    p.name = detail::baseOf(p.rel);
    p.full = t->full();
    const std::string what = p.full + std::string(extra);
    if (int e = openShare(*t, p.share)) return base::fail(sysError(op, what, e));
    int fd = p.share.open(detail::parentOf(p.rel), dirFlags);
    if (fd < 0) return base::fail(sysError(op, what, -fd));
    p.dir.reset(fd);
    if (escapes(p.share, p.dir.get(), p.name, p.rel)) return base::fail(outside());
    return p;
}

// Hands dir/name to the owner and group of dir.
void inheritOwnerAt(int dir, const std::string& name) {
    struct stat st{};
    if (fstat(dir, &st) != 0) return;
    while (fchownat(dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
    }
}

// rename that never replaces anything: 0 or errno (EEXIST when taken).
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
    // A kernel or file system without RENAME_NOREPLACE: look, then rename
    // (the narrow window between them cannot be closed there).
    struct stat st{};
    if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
    return errno;
}

int64_t countEntries(int dir, const std::string& name) {
    UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return 0;
    int64_t n = 0;
    if (forEachEntry(fd.get(), [&](std::string_view, unsigned char) { ++n; }) != 0) return 0;
    return n;
}

// Lower case for sorting names: every letter of the UTF-8 text, not only the
// ASCII ones (falls back to ASCII where the C.UTF-8 locale is missing).
std::string lowerName(std::string_view s) {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t cp = c & (0x7F >> len);
        bool ok = len > 1 && loc != locale_t(nullptr) && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {  // not UTF-8: keep the byte
            out += s[i++];
            continue;
        }
        cp = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        i += len;
    }
    return out;
}

// "YYYYMMDD-HHMMSS" in local time.
std::string trashStamp() {
    time_t now = time(nullptr);
    struct tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An upload's temporary file, removed unless it was renamed into place,
// whichever way Save is left (an error, an exception from the reader).
struct TempUpload {
    int dir = -1;
    std::string name;
    UniqueFd fd;
    bool placed = false;
    ~TempUpload() {
        fd.reset();
        if (!placed && !name.empty()) unlinkat(dir, name.c_str(), 0);
    }
};

}  // namespace detail

using namespace detail;

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

base::Result<std::string> FS::Resolve(std::string_view share, std::string_view rel) const {
    auto t = target(*this, share, rel, "resolve");
    if (!t) return base::fail(t.error());
    ShareDir s;
    // A share folder that does not exist: nothing to escape through yet.
    if (openShare(*t, s) != 0) return t->full();
    // The nearest existing ancestor decides.
    for (std::string p = t->rel;; p = detail::parentOf(p)) {
        int fd = s.open(p, O_PATH);
        if (fd >= 0) {
            ::close(fd);
            return t->full();
        }
        if (fd == -kOutside) return base::fail(outside());
        if (p.empty()) return t->full();
    }
}

base::Result<std::vector<Entry>> FS::List(std::string_view share, std::string_view rel) const {
    auto l = Listing::Read(*this, share, rel);
    if (!l) return base::fail(l.error());
    std::vector<Entry> out;
    out.reserve(l->size());
    for (size_t i = 0; i < l->size(); ++i) out.push_back(l->entry(i));
    return out;
}

ShareTotals FS::ShareStats(std::string_view share, int64_t limit) const {
    ShareTotals totals;
    auto t = target(*this, share, "", "open");
    if (!t) return totals;
    ShareDir s;
    if (openShare(*t, s) != 0) return totals;
    int64_t visited = 1;  // the share folder itself
    if (visited > limit) return totals;
    const int rootFd = s.open("", O_RDONLY | O_DIRECTORY);
    if (rootFd < 0) return totals;
    UniqueFd root(rootFd);

    struct Name {
        std::string name;
        unsigned char type;
        bool operator<(const Name& o) const { return name < o.name; }
    };
    // The folders from the share down to the one being read. Only the
    // deepest is held open (besides the share's): a parent is reopened
    // through ".." when its child is done, so any depth costs the same few
    // descriptors. Its device and inode prove that the folder reopened is the
    // very one left, which was reached from inside the share.
    struct Folder {
        std::vector<Name> next;  // descending: the next name in lexical order is at the back
        dev_t dev = 0;
        ino_t ino = 0;
        std::string name;        // in its parent; empty for the share folder
    };
    std::vector<Folder> stack;
    UniqueFd cur;  // the deepest folder when below the share folder
    auto top = [&] { return stack.size() > 1 ? cur.get() : root.get(); };
    auto same = [](int fd, const Folder& f) {
        struct stat st{};
        return fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
    };
    // Only the smallest names a folder can still have visited before the
    // limit is reached are kept, so a folder of a million files costs a
    // bounded heap, not a million strings.
    // Reads the names of the folder open at fd and makes it the deepest.
    auto enter = [&](int fd, std::string name) -> bool {
        struct stat st{};
        if (fstat(fd, &st) != 0) return false;
        Folder f{{}, st.st_dev, st.st_ino, std::move(name)};
        const int64_t room = limit - visited + 1;
        std::priority_queue<Name> keep;
        (void)forEachEntry(fd, [&](std::string_view n, unsigned char type) {
            if (static_cast<int64_t>(keep.size()) < room) {
                keep.push(Name{std::string(n), type});
            } else if (!keep.empty() && n < keep.top().name) {
                keep.pop();
                keep.push(Name{std::string(n), type});
            }
        });
        f.next.reserve(keep.size());
        while (!keep.empty()) {
            f.next.push_back(keep.top());
            keep.pop();
        }
        stack.push_back(std::move(f));
        return true;
    };
    // Back to the parent of the folder just finished.
    auto leave = [&] {
        stack.pop_back();
        if (stack.size() <= 1) {
            cur.reset();
            return;
        }
        UniqueFd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (up && same(up.get(), stack.back())) {
            cur = std::move(up);
            return;
        }
        // Moved meanwhile: walk down again from the share folder by name, as
        // far as the same folders are found there.
        UniqueFd at;
        size_t depth = 1;
        for (; depth < stack.size(); ++depth) {
            UniqueFd fd(openat(depth == 1 ? root.get() : at.get(), stack[depth].name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd || !same(fd.get(), stack[depth])) break;
            at = std::move(fd);
        }
        stack.resize(depth);
        cur = std::move(at);
    };
    if (!enter(root.get(), "")) return totals;
    while (!stack.empty()) {
        if (stack.back().next.empty()) {
            leave();
            continue;
        }
        const int dir = top();
        Name n = std::move(stack.back().next.back());
        stack.back().next.pop_back();
        if (++visited > limit) break;
        struct stat st{};
        bool stated = false;
        if (n.type == DT_UNKNOWN) {
            if (fstatat(dir, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            stated = true;
            n.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (n.type == DT_DIR) {
            // O_NOFOLLOW: a folder swapped for a link meanwhile is passed over.
            UniqueFd child(openat(dir, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child && enter(child.get(), std::move(n.name))) cur = std::move(child);  // the parent's closes
            continue;
        }
        // An upload under way, or one a crash left before start-up swept it.
        if (n.type != DT_LNK && detail::isUploadTemp(n.name)) continue;
        ++totals.Files;
        if (stated || fstatat(dir, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            totals.Bytes += static_cast<int64_t>(st.st_size);
    }
    return totals;
}

base::Status FS::Mkdir(std::string_view share, std::string_view parent, std::string_view name) const {
    if (!validName(name) || reservedName(base::cleanRel(parent), name)) return base::fail(base::ErrorKind::Invalid, "invalid folder name");
    auto p = locate(*this, share, detail::joinRel(parent, name), "mkdir");
    if (!p) return base::fail(p.error());
    while (mkdirat(p->dir.get(), p->name.c_str(), 0775) != 0) {
        if (errno != EINTR) return base::fail(sysError("mkdir", p->full, errno));
    }
    if (InheritOwner) inheritOwnerAt(p->dir.get(), p->name);
    return {};
}

base::Status FS::Rename(std::string_view share, std::string_view rel, std::string_view newName) const {
    const std::string src = base::cleanRel(rel);
    // A share itself never gets a new name here.
    if (src.empty() || !validName(newName) || reservedName(detail::parentOf(src), newName))
        return base::fail(base::ErrorKind::Invalid, "invalid name");
    const std::string dstRel = detail::joinRel(detail::parentOf(src), newName);
    auto t = target(*this, share, dstRel, "rename");
    if (!t) return base::fail(t.error());
    const std::string dstFull = t->full();
    auto p = locate(*this, share, src, "rename", O_PATH | O_DIRECTORY, " " + dstFull);
    if (!p) return base::fail(p.error());
    const std::string to(newName);
    if (escapes(p->share, p->dir.get(), to, dstRel)) return base::fail(outside());
    struct stat st{};
    if (fstatat(p->dir.get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return base::fail(base::ErrorKind::Exists, "a file with that name already exists");
    if (int e = renameNoReplace(p->dir.get(), p->name, p->dir.get(), to)) {
        if (e == EEXIST) return base::fail(base::ErrorKind::Exists, "a file with that name already exists");
        return base::fail(sysError("rename", p->full + " " + dstFull, e));
    }
    return {};
}

base::Status FS::Delete(std::string_view share, std::string_view rel) const {
    const std::string src = base::cleanRel(rel);
    if (src.empty()) return base::fail(base::ErrorKind::Forbidden, "cannot delete a share from the file manager");
    auto t = target(*this, share, ".trash", "rename");
    if (!t) return base::fail(t.error());
    auto p = locate(*this, share, src, "rename", O_PATH | O_DIRECTORY, " " + t->full());
    if (!p) return base::fail(p.error());
    return trashItem(p->share, p->dir.get(), p->name, p->rel);
}

base::Result<int64_t> FS::Save(std::string_view share, std::string_view dir, std::string_view name,
                               const Reader& in) const {
    if (!validName(name) || reservedName(base::cleanRel(dir), name)) return base::fail(base::ErrorKind::Invalid, "invalid file name");
    // The folder is opened for reading so that it can be flushed after the rename.
    auto p = locate(*this, share, detail::joinRel(dir, name), "open", O_RDONLY | O_DIRECTORY);
    if (!p) return base::fail(p.error());
    const std::string folder = detail::parentOf(p->rel);
    const std::string folderFull = p->share.full(folder);

    TempUpload tmp;
    tmp.dir = p->dir.get();
    std::string tmpName;
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t n = 0;
        base::randomBytes(&n, sizeof n);
        tmpName = detail::uploadTempName(n);
        int fd = openat(tmp.dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tmp.fd.reset(fd);
            tmp.name = tmpName;
            break;
        }
        err = errno;
        if (err != EEXIST && err != EINTR) break;
    }
    const std::string tmpFull = folderFull + "/" + tmpName;
    if (!tmp.fd) return base::fail(sysError("open", tmpFull, err));

    constexpr size_t kChunk = 64 * 1024;
    auto buf = std::make_unique<char[]>(kChunk);
    int64_t written = 0;
    for (;;) {
        auto n = in(buf.get(), kChunk);
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        if (int e = base::disk().Write(tmp.fd.get(), buf.get(), *n)) return base::fail(sysError("write", tmpFull, e));
        written += static_cast<int64_t>(*n);
    }
    // A file that counts as written has reached the disk.
    if (int e = base::disk().Sync(tmp.fd.get())) return base::fail(sysError("sync", tmpFull, e));
    (void)fchmod(tmp.fd.get(), 0664);
    // Handed over before it appears under its name, never after.
    if (InheritOwner) {
        struct stat st{};
        if (fstat(tmp.dir, &st) == 0)
            while (fchown(tmp.fd.get(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
            }
    }
    if (::close(tmp.fd.release()) != 0) return base::fail(sysError("close", tmpFull, errno));
    // A file of that name goes to the trash: replacing is never losing.
    if (auto r = placeUpload(p->share, tmp.dir, tmp.name, p->name, p->rel, tmpFull + " " + p->full); !r)
        return base::fail(r.error());
    tmp.placed = true;
    // The new name, too, must survive a power cut. Some file systems cannot
    // flush a folder (EINVAL); the file's own data is safe there already.
    if (int e = base::disk().SyncDir(tmp.dir); e != 0 && e != EINVAL)
        return base::fail(sysError("sync", folderFull, e));
    return written;
}

base::Result<OpenFile> FS::Open(std::string_view share, std::string_view rel) const {
    auto t = target(*this, share, rel, "open");
    if (!t) return base::fail(t.error());
    const std::string full = t->full();
    ShareDir s;
    if (int e = openShare(*t, s)) return base::fail(sysError("open", full, e));
    // Look before opening: opening a pipe would block, opening a device node
    // may act on the device.
    struct stat st{};
    {
        int fd = s.open(t->rel, O_PATH);
        if (fd < 0) return base::fail(sysError("open", full, -fd));
        UniqueFd look(fd);
        if (fstat(look.get(), &st) != 0) return base::fail(sysError("stat", full, errno));
    }
    auto notRegular = [&] {
        if (S_ISDIR(st.st_mode)) return sysError("open", full, EISDIR);
        return base::Error(base::ErrorKind::Invalid, fmt::format("open {}: not a regular file", full));
    };
    if (!S_ISREG(st.st_mode)) return base::fail(notRegular());
    int fd = s.open(t->rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return base::fail(sysError("open", full, -fd));
    OpenFile f;
    f.File.reset(fd);
    // It may have been replaced in between: what counts is what was opened.
    if (fstat(fd, &st) != 0) return base::fail(sysError("stat", full, errno));
    if (!S_ISREG(st.st_mode)) return base::fail(notRegular());
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return base::fail(sysError("fcntl", full, errno));
    f.Size = static_cast<int64_t>(st.st_size);
    f.Modified = mtimeOf(st);
    f.Name = detail::baseOf(full);
    f.Path = full;
    return f;
}

void FS::adopt(const std::string& path) const {
    if (InheritOwner) inheritOwner(path);
}

void inheritOwner(const std::string& path) {
    std::string parent = base::cleanPath(path + "/..");
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) return;
    while (lchown(path.c_str(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
    }
}

}  // namespace pelrin::files
