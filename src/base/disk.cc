/*
 * Does each step with a plain system call and hands back its errno. Callers reach the steps
 * through one process-wide pointer, read afresh by each disk() call.
 */
#include "base/disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pelrin::base {
namespace {

Disk realDisk;
std::atomic<Disk*> current{&realDisk};

}  // namespace

int Disk::Write(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t w = ::write(fd, data, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a short write the rest follows: 4 of 10 bytes written leave 6.
        data += w;
        len -= static_cast<size_t>(w);
    }
    return 0;
}

int Disk::Sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int Disk::Rename(int fromDir, const char* from, int toDir, const char* to) {
    return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

int Disk::SyncDir(int dirFd) { return ::fsync(dirFd) == 0 ? 0 : errno; }

Disk& disk() { return *current.load(std::memory_order_acquire); }

// Only the pointer is stored, so d must outlive its use.
void setDisk(Disk* d) { current.store(d != nullptr ? d : &realDisk, std::memory_order_release); }

}  // namespace pelrin::base
