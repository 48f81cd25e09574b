#pragma once
// The store's own building blocks, shared by its operations (fs.cc, trash,
// copy and find): a share's folder held open for one operation, an item held
// by the descriptor of its folder, and the system calls every change is made
// with. Not part of the module's contract.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "files/beneath.h"
#include "files/fs.h"

namespace pelrin::files::detail {

base::Error outside();
// A failure of the system (or of containment, kOutside) for op on path.
base::Error sysError(std::string_view op, std::string_view path, int e);
base::Time mtimeOf(const struct stat& st);

// A share and a cleaned path inside it.
struct Target {
    std::string root;  // Root/share, cleaned
    std::string rel;   // cleaned, "" for the share folder
    std::string full() const { return rel.empty() ? root : root + "/" + rel; }
};
// Refuses a bad share name with "path outside share".
base::Result<Target> target(const FS& fs, std::string_view share, std::string_view rel, std::string_view op);

// The share's folder, opened for the length of one operation.
struct ShareDir {
    std::string root;
    UniqueFd fd;  // O_PATH of its real folder

    std::string full(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
    // Returns a descriptor or -errno (-kOutside: the path leaves the share).
    int open(const std::string& rel, int flags, bool followLast = true) const {
        return openBeneath(fd.get(), root, rel, flags, followLast);
    }
};
// 0 or errno.
int openShare(const Target& t, ShareDir& s);

// Whether the item name in folder dir (at rel) is a link that leads out of the share.
bool escapes(const ShareDir& s, int dir, const std::string& name, const std::string& rel);

// An item of a share held by the descriptor of its folder.
struct Place {
    ShareDir share;
    UniqueFd dir;      // the folder holding the item, a real folder inside the share
    std::string rel;   // share-relative path of the item
    std::string name;  // its own name
    std::string full;  // its absolute path, for messages
};
// Opens the folder of rel (with dirFlags) and refuses an item that is a link
// out of the share. Failures read "<op> <full><extra>: ...".
base::Result<Place> locate(const FS& fs, std::string_view share, std::string_view rel, std::string_view op,
                           int dirFlags = O_PATH | O_DIRECTORY, std::string_view extra = {});

// Hands dir/name to the owner and group of dir.
void inheritOwnerAt(int dir, const std::string& name);
// rename that never replaces anything: 0 or errno (EEXIST when taken).
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);
// The number of entries directly inside dir/name (0 when it cannot be read).
int64_t countEntries(int dir, const std::string& name);
// Lower case of every letter of a UTF-8 name, for sorting and matching.
std::string lowerName(std::string_view s);
// "YYYYMMDD-HHMMSS" in local time.
std::string trashStamp();

// Calls fn(name, d_type) for every entry of the folder open (O_RDONLY) at fd
// but "." and ".."; returns 0 or the errno of a failed read.
template <class F>
int forEachEntry(int fd, F&& fn) {
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno;
    DIR* d = fdopendir(dup);
    if (!d) {
        int e = errno;
        ::close(dup);
        return e;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
    for (;;) {
        errno = 0;
        const dirent* de = readdir(d);
        if (!de) return errno;
        std::string_view name = de->d_name;
        if (name == "." || name == "..") continue;
        fn(name, de->d_type);
    }
}

}  // namespace pelrin::files::detail
