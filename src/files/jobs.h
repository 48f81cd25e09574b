#pragma once
// Background moves and copies whose progress the console polls.
//
// A job belongs to the user who started it; nobody else sees it. At most
// kMaxRunning jobs run at once (each holds a thread and a few descriptors),
// and finished jobs are kept for an hour, at most kMaxKept of them, so the
// table stays small whatever the clients do.
//
// Thread safety: every operation may be called from any thread. The
// destructor stops the running jobs and waits for them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "files/copy.h"

namespace pelrin::files {

struct JobView {
    std::string ID;
    std::string Kind;    // "move" or "copy"
    std::string State;   // "running", "done", "failed"
    std::string Error;   // why it failed; empty otherwise
    int64_t Files = 0, TotalFiles = 0, Bytes = 0, TotalBytes = 0;
    std::vector<std::string> Paths;  // where the finished items are now
    base::Time Started, Finished;
};

// {"id","kind","state","error","files","totalFiles","bytes","totalBytes","paths","started","finished"}.
void to_json(base::Json& j, const JobView& v);

class Jobs {
public:
    static constexpr size_t kMaxRunning = 4;
    static constexpr size_t kMaxKept = 64;

    // Adds to paths and returns; a failure ends the job with its message.
    using Work = std::function<base::Status(Progress&, std::vector<std::string>& paths)>;

    Jobs() = default;
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // "too many moves and copies are running; wait for one to finish".
    base::Result<JobView> Start(const std::string& owner, const std::string& kind, Work work);
    std::optional<JobView> Get(const std::string& id, const std::string& owner);
    // Asks a running job to stop; false for a job that is not the owner's.
    bool Stop(const std::string& id, const std::string& owner);

private:
    struct Job {
        std::string owner;
        JobView view;  // guarded by mu_ (apart from the progress)
        Progress progress;
    };
    JobView viewLocked(const Job& j) const;
    void pruneLocked();

    std::mutex mu_;
    std::condition_variable idle_;
    size_t running_ = 0;
    std::map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace pelrin::files
