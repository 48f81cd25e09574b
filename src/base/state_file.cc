#include "base/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/disk.h"

namespace pelrin::base {
namespace {

// Every write goes through the disk seam, so a test can cut the power between any two steps.
int diskWrite(int fd, std::string_view data) { return disk().Write(fd, data.data(), data.size()); }

}  // namespace

std::string dirName(std::string_view path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos) return ".";
    while (pos > 0 && path[pos - 1] == '/') --pos;
    if (pos == 0) return "/";
    return std::string(path.substr(0, pos));
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string out(a);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
    if (b.empty()) return out;
    if (out.back() != '/') out += '/';
    out.append(b);
    return out;
}

Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error::sys("mkdir " + path, ENOTDIR));
    }
    std::string parent = dirName(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = makeDirs(parent, mode); !r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::sys("mkdir " + path, errno));
    return {};
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::sys("open " + path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(Error::sys("read " + path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

Status syncDir(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(Error::sys("open " + dir, errno));
    int e = disk().SyncDir(dfd);
    ::close(dfd);
    if (e != 0) return fail(Error::sys("sync " + dir, e));
    return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data, unsigned mode, bool sync) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::sys("open " + path, errno));
    if (int e = diskWrite(fd, data)) {
        ::close(fd);
        return fail(Error::sys("write " + path, e));
    }
    if (int e = sync ? disk().Sync(fd) : 0) {
        ::close(fd);
        return fail(Error::sys("sync " + path, e));
    }
    if (::close(fd) != 0) return fail(Error::sys("close " + path, errno));
    // The new folder entry must reach the disk too, or the file may be gone
    // after a power cut although its content was flushed.
    if (sync) return syncDir(dirName(path));
    return {};
}

Status writeStateFile(const std::string& path, std::string_view data, unsigned dirMode) {
    const std::string dir = dirName(path);
    if (auto r = makeDirs(dir, dirMode); !r) return r;
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::sys("open " + tmp, errno));
    // A temporary file that could not be completed is removed: on a full
    // volume it would hold the space that the next save needs.
    auto abandon = [&](Error e) {
        (void)::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    // An earlier .tmp may have been created with other permissions.
    (void)::fchmod(fd, 0600);
    if (int e = diskWrite(fd, data)) {
        ::close(fd);
        return abandon(Error::sys("write " + tmp, e));
    }
    if (int e = disk().Sync(fd)) {
        ::close(fd);
        return abandon(Error::sys("sync " + tmp, e));
    }
    if (::close(fd) != 0) return abandon(Error::sys("close " + tmp, errno));
    if (int e = disk().Rename(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str()))
        return abandon(Error::sys("rename " + tmp, e));
    return syncDir(dir);
}

}  // namespace pelrin::base
