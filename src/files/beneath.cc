#include "files/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "files/fs.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif
#ifndef SYS_openat2
#define SYS_openat2 437  // one number on every architecture
#endif

namespace pelrin::files {
namespace {

std::atomic<Resolution> gResolution{Resolution::Auto};
// Set once openat2 answered ENOSYS: the kernel is older than 5.6.
std::atomic<bool> gNoOpenat2{false};

}  // namespace

void setResolution(Resolution r) { gResolution.store(r); }

namespace detail {
namespace {

// As many link expansions as the kernel allows in one lookup.
constexpr int kMaxLinks = 40;

using Parts = std::vector<std::string>;

Parts components(std::string_view p) {
    Parts out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") out.emplace_back(part);
        i = j + 1;
    }
    return out;
}

// Queues the elements of p so that its first element is taken next.
void pushFront(Parts& todo, Parts parts) {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

// The names an absolute link may use for the share folder: the path it was
// opened by (made absolute) and, when it can be found, its real path.
struct ShareNames {
    Parts given;
    std::optional<Parts> real;
};

ShareNames shareNames(const std::string& shareRoot) {
    ShareNames out;
    std::string abs = shareRoot;
    if (abs.empty() || abs.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
    }
    out.given = components(abs);
    char real[PATH_MAX];
    if (realpath(shareRoot.c_str(), real)) out.real = components(real);
    return out;
}

// The rest of t after prefix, when t starts with it.
std::optional<Parts> under(const Parts& t, const Parts& prefix) {
    if (t.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), t.begin())) return std::nullopt;
    return Parts(t.begin() + static_cast<std::ptrdiff_t>(prefix.size()), t.end());
}

// Where an absolute target that names the share some other way (through
// another link to the volume, say) leads: its deepest existing ancestor
// with every link resolved, plus the rest. Looked up by name, so the answer
// is only a way to read the link: whatever it says is then opened beneath
// the share folder like everything else.
std::optional<Parts> underByRealPath(const Parts& t, const Parts& real) {
    for (size_t keep = t.size();; --keep) {
        std::string p;
        for (size_t i = 0; i < keep; ++i) p += "/" + t[i];
        char buf[PATH_MAX];
        if (realpath(p.empty() ? "/" : p.c_str(), buf)) {
            Parts r = components(buf);
            r.insert(r.end(), t.begin() + static_cast<std::ptrdiff_t>(keep), t.end());
            return under(r, real);
        }
        if (keep == 0) return std::nullopt;
    }
}

int readLink(int dirfd, const char* name, std::string& out) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dirfd, name, buf, sizeof buf);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
    out.assign(buf, static_cast<size_t>(n));
    return 0;
}

}  // namespace

int walkBeneath(int shareFd, const std::string& shareRoot, const std::string& rel, int flags,
                bool followLast) {
    flags |= O_CLOEXEC;
    // stack[i] is a folder inside the share reached through the ones before
    // it; the share folder itself is below the bottom. ".." pops, so it can
    // climb no higher than the share whatever has been renamed meanwhile.
    std::vector<UniqueFd> stack;
    Parts todo;
    pushFront(todo, components(rel));
    int links = 0;
    std::optional<ShareNames> names;
    auto top = [&] { return stack.empty() ? shareFd : stack.back().get(); };

    // Follows a link whose text is target, found in the folder at the top.
    auto expand = [&](const std::string& target) -> int {
        if (++links > kMaxLinks) return ELOOP;
        if (target.empty()) return ENOENT;
        Parts t = components(target);
        if (target.front() != '/') {
            pushFront(todo, std::move(t));
            return 0;
        }
        if (!names) names = shareNames(shareRoot);
        auto rest = under(t, names->given);
        if (!rest && names->real) rest = under(t, *names->real);
        if (!rest && names->real) rest = underByRealPath(t, *names->real);
        if (rest) {
            stack.clear();
            pushFront(todo, std::move(*rest));
            return 0;
        }
        return kOutside;
    };

    while (!todo.empty()) {
        std::string comp = std::move(todo.back());
        todo.pop_back();
        if (comp == "..") {
            if (stack.empty()) return -kOutside;
            stack.pop_back();
            continue;
        }
        const bool last = todo.empty();
        if (!last || (flags & O_PATH)) {
            // Pin the element itself; a link is read from its own descriptor,
            // so what is followed is exactly what was looked at.
            UniqueFd f(openat(top(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!f) return -errno;
            struct stat st{};
            if (fstat(f.get(), &st) != 0) return -errno;
            if (S_ISLNK(st.st_mode) && (!last || followLast)) {
                std::string target;
                if (int e = readLink(f.get(), "", target)) return -e;
                if (int e = expand(target)) return -e;
                continue;
            }
            if (!last) {
                if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
                stack.push_back(std::move(f));
                continue;
            }
            if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) return -ENOTDIR;
            return f.release();
        }
        // The last element, opened for real access: O_NOFOLLOW guarantees
        // the descriptor is not a link's target; a link is expanded and tried
        // again.
        int fd = openat(top(), comp.c_str(), flags | O_NOFOLLOW);
        if (fd >= 0) return fd;
        const int e = errno;
        if ((e != ELOOP && e != ENOTDIR) || !followLast) return -e;
        std::string target;
        const int le = readLink(top(), comp.c_str(), target);
        if (le == EINVAL) {  // not a link
            if (e == ENOTDIR) return -e;
            // It was a link a moment ago and has been replaced: look again.
            if (++links > kMaxLinks) return -ELOOP;
            todo.push_back(std::move(comp));
            continue;
        }
        if (le != 0) return -le;
        if (int x = expand(target)) return -x;
    }
    // Everything was consumed by folders, links and "..": open where we are.
    int fd = openat(top(), ".", flags);
    return fd >= 0 ? fd : -errno;
}

int openBeneath(int shareFd, const std::string& shareRoot, const std::string& rel, int flags,
                bool followLast) {
    if (gResolution.load() == Resolution::Auto && !gNoOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* p = rel.empty() ? "." : rel.c_str();
        for (int attempt = 0; attempt < 4; ++attempt) {
            long fd = syscall(SYS_openat2, shareFd, p, &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            const int e = errno;
            // EAGAIN: a rename elsewhere raced with a ".." in a link.
            if (e == EINTR || e == EAGAIN) continue;
            if (e == ENOSYS) gNoOpenat2.store(true);
            // EXDEV also covers absolute links that name a place inside the
            // share, which the walk accepts; EPERM is what some seccomp
            // filters answer for system calls they do not know.
            if (e == ENOSYS || e == EXDEV || e == EPERM) break;
            return -e;
        }
    }
    return walkBeneath(shareFd, shareRoot, rel, flags, followLast);
}

}  // namespace detail
}  // namespace pelrin::files
