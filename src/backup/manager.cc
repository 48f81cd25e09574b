/*
 * Keeps backup jobs and their runs in memory, mirrors them to a JSON state file and carries runs
 * out on threads. A run begins in RunNow, called directly or by Tick, which marks the job as
 * running and gives a thread copies of the job and its history; finishRun then calls the runner
 * with no lock held and writes the outcome into the stored record. mu_ guards jobs_, runs_ and
 * running_, while tasksMu_ guards the thread list. Changes end in saveAndUnlock, which releases
 * mu_ before the file is written.
 */
#include "backup/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/path.h"
#include "base/random.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::backup {
namespace {

constexpr size_t kMaxNameBytes = 60;

std::string newID() { return base::randomHex(6); }

// A job that can never be accepted as given.
base::Status refuse(std::string message) { return base::fail(base::ErrorKind::Invalid, std::move(message)); }

// A share name reaches the copy tools as a path segment: it must be one
// plain folder name, never something a tool could read as an option.
bool plainShareName(std::string_view s) {
    // ".." would lead out of the shares folder, and a NUL would end the name early once it is
    // passed on as a C string.
    return !s.empty() && s != "." && s != ".." && s.front() != '-' && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

std::string currentDir() {
    std::vector<char> buf(4096);
    // getcwd reports ERANGE when the buffer is too small, so it doubles from 4096 to 8192 and so
    // on; other failures, such as a removed folder, fall back to "/".
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// An empty path comes out as the current folder, which is why within rejects an empty dir before
// calling this.
std::string absolute(const std::string& p) {
    if (!p.empty() && p.front() == '/') return base::cleanPath(p);
    return base::cleanPath(currentDir() + "/" + p);
}

}  // namespace

bool within(const std::string& path, const std::string& dir) {
    if (dir.empty()) return false;
    const std::string p = absolute(path), d = absolute(dir);
    if (p == d) return true;
    // The added slash keeps siblings apart: "/data/x" is inside "/data", but "/data2" is not.
    return base::startsWith(p, d + "/");
}

// Hourly jobs count from the last start. Daily and weekly ones compare against a slot, and are due
// once now has reached it while last lies before it. With Hour 3, a last start yesterday at 03:00
// and now at 03:10, today's 03:00 slot makes the job due; the run started then moves last past the
// slot, so it is not due again until tomorrow.
bool Due(const Job& job, base::Time last, base::Time now) {
    if (!job.Enabled) return false;
    if (job.Schedule == "hourly") return now - last >= std::chrono::hours(1);
    if (job.Schedule != "daily" && job.Schedule != "weekly") return false;
    const time_t t = static_cast<time_t>(now.unixSeconds());
    struct tm slot{};
    localtime_r(&t, &slot);
    // The day may drop to zero or below, which mktime normalises: on Tuesday the 1st, 1 - 2 gives
    // -1, two days before the 1st, counted into the previous month.
    if (job.Schedule == "weekly") slot.tm_mday -= slot.tm_wday;  // back to Sunday
    slot.tm_hour = job.Hour;
    slot.tm_min = 0;
    slot.tm_sec = 0;
    // Lets mktime work out daylight saving for the slot itself; the flag copied from now could be
    // an hour off if the clocks changed since Sunday.
    slot.tm_isdst = -1;
    const base::Time slotTime = base::Time::fromUnix(static_cast<int64_t>(mktime(&slot)));
    return !(now < slotTime) && last < slotTime;
}

// saver_ is built from the member statePath_, because the parameter has been moved from by then.
// This relies on statePath_ being declared before saver_.
Manager::Manager(std::shared_ptr<Runner> runner, std::string statePath, std::string sharesDir, std::string dataPath)
    : runner_(std::move(runner)),
      statePath_(std::move(statePath)),
      sharesDir_(std::move(sharesDir)),
      dataPath_(std::move(dataPath)),
      saver_(statePath_, 0755) {}

// Run threads use this object, and destroying a std::thread that was not joined ends the process.
Manager::~Manager() { Wait(); }

base::Result<std::unique_ptr<Manager>> Manager::Open(std::shared_ptr<Runner> runner, std::string statePath,
                                                     std::string sharesDir, std::string dataPath) {
    if (!runner) return base::fail("backup: no runner");
    std::unique_ptr<Manager> m(
        new Manager(std::move(runner), std::move(statePath), std::move(sharesDir), std::move(dataPath)));
    auto data = base::readFile(m->statePath_);
    if (!data) {
        // Only a missing file counts as a first start. Any other read error fails Open, since
        // starting empty would let the next save replace a file that does exist.
        if (data.error().errnum() == ENOENT) return m;
        return base::fail(data.error());
    }
    try {
        const base::Json doc = base::Json::parse(*data);
        if (!doc.is_null()) {
            if (!doc.is_object()) throw std::runtime_error("the document is not an object");
            if (const base::Json* jobs = base::memberFold(doc, "jobs"); jobs && !jobs->is_null()) {
                if (!jobs->is_array()) throw std::runtime_error("member \"jobs\" is not a list");
                for (const auto& e : *jobs) m->jobs_.push_back(e.get<Job>());
            }
            if (const base::Json* runs = base::memberFold(doc, "runs"); runs && !runs->is_null()) {
                if (!runs->is_array()) throw std::runtime_error("member \"runs\" is not a list");
                for (const auto& e : *runs) m->runs_.push_back(e.get<Run>());
            }
        }
    } catch (const std::exception& e) {
        return base::fail(std::string("backup state: ") + e.what());
    }
    // Threads do not outlive their process, so a run loaded as running cannot still be going. Its
    // Finished time stays zero because the real end is unknown.
    for (auto& r : m->runs_) {
        if (r.Status == kStatusRunning) {
            r.Status = kStatusFailed;
            r.Message = kInterruptedMessage;
        }
    }
    return m;
}

std::string Manager::usbRoot() const {
    if (USBRoot.empty()) return "/media";
    return base::cleanPath(USBRoot);
}

// Edits the caller's job as it goes, so a refused job may already have a trimmed name or a cleaned
// target. It reads no state guarded by mu_, so Create can call it before locking.
base::Status Manager::Validate(Job& job, const ShareExists& shareExists) const {
    job.Name = std::string(base::trimSpace(job.Name));
    if (job.Name.empty() || job.Name.size() > kMaxNameBytes) return refuse("give the job a name (up to 60 characters)");
    if (job.Shares.empty()) return refuse("pick at least one share to back up");
    for (const auto& share : job.Shares) {
        if (!shareExists || !shareExists(share)) return refuse(fmt::format("share {} does not exist", base::quote(share)));
        if (!plainShareName(share))
            return refuse(fmt::format("share {} cannot be backed up: its name is not a plain folder name",
                                      base::quote(share)));
    }
    if (job.Schedule != "daily" && job.Schedule != "hourly" && job.Schedule != "manual" && job.Schedule != "weekly")
        return refuse(fmt::format("unknown schedule {}", base::quote(job.Schedule)));
    if (job.Hour < 0 || job.Hour > 23) return refuse("hour must be 0 to 23");

    // A NUL byte would cut the argument short on its way to the tool, so
    // the copy would land (and --delete would act) somewhere else.
    const bool hasNUL = job.Target.find('\0') != std::string::npos;
    static constexpr const char* kNoNUL = "a backup target may not contain a NUL character";
    static constexpr const char* kNoDash = "a backup target may not begin with \"-\"";

    if (job.Kind == kKindUSB) {
        if (hasNUL) return refuse(kNoNUL);
        // Cleaning has to precede the prefix test: "/media/../etc" becomes "/etc" and is refused,
        // though the raw text starts with "/media/".
        job.Target = base::cleanPath(job.Target);
        const std::string root = usbRoot();
        if (!base::startsWith(job.Target, root + "/"))
            return refuse(fmt::format("USB targets live under {}/<drive>", root));
        // Needed because the data folder may itself be mounted below the USB root.
        if (within(job.Target, dataPath_))
            return refuse("that folder is on this NAS's own disks; a backup must go to another device");
        if (job.Target.front() == '-') return refuse(kNoDash);
        if (job.Keep < 1) job.Keep = kDefaultKeep;
        return {};
    }
    if (job.Kind == kKindCloud) {
        // The character classes exclude NUL, so no separate test is needed here, but they do admit
        // a leading "-", which is checked below.
        static const RE2 cloudRe(R"(^[A-Za-z0-9_-]+:[A-Za-z0-9._/-]+$)");
        if (!RE2::FullMatch(job.Target, cloudRe))
            return refuse("cloud target must look like remote:bucket/path (an rclone remote)");
        if (job.Target.front() == '-') return refuse(kNoDash);
        return {};
    }
    if (job.Kind == kKindRemote) {
        if (hasNUL) return refuse(kNoNUL);
        // The user part cannot begin with "-", but the path class would accept a NUL, hence the
        // test before it.
        static const RE2 remoteRe("^[a-z_][a-z0-9_.-]*@[A-Za-z0-9.-]+:/[^\t\n\f\r ;|&$`]*$");
        if (!RE2::FullMatch(job.Target, remoteRe)) return refuse("remote target must look like user@host:/path");
        // rsync hands the host to ssh as an argument of its own; one that
        // begins with "-" would be read by ssh as an option.
        const size_t at = job.Target.find('@');
        // The match above guarantees an "@" followed by at least one host character, so the index
        // is in range.
        if (job.Target[at + 1] == '-') return refuse("the host of a remote target may not begin with \"-\"");
        return {};
    }
    return refuse(fmt::format("unknown kind {}", base::quote(job.Kind)));
}

base::Result<Job> Manager::Create(Job job, const ShareExists& shareExists) {
    if (auto v = Validate(job, shareExists); !v) return base::fail(v.error());
    std::unique_lock lk(mu_);
    job.ID = newID();
    // Tick uses this as the earliest possible last start, so a new job waits for its next slot
    // instead of starting at once.
    job.Created = Now();
    job.Enabled = true;
    jobs_.push_back(job);
    if (auto s = saveAndUnlock(lk); !s) return base::fail(s.error());
    return job;
}

// The caller holds mu_, and the index is good only until it is released. Gives -1 for an unknown
// ID.
int Manager::jobIndexLocked(const std::string& id) const {
    for (size_t i = 0; i < jobs_.size(); ++i)
        if (jobs_[i].ID == id) return static_cast<int>(i);
    return -1;
}

base::Status Manager::Delete(const std::string& id) {
    std::unique_lock lk(mu_);
    const int i = jobIndexLocked(id);
    if (i < 0) return base::fail(base::ErrorKind::NotFound, "no such job");
    if (running_.contains(id)) return base::fail(base::ErrorKind::Busy, "wait for the current run to finish");
    // The job's runs stay in runs_ and can still appear among the recent ones until newer runs
    // push them out.
    jobs_.erase(jobs_.begin() + i);
    return saveAndUnlock(lk);
}

base::Status Manager::SetEnabled(const std::string& id, bool enabled) {
    std::unique_lock lk(mu_);
    const int i = jobIndexLocked(id);
    if (i < 0) return base::fail(base::ErrorKind::NotFound, "no such job");
    jobs_[static_cast<size_t>(i)].Enabled = enabled;
    return saveAndUnlock(lk);
}

std::vector<Run> Manager::runsLocked(const std::string& jobID) const {
    std::vector<Run> out;
    for (const auto& r : runs_)
        if (r.JobID == jobID) out.push_back(r);
    return out;
}

// The busy check and the mark in running_ happen under one hold of mu_, so of two simultaneous
// calls for a job one is refused. Enabled is not consulted, so a disabled job can still be started
// by hand. The returned run is a snapshot from the start; its outcome appears only in runs_.
base::Result<Run> Manager::RunNow(const std::string& id) {
    Job job;
    Run run;
    std::vector<Run> history;
    {
        std::unique_lock lk(mu_);
        const int i = jobIndexLocked(id);
        if (i < 0) return base::fail(base::ErrorKind::NotFound, "no such job");
        if (running_.contains(id)) return base::fail(base::ErrorKind::Busy, "this job is already running");
        job = jobs_[static_cast<size_t>(i)];
        run.ID = newID();
        run.JobID = id;
        run.Started = Now();
        run.Status = kStatusRunning;
        runs_.push_back(run);
        running_.insert(id);
        // Taken after the push, so the history ends with the run now starting.
        history = runsLocked(id);
        (void)saveAndUnlock(lk);  // the run goes ahead; the next save catches up
    }
    // Called before tasksMu_ is taken, because it locks that mutex itself.
    reapTasks();
    std::lock_guard tl(tasksMu_);
    // tasksMu_ stays held until the thread is assigned, so neither Wait nor reapTasks can meet a
    // node without its thread. The iterator stays valid because list nodes keep their place in
    // memory, even when spliced into another list.
    auto task = tasks_.emplace(tasks_.end());
    task->thread = std::thread([this, task, job = std::move(job), history = std::move(history), runID = run.ID] {
        finishRun(job, history, runID);
        std::lock_guard done(tasksMu_);
        task->done = true;
    });
    return run;
}

void Manager::finishRun(const Job& job, const std::vector<Run>& history, const std::string& runID) {
    Outcome out;
    // An exception leaving the thread's function would end the process, so whatever the runner
    // throws becomes the run's error.
    try {
        out = runner_->Run(job, sharesDir_, history);
    } catch (const std::exception& e) {
        out.error = base::Error(e.what());
    } catch (...) {
        out.error = base::Error("the backup run stopped unexpectedly");
    }
    std::unique_lock lk(mu_);
    // Cleared under the same lock that records the outcome, so List cannot show an idle job whose
    // run still reads "running".
    running_.erase(job.ID);
    // Looked up by ID because runs_ may have grown or been trimmed meanwhile; if the record is
    // gone, the outcome is dropped.
    for (auto& r : runs_) {
        if (r.ID != runID) continue;
        r.Finished = Now();
        r.Bytes = out.result.Bytes;
        r.Files = out.result.Files;
        r.Version = out.result.Version;
        r.Status = kStatusOK;
        if (out.error) {
            r.Status = kStatusFailed;
            r.Message = out.error->message();
        }
        break;
    }
    (void)saveAndUnlock(lk);
}

void Manager::reapTasks() {
    std::list<Task> done;
    {
        std::lock_guard lk(tasksMu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            // Fetched before the splice, after which the iterator would walk the other list.
            auto next = std::next(it);
            if (it->done) done.splice(done.end(), tasks_, it);
            it = next;
        }
    }
    for (auto& t : done) t.thread.join();
}

// Joins without holding tasksMu_, since each thread needs it to set its done flag. The loop
// repeats because RunNow may add tasks during the joins.
void Manager::Wait() {
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lk(tasksMu_);
            if (tasks_.empty()) return;
            all.splice(all.end(), tasks_);
        }
        // A task still sets its done flag under tasksMu_ in its moved node;
        // the node lives until the join below has returned.
        for (auto& t : all) t.thread.join();
    }
}

