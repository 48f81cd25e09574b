#pragma once
// The disk seam: the four steps whose order decides whether a saved file
// survives a power cut. A file is written, flushed, renamed into place, and
// its folder is flushed so that the new name is on the disk too. The state
// file writer and the share store's uploads take these steps through disk(),
// so a test can put a disk in its place that loses what was never flushed
// or fails any one step.
//
// Each step returns 0 or an errno. Thread safety: the real disk has no
// state; setDisk may be called only while no save is running.

#include <cstddef>

namespace pelrin::base {

class Disk {
public:
    virtual ~Disk() = default;
    // All of data to fd, through short writes and EINTR.
    virtual int Write(int fd, const char* data, size_t len);
    // fsync of a file's content.
    virtual int Sync(int fd);
    // renameat, replacing whatever holds the new name.
    virtual int Rename(int fromDir, const char* from, int toDir, const char* to);
    // fsync of a folder, which makes its names (a rename's result) durable.
    virtual int SyncDir(int dirFd);
};

// The disk in use: the real one unless a test set another.
Disk& disk();
// Puts d in place of the real disk; nullptr restores the real one.
void setDisk(Disk* d);

}  // namespace pelrin::base
