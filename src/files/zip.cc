// Walking the chosen folders by descriptor, once to count and once to write.

#include "base/path.h"
#include "files/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/path.h"
#include "files/share_open.h"

namespace pelrin::files {
namespace {

using detail::sysError;

enum class Walk { Done, Stop, TooDeep };

// What the walk hands each entry to: the folder holding it, its own name,
// its name in the archive, and for a folder its open descriptor.
struct Visit {
    int parent;
    const char* name;
    const std::string& entry;
    bool dir;
    int fd;  // the folder itself (dir only)
};

bool reserved(const ZipSource& src, int parent, std::string_view name) {
    if (name.starts_with(".upload-")) return true;
    if (name != ".trash") return false;
    struct stat st{};
    return fstat(parent, &st) == 0 && st.st_dev == src.ShareDev && st.st_ino == src.ShareIno;
}

// Every folder and regular file below the folder fd, depth first, in the
// order the folder lists them. visit returns false to stop.
template <class F>
Walk walkFolder(const ZipSource& src, int fd, std::string& prefix, int depth, F& visit) {
    if (depth > kZipDepthLimit) return Walk::TooDeep;
    // A descriptor of its own, with its own position, for the listing.
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return Walk::Done;  // unreadable: passed over
    std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(own), closedir);
    if (!d) {
        ::close(own);
        return Walk::Done;
    }
    const size_t keep = prefix.size();
    for (;;) {
        const dirent* de = readdir(d.get());
        if (!de) break;
        const char* name = de->d_name;
        std::string_view n = name;
        if (n == "." || n == ".." || reserved(src, fd, n)) continue;
        unsigned char type = de->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG) continue;  // links, devices, pipes, sockets
        prefix.resize(keep);
        prefix += '/';
        prefix += n;
        if (type == DT_REG) {
            if (!visit(Visit{fd, name, prefix, false, -1})) return Walk::Stop;
            continue;
        }
        // O_NOFOLLOW: a folder swapped for a link meanwhile is passed over.
        UniqueFd sub(openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        if (!visit(Visit{fd, name, prefix, true, sub.get()})) return Walk::Stop;
        if (Walk w = walkFolder(src, sub.get(), prefix, depth + 1, visit); w != Walk::Done) return w;
    }
    prefix.resize(keep);
    return Walk::Done;
}

uint32_t modeOf(const struct stat& st) { return static_cast<uint32_t>(st.st_mode); }

// Streams one regular file (already open) into the writer.
bool writeFile(ZipWriter& out, const std::string& entry, int fd, const struct stat& st) {
    const auto size = static_cast<uint64_t>(st.st_size);
    if (!out.BeginFile(entry, st.st_mtim.tv_sec, modeOf(st), size)) return false;
    uint64_t left = size;
    auto pos = static_cast<off_t>(0);
    while (left > 0) {
        size_t room = 0;
        char* p = out.Space(room);
        if (room == 0) return false;
        ssize_t n = pread(fd, p, static_cast<size_t>(std::min<uint64_t>(room, left)), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // it shrank, or cannot be read: the entry ends here
        if (!out.Commit(static_cast<size_t>(n))) return false;
        pos += n;
        left -= static_cast<uint64_t>(n);
    }
    return out.EndFile();
}

// Opens name in parent as a regular file without following a link and
// without blocking on a pipe swapped in meanwhile.
UniqueFd openRegular(int parent, const char* name, struct stat& st) {
    UniqueFd fd(openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

}  // namespace

base::Result<ZipSource> OpenZip(const FS& fs, std::string_view share, std::string_view dir,
                                const std::vector<std::string>& names, int64_t entryLimit) {
    auto opened = detail::openShareFolder(fs, share);
    if (!opened) return base::fail(opened.error());
    const std::string& root = opened->root;
    const UniqueFd& shareFd = opened->fd;
    const std::string rel = base::cleanRel(dir);
    auto full = [&](const std::string& r) { return r.empty() ? root : root + "/" + r; };
    if (rel.find('\0') != std::string::npos) return base::fail(sysError("open", full(rel), EINVAL));
    ZipSource src;
    {
        struct stat st{};
        if (fstat(shareFd.get(), &st) != 0) return base::fail(sysError("stat", root, errno));
        src.ShareDev = st.st_dev;
        src.ShareIno = st.st_ino;
    }

    std::vector<std::string> rels;
    std::set<std::string> seen;
    if (names.empty()) {
        rels.push_back(rel);
    } else {
        for (const auto& n : names) {
            if (!validName(n)) return base::fail("invalid name");
            if (!seen.insert(n).second) return base::fail("two chosen items have the same name");
            rels.push_back(detail::joinRel(rel, n));
        }
    }
    const std::string base = rel.empty() ? std::string(share) : detail::baseOf(rel);
    src.FileName = (names.size() == 1 ? names.front() : base) + ".zip";

    for (const auto& r : rels) {
        ZipItem item;
        item.Name = r.empty() ? std::string(share) : detail::baseOf(r);
        // Links are followed while they stay in the share, as for a download.
        // Look before opening: opening a pipe would block, opening a device
        // node may act on the device.
        struct stat st{};
        int fd = detail::openBeneath(shareFd.get(), root, r, O_PATH);
        if (fd < 0) return base::fail(sysError("open", full(r), -fd));
        item.Fd.reset(fd);
        if (fstat(fd, &st) != 0) return base::fail(sysError("stat", full(r), errno));
        const auto notOurs = [&] { return base::Error(fmt::format("open {}: not a file or folder", full(r))); };
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return base::fail(notOurs());
        item.Dir = S_ISDIR(st.st_mode);
        fd = detail::openBeneath(shareFd.get(), root, r,
                                 item.Dir ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return base::fail(sysError("open", full(r), -fd));
        item.Fd.reset(fd);
        // It may have been replaced in between: what counts is what was opened.
        if (fstat(fd, &st) != 0) return base::fail(sysError("stat", full(r), errno));
        if (S_ISDIR(st.st_mode) != item.Dir || (!item.Dir && !S_ISREG(st.st_mode))) return base::fail(notOurs());
        src.Items.push_back(std::move(item));
    }

    // Count before anything is sent, so a refusal is still a proper reply.
    int64_t entries = 0;
    auto count = [&](const Visit&) { return ++entries <= entryLimit; };
    for (auto& item : src.Items) {
        if (++entries > entryLimit) break;
        if (!item.Dir) continue;
        std::string prefix = item.Name;
        Walk w = walkFolder(src, item.Fd.get(), prefix, 1, count);
        if (w == Walk::TooDeep) return base::fail("folders nested too deeply for one download");
        if (w == Walk::Stop) break;
    }
    if (entries > entryLimit)
        return base::fail(
            fmt::format("too many files for one download (at most {} files and folders)", entryLimit));
    src.Entries = entries;
    return src;
}

bool WriteZip(ZipSource& src, ZipWriter& out) {
    auto write = [&](const Visit& v) {
        struct stat st{};
        if (v.dir) {
            if (fstat(v.fd, &st) != 0) return true;
            return out.AddFolder(v.entry, st.st_mtim.tv_sec, modeOf(st));
        }
        UniqueFd fd = openRegular(v.parent, v.name, st);
        if (!fd) return true;  // gone or replaced meanwhile: passed over
        return writeFile(out, v.entry, fd.get(), st);
    };
    for (auto& item : src.Items) {
        struct stat st{};
        if (fstat(item.Fd.get(), &st) != 0) continue;
        if (!item.Dir) {
            if (const int fl = fcntl(item.Fd.get(), F_GETFL); fl >= 0) (void)fcntl(item.Fd.get(), F_SETFL, fl & ~O_NONBLOCK);
            if (!writeFile(out, item.Name, item.Fd.get(), st)) return false;
            continue;
        }
        if (!out.AddFolder(item.Name, st.st_mtim.tv_sec, modeOf(st))) return false;
        std::string prefix = item.Name;
        if (walkFolder(src, item.Fd.get(), prefix, 1, write) == Walk::Stop) return false;
    }
    return out.Finish();
}

}  // namespace pelrin::files
