/*
 * Sweeps old items out of each share's trash, with a loop that repeats the sweep until its stop
 * token fires.
 */
#include "app/trash_purge.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "files/trash.h"

namespace pelrin::app {

void PurgeTrashes(const files::FS& fs, const users::Store& store, base::Time now) {
    for (const auto& s : store.Shares()) {
        if (int64_t n = files::PurgeTrash(fs, s.Name, now - files::kTrashKeep); n > 0)
            base::logf("trash: removed {} item(s) older than 30 days from {}", n, s.Name);
    }
}

void TrashLoop(const files::FS& fs, const users::Store& store, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!stop.stop_requested()) {
        PurgeTrashes(fs, store, base::Time::now());
        // The predicate stays false, so this wait ends at the hour or on a stop request, which
        // wakes it early.
        cv.wait_for(lk, stop, std::chrono::hours(1), [] { return false; });
    }
}

}  // namespace pelrin::app
