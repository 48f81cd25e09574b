#pragma once
// A disk that forgets what was never flushed: the real files in a test's
// folder, written through, with a record of what a power cut would take.
//
// PowerCut() brings the files to the state a disk would hold after losing
// power now: a rename not followed by a flush of its folder is undone (the
// name shows what it held before), and a written file keeps only the bytes
// it had at its last flush (none if it was never flushed). Fail() makes one
// step fail with an errno, as a failing or full disk would. Delay() makes
// every flush take longer, as a slow card does.
//
// Installed for the process while it lives (base::setDisk); one at a time.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/disk.h"

namespace pelrin::test {

class FaultyDisk : public base::Disk {
public:
    enum class Step { Write, Sync, Rename, SyncDir };

    FaultyDisk();
    ~FaultyDisk() override;
    FaultyDisk(const FaultyDisk&) = delete;
    FaultyDisk& operator=(const FaultyDisk&) = delete;

    // The nth call (from now, 1 = the next) of step fails with err, without
    // doing anything.
    void Fail(Step step, int err, int nth = 1);
    // Every Sync and SyncDir sleeps this long before it flushes.
    void Delay(std::chrono::milliseconds d);
    void PowerCut();
    int Calls(Step step) const;

    int Write(int fd, const char* data, size_t len) override;
    int Sync(int fd) override;
    int Rename(int fromDir, const char* from, int toDir, const char* to) override;
    int SyncDir(int dirFd) override;

private:
    struct Moved {
        std::string from, to;
        std::optional<std::string> before;  // what "to" held, if anything
        bool fromSynced = false, toSynced = false;
    };
    int failing(Step step);   // mu_ held: counts the call, the errno when it is to fail
    int flushing(Step step);  // failing, then the delay

    mutable std::mutex mu_;
    std::map<std::string, long long> synced_;  // written file -> bytes flushed
    std::vector<Moved> moved_;                 // renames whose folders are not flushed
    std::map<Step, std::pair<int, int>> fail_;  // step -> (calls to go, errno)
    std::map<Step, int> calls_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace pelrin::test
