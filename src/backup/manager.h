#pragma once
// The backup manager: jobs, their run history in backups.json, validation
// of new jobs, the scheduler and the background runs.
//
// One mutex guards the jobs, the runs and the set of running jobs; it is
// held for bookkeeping only, never while a runner works. Each run is its own
// background thread (at most one per job); Wait() joins them, and the
// destructor waits for every run still going. Refusals are messages written
// for the owner ("no such job", "this job is already running", ...). Errors
// of a run itself are recorded in the run, never returned.
//
// The public fields are settings: set them before the first call and leave
// them alone while operations run.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backup/job.h"
#include "backup/runner.h"
#include "base/error.h"
#include "base/state_saver.h"
#include "base/time.h"

namespace pelrin::backup {

// Runs kept in backups.json: older ones are dropped at each save.
inline constexpr size_t kMaxRuns = 200;
// Runs listed as recent.
inline constexpr size_t kRecentRuns = 12;

inline constexpr const char* kInterruptedMessage = "Interrupted: the NAS restarted during this run";

// Whether a job is due at now (in the process's local zone), last being the
// later of its creation and the start of its most recent run.
bool Due(const Job& job, base::Time last, base::Time now);

// Whether path lies inside dir (both made absolute and cleaned); false when
// dir is empty.
bool within(const std::string& path, const std::string& dir);

class Manager {
public:
    using ShareExists = std::function<bool(const std::string&)>;

    struct Listing {
        std::vector<JobView> jobs;  // in creation order
        std::vector<Run> recent;    // newest first, at most kRecentRuns
    };

    // Reads statePath when it exists (a missing file gives an empty
    // manager). Runs left "running" by an earlier process become "failed"
    // with kInterruptedMessage, in memory until the next save.
    static base::Result<std::unique_ptr<Manager>> Open(std::shared_ptr<Runner> runner, std::string statePath,
                                                       std::string sharesDir, std::string dataPath);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Where USB drives are mounted; empty means "/media".
    std::string USBRoot;
    base::Clock Now = base::systemClock();
    // The scheduler's period; one minute on a running agent.
    base::Duration TickEvery = std::chrono::minutes(1);

    const std::string& StatePath() const { return statePath_; }
    const std::string& SharesDir() const { return sharesDir_; }
    const std::string& DataPath() const { return dataPath_; }

    // Checks a job before creation and normalises it in place (trimmed
    // name, cleaned USB target, default keep); the first failure is returned.
    base::Status Validate(Job& job, const ShareExists& shareExists) const;
    // Validates, then stores the job with a new ID, the creation time and
    // enabled. A failed save is returned but the job stays in memory.
    base::Result<Job> Create(Job job, const ShareExists& shareExists);
    base::Status Delete(const std::string& id);
    base::Status SetEnabled(const std::string& id, bool enabled);
    // Records a run in the state "running" and carries it out in the background.
    base::Result<Run> RunNow(const std::string& id);
    Listing List() const;
    // Full paths of the folders directly under the USB root, in name order;
    // empty when the root cannot be read.
    std::vector<std::string> USBDrives() const;
    // Starts every enabled, idle job that is due.
    void Tick();
    // Calls Tick every TickEvery (the first one period after the start) until stop is requested.
    void Loop(std::stop_token stop);
    // Fills a manager without jobs with demo data; otherwise changes nothing.
    base::Status Seed(std::vector<Job> jobs, std::vector<Run> runs);

    // Blocks until every background run started so far has finished.
    void Wait();

private:
    Manager(std::shared_ptr<Runner> runner, std::string statePath, std::string sharesDir, std::string dataPath);

    // Renders the state under mu_, lets go of it, then writes it: readers
    // never wait for the disk, and saves follow the order of the changes.
    base::Status saveAndUnlock(std::unique_lock<std::mutex>& lock);
    std::vector<Run> runsLocked(const std::string& jobID) const;
    int jobIndexLocked(const std::string& id) const;
    std::string usbRoot() const;
    void finishRun(const Job& job, const std::vector<Run>& history, const std::string& runID);
    void reapTasks();

    std::shared_ptr<Runner> runner_;
    std::string statePath_;
    std::string sharesDir_;
    std::string dataPath_;
    base::StateSaver saver_;

    mutable std::mutex mu_;
    std::vector<Job> jobs_;
    std::vector<Run> runs_;
    std::set<std::string> running_;

    // Background run threads; done ones are joined when the next one starts.
    struct Task {
        std::thread thread;
        bool done = false;
    };
    std::mutex tasksMu_;
    std::condition_variable tasksCv_;
    std::list<Task> tasks_;
};

}  // namespace pelrin::backup