Manager::Listing Manager::List() const {
    std::lock_guard lk(mu_);
    Listing out;
    for (const auto& job : jobs_) {
        JobView v;
        v.job = job;
        v.Running = running_.contains(job.ID);
        for (const auto& r : runs_) {
            if (r.JobID != job.ID) continue;
            // RunNow appends runs as they start, so the last match is the latest one.
            v.Last = r;
            if (r.Status == kStatusOK) v.LastOK = r;
        }
        out.jobs.push_back(std::move(v));
    }
    out.recent = runs_;
    std::stable_sort(out.recent.begin(), out.recent.end(),
                     [](const Run& a, const Run& b) { return a.Started > b.Started; });
    if (out.recent.size() > kRecentRuns) out.recent.resize(kRecentRuns);
    return out;
}

std::vector<std::string> Manager::USBDrives() const {
    namespace fs = std::filesystem;
    const std::string root = usbRoot();
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        // symlink_status does not follow links, so a link to a folder is not listed.
        if (it->symlink_status(sec).type() == fs::file_type::directory) names.push_back(it->path().filename().string());
    }
    // A failed increment also ends the loop, so ec tells a broken listing from a complete one.
    if (ec) return {};
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(base::joinPath(root, n));
    return out;
}

void Manager::Tick() {
    std::vector<std::string> due;
    {
        std::lock_guard lk(mu_);
        const base::Time now = Now();
        for (const auto& job : jobs_) {
            if (running_.contains(job.ID)) continue;
            base::Time last = job.Created;
            for (const auto& r : runs_)
                if (r.JobID == job.ID && r.Started > last) last = r.Started;
            if (Due(job, last, now)) due.push_back(job.ID);
        }
    }
    // RunNow locks mu_ itself, so it runs after the scan has let go. A job deleted or started in
    // between is simply refused, and that result is ignored.
    for (const auto& id : due) (void)RunNow(id);
}

