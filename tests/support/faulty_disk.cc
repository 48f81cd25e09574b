/*
 * Passes disk calls through to the real files and keeps a record of what has not been flushed, so
 * that PowerCut() can take it away. Write and Sync keep the flushed length of each path in
 * synced_; Rename queues an entry in moved_ until SyncDir has covered its folders. Planned
 * failures are checked before the real call, so a failing step leaves the files alone. One mutex
 * guards all the records, and the flush delay is slept without it.
 */
#include "support/faulty_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pelrin::test {
namespace {

// The path a descriptor names now ("" for one whose file is gone).
std::string pathOf(int fd) {
    if (fd == AT_FDCWD) return std::filesystem::current_path().string();
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, static_cast<size_t>(n));
    // Linux adds this suffix to the link target once the file's name has been removed.
    if (p.ends_with(" (deleted)")) return "";
    return p;
}

std::string pathAt(int dir, const char* name) {
    if (name[0] == '/') return name;
    // Normalised so the result matches the keys from pathOf(): folder /t/state with "./a" gives
    // /t/state/a.
    return (std::filesystem::path(pathOf(dir)) / name).lexically_normal().string();
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::optional<std::string> contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // nullopt means there was nothing to read, which PowerCut() treats differently from an empty
    // file.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

FaultyDisk::FaultyDisk() { base::setDisk(this); }
FaultyDisk::~FaultyDisk() { base::setDisk(nullptr); }

void FaultyDisk::Fail(Step step, int err, int nth) {
    std::lock_guard lk(mu_);
    fail_[step] = {nth, err};
}

void FaultyDisk::Delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
}

int FaultyDisk::Calls(Step step) const {
    std::lock_guard lk(mu_);
    auto it = calls_.find(step);
    return it == calls_.end() ? 0 : it->second;
}

int FaultyDisk::failing(Step step) {
    ++calls_[step];
    auto it = fail_.find(step);
    // With nth 2, the first call lowers the count to 1 and passes; the second reaches 0, returns
    // the errno and removes the plan, so the third passes again.
    if (it == fail_.end() || --it->second.first > 0) return 0;
    const int err = it->second.second;
    fail_.erase(it);
    return err;
}

int FaultyDisk::Write(int fd, const char* data, size_t len) {
    {
        std::lock_guard lk(mu_);
        if (int e = failing(Step::Write)) return e;
        // A path seen for the first time starts with 0 flushed bytes; one already known keeps the
        // length of its last flush.
        synced_.try_emplace(pathOf(fd), 0);
    }
    return base::Disk::Write(fd, data, len);
}

int FaultyDisk::flushing(Step step) {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lk(mu_);
        if (int e = failing(step)) return e;
        delay = delay_;
    }
    // Slept with the lock released, so other threads can write and rename meanwhile.
    std::this_thread::sleep_for(delay);
    return 0;
}

int FaultyDisk::Sync(int fd) {
    if (int e = flushing(Step::Sync)) return e;
    if (int e = base::Disk::Sync(fd)) return e;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    std::lock_guard lk(mu_);
    synced_[pathOf(fd)] = st.st_size;
    return 0;
}

int FaultyDisk::Rename(int fromDir, const char* from, int toDir, const char* to) {
    std::lock_guard lk(mu_);
    if (int e = failing(Step::Rename)) return e;
    Moved m{pathAt(fromDir, from), pathAt(toDir, to), std::nullopt};
    // Read before the rename, which replaces the old content of the target.
    m.before = contentOf(m.to);
    if (int e = base::Disk::Rename(fromDir, from, toDir, to)) return e;
    // The flushed length follows the file to its new name.
    if (auto it = synced_.find(m.from); it != synced_.end()) {
        synced_[m.to] = it->second;
        synced_.erase(it);
    } else {
        // The moved file has no record here, so a length left from the replaced file must not cut
        // it later.
        synced_.erase(m.to);
    }
    moved_.push_back(std::move(m));
    return 0;
}

int FaultyDisk::SyncDir(int dirFd) {
    if (int e = flushing(Step::SyncDir)) return e;
    if (int e = base::Disk::SyncDir(dirFd)) return e;
    const std::string dir = pathOf(dirFd);
    std::lock_guard lk(mu_);
    std::erase_if(moved_, [&](Moved& m) {
        m.fromSynced = m.fromSynced || folderOf(m.from) == dir;
        m.toSynced = m.toSynced || folderOf(m.to) == dir;
        // A rename inside one folder is settled by one flush; a move between two folders needs
        // both.
        return m.fromSynced && m.toSynced;
    });
    return 0;
}

void FaultyDisk::PowerCut() {
    std::lock_guard lk(mu_);
    // Newest first: after a to b and then b to c, c must go back to b before b can go back to a.
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        std::filesystem::rename(it->to, it->from);
        if (auto s = synced_.find(it->to); s != synced_.end()) {
            synced_[it->from] = s->second;
            synced_.erase(s);
        }
        // The replaced content returns in full. Its path has no entry in synced_ at this point, so
        // the loop below doesn't shorten it.
        if (it->before) std::ofstream(it->to, std::ios::binary | std::ios::trunc) << *it->before;
    }
    moved_.clear();
    for (const auto& [path, bytes] : synced_) {
        // A file written but never flushed is cut to 0 bytes. The empty path stands for files
        // whose name was gone.
        if (!path.empty()) (void)::truncate(path.c_str(), bytes);
    }
    synced_.clear();
}

}  // namespace pelrin::test
