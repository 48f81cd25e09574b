#pragma once
// Saves of one state file in the order of the changes they record, with
// the disk written outside the owner's lock.
//
// The owner renders its state under its own lock and hands the text to
// Stage, which numbers it; once it has let go of that lock it calls Commit
// with the number. Commit writes the newest text staged so far (under a
// save lock of its own) unless a write of that change or of a later one has
// already reached the disk. So readers of the owner's state never wait for
// the disk, a later state is never overwritten by an earlier one, and a
// burst of changes may share one write.
//
// Thread safety: any number of threads may call both at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace pelrin::base {

class StateSaver {
public:
    StateSaver(std::string path, unsigned dirMode) : path_(std::move(path)), dirMode_(dirMode) {}

    // Call with the owner's lock held, so that numbers follow the changes.
    uint64_t Stage(std::string text);
    // Call without it. The error of the write that was to cover the change.
    Status Commit(uint64_t ticket);

    const std::string& path() const { return path_; }

private:
    const std::string path_;
    const unsigned dirMode_;

    std::mutex stageMu_;  // guards the two below; never held across the disk
    uint64_t staged_ = 0;
    std::shared_ptr<const std::string> text_;

    std::mutex saveMu_;  // one write at a time; guards written_
    uint64_t written_ = 0;
};

}  // namespace pelrin::base