void Manager::Loop(std::stop_token stop) {
    using Steady = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable_any cv;
    const auto period = std::chrono::duration_cast<Steady::duration>(TickEvery);
    // Deadlines stay on a fixed grid: with a one-minute period, a Tick that begins at 1:00 and
    // ends at 3:30 is followed by one at 4:00.
    auto next = Steady::now() + period;
    std::unique_lock lk(m);
    for (;;) {
        // Nothing notifies cv and the predicate is always false, so the wait ends only at the
        // deadline or on a stop request.
        cv.wait_until(lk, stop, next, [] { return false; });
        if (stop.stop_requested()) return;
        const auto now = Steady::now();
        if (now < next) continue;
        lk.unlock();
        Tick();
        lk.lock();
        // Like a ticker: ticks missed while Tick ran are dropped, not queued.
        do next += period;
        while (next <= Steady::now());
    }
}

base::Status Manager::Seed(std::vector<Job> jobs, std::vector<Run> runs) {
    std::unique_lock lk(mu_);
    // Only jobs are checked: runs left over from deleted jobs are replaced by the seeded ones.
    if (!jobs_.empty()) return {};
    jobs_ = std::move(jobs);
    runs_ = std::move(runs);
    return saveAndUnlock(lk);
}

// Needs mu_ held on entry and returns with it released, so callers must not touch guarded state
// afterwards. Staging under the lock gives tickets the order of the changes; only Commit runs
// outside it.
base::Status Manager::saveAndUnlock(std::unique_lock<std::mutex>& lock) {
    // The oldest runs sit at the front: with 203 stored, the first three go.
    if (runs_.size() > kMaxRuns) runs_.erase(runs_.begin(), runs_.end() - static_cast<std::ptrdiff_t>(kMaxRuns));
    base::Json doc = base::Json::object();
    doc["jobs"] = base::Json::array();
    for (const auto& j : jobs_) doc["jobs"].push_back(j);
    doc["runs"] = base::Json::array();
    for (const auto& r : runs_) doc["runs"].push_back(r);
    const uint64_t ticket = saver_.Stage(base::dumpJSON(doc, 2));
    lock.unlock();
    return saver_.Commit(ticket);
}

}  // namespace pelrin::backup
