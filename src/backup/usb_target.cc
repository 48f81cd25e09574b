/*
 * Opens a target folder step by step, then makes, lists and removes folders relative to the
 * descriptor it got. openTarget yields the TargetDir that makeVersionAt and pruneAt work on; the
 * target string they also take only words their errors. pruneAt lists through forEach and hands
 * surplus versions to removeTreeAt, which uses forEach again at each level. The helpers return an
 * errno, which the outer functions turn into an Error.
 */
#include "backup/usb_target.h"

#include "base/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "backup/manager.h"
#include "backup/runner.h"
#include "base/state_file.h"

namespace pelrin::backup {
namespace {

// O_NOFOLLOW guards only the last component of a path, so these flags are used with one name at a
// time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Calls fn(name, isDir) for each entry of the folder at fd; 0 or errno.
template <class F>
int forEach(int fd, F&& fn) {
    // closedir closes the descriptor it was given, so the listing takes a duplicate and fd stays
    // open for the caller. Both share one read position: listing the same fd again would go on at
    // the end.
    const int dup = ::dup(fd);
    if (dup < 0) return errno;
    DIR* d = fdopendir(dup);
    if (!d) {
        const int e = errno;
        ::close(dup);
        return e;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
    // Names are gathered before fn runs, because fn may delete entries and readdir does not
    // promise a steady listing meanwhile.
    std::vector<std::pair<std::string, bool>> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* de = readdir(d);
        if (!de) {
            if (errno != 0) return errno;
            break;
        }
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        names.emplace_back(name, S_ISDIR(st.st_mode));
    }
    for (const auto& [name, dir] : names)
        if (int e = fn(name, dir)) return e;
    return 0;
}

// Removes name (a folder) below parent and all it holds; 0 or errno.
int removeTreeAt(int parent, const std::string& name) {
    const int fd = openat(parent, name.c_str(), kDirFlags);
    if (fd < 0) return errno;
    // Closes fd on every return. One descriptor stays open per level while the removal goes
    // deeper.
    TargetDir dir(fd);
    int e = forEach(fd, [&](const std::string& entry, bool isDir) {
        if (isDir) return removeTreeAt(fd, entry);
        // An entry that has already gone counts as removed.
        return unlinkat(fd, entry.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    });
    if (e != 0) return e;
    // rmdir semantics need an empty folder, hence the contents go first.
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

TargetDir::~TargetDir() {
    if (fd_ >= 0) ::close(fd_);
}

TargetDir& TargetDir::operator=(TargetDir&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        // Without this both objects would close the same number, which could by then belong to
        // another open file.
        o.fd_ = -1;
    }
    return *this;
}

base::Result<TargetDir> openTarget(const std::string& root, const std::string& target) {
    const std::string r = base::cleanPath(root), t = base::cleanPath(target);
    if (!within(t, r)) return base::fail(base::Error::sys("open " + target, EXDEV));
    // The root itself is the agent's own setting and may be a link.
    int fd = ::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::Error::sys("open " + r, errno));
    TargetDir dir(fd);
    // within has to pass first, as this cuts r off the front of t: /media and /media/usb1/backup
    // leave "/usb1/backup", opened as "usb1", then "backup".
    std::string_view rest = std::string_view(t).substr(r.size());
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        const size_t slash = rest.find('/');
        const std::string part(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (part.empty()) continue;
        const int next = openat(dir.get(), part.c_str(), kDirFlags);
        if (next < 0) return base::fail(base::Error::sys("open " + target, errno));
        // The assignment closes the folder above, which is no longer needed once next is open.
        dir = TargetDir(next);
    }
    return dir;
}

base::Status makeVersionAt(const TargetDir& dir, const std::string& target, const std::string& name) {
    if (mkdirat(dir.get(), name.c_str(), 0755) == 0) return {};
    // Kept because fstatat may overwrite errno, and the error must report why mkdirat failed.
    const int e = errno;
    struct stat st{};
    // An existing folder (a second run within the minute) is used again; a
    // link or file of that name is not.
    if (e == EEXIST && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return {};
    return base::fail(base::Error::sys("mkdir " + base::joinPath(target, name), e));
}

base::Status pruneAt(const TargetDir& dir, const std::string& target, int keep) {
    std::vector<std::string> versions;
    // A symbolic link is never a version, even when it points at a folder.
    if (int e = forEach(dir.get(), [&](const std::string& name, bool isDir) {
            if (isDir && isVersionName(name)) versions.push_back(name);
            return 0;
        }))
        return base::fail(base::Error::sys("read " + target, e));
    std::sort(versions.begin(), versions.end());
    // With five versions and keep 3 the difference is 5, then 4, so the two oldest go. A negative
    // keep counts as 0 and removes them all.
    for (size_t i = 0; versions.size() - i > static_cast<size_t>(std::max(keep, 0)); ++i) {
        if (int e = removeTreeAt(dir.get(), versions[i]))
            return base::fail(base::Error::sys("remove " + base::joinPath(target, versions[i]), e));
    }
    return {};
}

}  // namespace pelrin::backup
