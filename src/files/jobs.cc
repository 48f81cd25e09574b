/*
 * Runs moves and copies on detached threads and answers polls about them from a table keyed by job
 * id. Start prunes the table, enters a running job and launches its thread, which works without
 * the lock and then takes it to record the outcome and lower the running count. Get and Stop look
 * jobs up under the same lock, and the destructor waits for the count to reach zero.
 */
#include "files/jobs.h"

#include <algorithm>

#include "base/random.h"

namespace pelrin::files {

void to_json(base::Json& j, const JobView& v) {
    j = base::Json::object();
    j["id"] = v.ID;
    j["kind"] = v.Kind;
    j["state"] = v.State;
    j["error"] = v.Error;
    j["files"] = v.Files;
    j["totalFiles"] = v.TotalFiles;
    j["bytes"] = v.Bytes;
    j["totalBytes"] = v.TotalBytes;
    j["paths"] = v.Paths;
    j["started"] = base::formatRFC3339(v.Started);
    j["finished"] = base::formatRFC3339(v.Finished);
}

Jobs::~Jobs() {
    std::unique_lock lk(mu_);
    for (auto& [id, j] : jobs_) j->progress.Stop = true;
    // The wait releases mu_, which each ending thread needs to record its result. Those threads
    // use this object's members, so it must outlive them.
    idle_.wait(lk, [&] { return running_ == 0; });
}

JobView Jobs::viewLocked(const Job& j) const {
    // The stored view's counters stay zero; the live ones are in progress, so each snapshot takes
    // them from there.
    JobView v = j.view;
    v.Files = j.progress.Files;
    v.TotalFiles = j.progress.TotalFiles;
    v.Bytes = j.progress.Bytes;
    v.TotalBytes = j.progress.TotalBytes;
    return v;
}

void Jobs::pruneLocked() {
    const base::Time cutoff = base::Time::now() - std::chrono::hours(1);
    std::vector<std::pair<base::Time, std::string>> finished;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        const JobView& v = it->second->view;
        if (v.State != "running" && v.Finished < cutoff) {
            it = jobs_.erase(it);
            continue;
        }
        if (v.State != "running") finished.emplace_back(v.Finished, it->first);
        ++it;
    }
    std::sort(finished.begin(), finished.end());
    // Oldest finish first: with 70 finished jobs, i runs from 0 to 5 and six go, leaving 64.
    // Running jobs are not in the list and stay.
    for (size_t i = 0; finished.size() - i > kMaxKept; ++i) jobs_.erase(finished[i].second);
}

base::Result<JobView> Jobs::Start(const std::string& owner, const std::string& kind, Work work) {
    std::lock_guard lk(mu_);
    pruneLocked();
    if (running_ >= kMaxRunning) return base::fail("too many moves and copies are running; wait for one to finish");
    auto job = std::make_shared<Job>();
    job->owner = owner;
    job->view.ID = base::randomHex(6);
    job->view.Kind = kind;
    job->view.State = "running";
    job->view.Started = base::Time::now();
    jobs_[job->view.ID] = job;
    ++running_;
    // The thread holds the job, not the table, and the table waits for its
    // threads: a pruned job never leaves one with a dangling reference.
    std::thread([this, job, work = std::move(work)] {
        std::vector<std::string> paths;
        base::Status r;
        try {
            r = work(job->progress, paths);
        } catch (const std::exception& e) {
            r = base::fail(e.what());
        }
        std::lock_guard lk2(mu_);
        // Set on failure too, so items finished before the error are still reported.
        job->view.Paths = std::move(paths);
        job->view.State = r ? "done" : "failed";
        if (!r) job->view.Error = r.error().message();
        job->view.Finished = base::Time::now();
        --running_;
        idle_.notify_all();
    }).detach();
    return viewLocked(*job);
}

std::optional<JobView> Jobs::Get(const std::string& id, const std::string& owner) {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second->owner != owner) return std::nullopt;
    return viewLocked(*it->second);
}

bool Jobs::Stop(const std::string& id, const std::string& owner) {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second->owner != owner) return false;
    // This only raises the flag; the state stays "running" until the work returns.
    it->second->progress.Stop = true;
    return true;
}

}  // namespace pelrin::files
