/*
 * Samples the box on a steady tick, keeps the newest readings and their history, and turns the
 * slower facts into alert changes for the webhooks. Loop drives Tick, which takes a fine reading
 * each time and goes on to disks, apps, rules and saving when a minute is due. history_, latest_
 * and minute_ are guarded by mu_, which is held for short copies and updates and not while probes
 * or disk tools run. The due times and the cached app facts belong to the ticking thread alone.
 * Load restores the saved state and therefore comes before StartDelivery and Loop.
 */
#include "monitor/monitor.h"

#include <malloc.h>

#include <condition_variable>
#include <fmt/format.h>

#include "apps/manager.h"
#include "backup/manager.h"
#include "base/log.h"
#include "base/state_file.h"
#include "monitor/read_state.h"
#include "hw/probe.h"
#include "install/manager.h"

namespace pelrin::monitor {
namespace {

// A minute point is due when a minute has passed, give or take half a tick.
constexpr base::Duration kMinute = std::chrono::seconds(60) - kTickEvery / 2;

// A null manager gives an empty list. A job that has not run yet keeps an empty LastStatus, and
// one without a successful run keeps a zero LastOKStarted, so the rules can tell these cases
// apart.
std::vector<BackupFacts> backupFacts(backup::Manager* m) {
    std::vector<BackupFacts> out;
    if (!m) return out;
    for (const auto& v : m->List().jobs) {
        BackupFacts b{.ID = v.job.ID, .Name = v.job.Name, .Schedule = v.job.Schedule, .Enabled = v.job.Enabled,
                      .Running = v.Running, .Created = v.job.Created};
        if (v.Last) {
            b.LastStatus = v.Last->Status;
            b.LastMessage = v.Last->Message;
        }
        if (v.LastOK) b.LastOKStarted = v.LastOK->Started;
        out.push_back(std::move(b));
    }
    return out;
}

// Lists just the apps whose installed status is running, so one that was stopped on purpose is not
// reported as exited. An idle app with 40 MB and no CPU use counts as alive; zero for both, or no
// stats, counts as exited.
std::vector<AppFacts> appFacts(apps::Manager* m) {
    std::vector<AppFacts> out;
    if (!m || !m->Available().Available) return out;
    for (const auto& v : m->List()) {
        if (!v.Installed || v.Installed->Status != apps::kStatusRunning) continue;
        // A container that is not running reports no usage at all.
        const bool exited = !v.Stats || (v.Stats->MemMB == 0 && v.Stats->CPU == 0);
        out.push_back({.ID = v.App.ID, .Name = v.App.Name, .Exited = exited});
    }
    return out;
}

}  // namespace

Monitor::Monitor(Sources src, std::string stateDir, base::Clock clock, PostFunc post)
    : src_(std::move(src)),
      historyPath_(base::joinPath(stateDir, "history.json")),
      clock_(clock),
      book_(base::joinPath(stateDir, "alerts.json")),
      notify_(base::joinPath(stateDir, "notify.json"), std::move(post), clock) {
    // Set here, before StartDelivery can start the thread, because the notifier reads Host without
    // a lock.
    if (src_.Probe) notify_.Host = src_.Probe->Hostname();
}

// Alerts or webhook settings that fail to load are returned as errors. Trouble with the history is
// logged and the result is still success.
base::Status Monitor::Load() {
    if (auto r = book_.Load(); !r) return r;
    if (auto r = notify_.Load(); !r) return r;
    // A history that cannot be read costs the charts, not the start.
    auto text = readState(historyPath_);
    if (!text) base::logf("history: {}", text.error().message());
    if (!text || !*text) return {};
    std::lock_guard lock(mu_);
    if (auto r = history_.Decode(**text, clock_()); !r) base::logf("history: dropped: {}", r.error().message());
    // The decoder's tree was many small blocks: give them back to the system.
    ::malloc_trim(0);
    return {};
}

void Monitor::StartDelivery() { notify_.Start(); }

// The probe is asked before mu_ is taken. The slow levels are then copied from latest_, so the
// points between two minute readings carry the last known values; on the first tick there are none
// yet and readLevels fills them in.
Reading Monitor::readFine(base::Time at) {
    hw::Probe& p = *src_.Probe;
    Reading r{.At = at};
    std::tie(r.MemUsed, r.MemTotal) = p.MemUsed();
    std::tie(r.NetRx, r.NetTx) = p.NetRates();
    r.CPU = p.CPULoad();
    std::lock_guard lock(mu_);
    r.Temps = latest_.Now.Temps;
    if (latest_.Volume) {
        r.VolumeTotal = latest_.Volume->TotalBytes;
        r.VolumeUsed = latest_.Volume->TotalBytes - latest_.Volume->FreeBytes;
    }
    for (const auto& a : latest_.RAID) r.RAID[a.Name] = raidState(a);
    return r;
}

// Does all its probing first and takes mu_ just to publish, so a slow tool does not hold up the
// readers of latest_.
void Monitor::readLevels(Reading& r) {
    hw::Probe& p = *src_.Probe;
    r.Temps = src_.Temps ? src_.Temps() : p.Temperatures();
    auto vol = p.Volume(src_.DataPath);
    auto raid = p.RAID().first;
    const double uptime = std::chrono::duration<double>(p.Uptime()).count();
    std::lock_guard lock(mu_);
    // readFine has already filled in the previous minute's arrays; without this an array that has
    // gone would stay in the reading.
    r.RAID.clear();
    if (vol.second.failed()) {
        // Dropping the old value makes the metrics and the rules see no volume, where they would
        // otherwise see stale sizes.
        latest_.Volume.reset();
    } else {
        latest_.Volume = vol.first;
        r.VolumeTotal = vol.first.TotalBytes;
        r.VolumeUsed = vol.first.TotalBytes - vol.first.FreeBytes;
    }
    for (const auto& a : raid) r.RAID[a.Name] = raidState(a);
    latest_.RAID = std::move(raid);
    latest_.UptimeSec = uptime;
}

// One clock reading serves the whole tick, so the point's time and the due checks agree even when
// the tools are slow.
void Monitor::Tick() {
    const base::Time at = clock_();
    Reading r = readFine(at);
    // Temperatures, the volume, the arrays and the up-time change slowly:
    // once a minute (the ten-second points carry the minute's values).
    const bool minute = lastMinute_.isZero() || at - lastMinute_ >= kMinute;
    // kMinute is 60 s less half a tick, that is 55 s. A tick 50 s after the last minute is too
    // early, while one at 59.8 s still counts and does not slip to the next tick.
    if (minute) readLevels(r);
    {
        std::lock_guard lock(mu_);
        history_.AddFine(r);
        minute_.push_back(r);
        latest_.Now = r;
        latest_.Valid = true;
        if (!minute) return;
        lastMinute_ = at;
    }

    // Slow facts, gathered without the lock: readers of the history go on.
    if (src_.Disks && (lastSmart_.isZero() || at - lastSmart_ >= kSmartEvery)) {
        // Set before the read, so the interval runs from this tick however long the tools take.
        lastSmart_ = at;
        ++smartReads_;
        auto reads = src_.Disks->Read();
        std::lock_guard lock(mu_);
        for (auto& d : reads) {
            DiskFacts& f = disks_[d.Health.Dev];
            f.Sleeping = d.Sleeping;
            // A sleeping disk keeps the health from its last waking read. If there has been none,
            // it gets its device name and Known stays false.
            if (!d.Sleeping) {
                f.Health = std::move(d.Health);
                f.Known = true;
            } else if (!f.Known) {
                f.Health.Dev = d.Health.Dev;
            }
        }
    }
    if (src_.Apps && (lastApps_.isZero() || at - lastApps_ >= kAppsEvery)) {
        lastApps_ = at;
        apps_ = appFacts(src_.Apps);
    }
    Facts f{.At = at, .Temps = r.Temps, .Backups = backupFacts(src_.Backup), .Apps = apps_};
    if (src_.UPSStatus) f.UPSStatus = src_.UPSStatus();
    if (src_.Install) {
        auto st = src_.Install->Snapshot();
        // A job that is still running or ended without an error leaves both installer fields
        // empty.
        if (st.Job && !st.Job->Running && !st.Job->Err.empty()) {
            f.InstallerKind = st.Job->Kind;
            f.InstallerErr = st.Job->Err;
        }
    }
    bool asleep = false;
    {
        std::lock_guard lock(mu_);
        f.Volume = latest_.Volume;
        f.RAID = latest_.RAID;
        for (const auto& [dev, d] : disks_) {
            f.Disks.push_back(d);
            asleep = asleep || d.Sleeping;
        }
        latest_.Disks = f.Disks;
        // The day ring gets the minute's mean load and rates and its last levels.
        Reading m = minute_.back();
        // Averages the fine readings since the last minute point: loads of 10, 20 and 60 give 30.
        // The count cannot be zero, because this tick's reading was pushed above.
        double cpu = 0, rx = 0, tx = 0;
        for (const auto& x : minute_) {
            cpu += x.CPU;
            rx += x.NetRx;
            tx += x.NetTx;
        }
        const double n = double(minute_.size());
        m.CPU = cpu / n;
        m.NetRx = rx / n;
        m.NetTx = tx / n;
        history_.AddCoarse(m);
        minute_.clear();
    }
    // Runs without mu_. Deliver just queues the message, so a slow webhook does not delay the
    // tick.
    for (const auto& c : Step(book_, f, src_.Limits)) {
        const char* what = c.What == Change::Cleared ? "cleared" : c.What == Change::Raised ? "raised" : "opened";
        base::logf("alert {}: {} {}", what, c.Record.Severity, c.Record.Message);
        notify_.Deliver(c);
    }
    // The first pass only starts the interval, so nothing is saved right after the start.
    if (lastSave_.isZero()) lastSave_ = at;
    // A sleeping disk postpones the save without moving lastSave_, so an overdue save happens on
    // the first minute tick that finds no disk marked asleep.
    if (at - lastSave_ >= kSaveEvery && !asleep) {
        lastSave_ = at;
        (void)SaveHistory();
    }
}

// Encodes under the lock and writes after releasing it, so readers do not wait for the disk.
base::Status Monitor::SaveHistory() {
    std::string text;
    {
        std::lock_guard lock(mu_);
        text = history_.Encode();
    }
    auto r = base::writeStateFile(historyPath_, text);
    if (!r) base::logf("history: saving failed: {}", r.error().message());
    return r;
}

void Monitor::Loop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        Tick();
        std::unique_lock lock(m);
        // The predicate stays false, so the wait ends by timeout or by a stop request. The pause
        // starts when Tick returns: a tick that takes 3 s puts the next one 13 s after its start.
        cv.wait_for(lock, stop, kTickEvery, [] { return false; });
    }
}

std::string Monitor::HistoryColumns(const std::string& range) {
    std::lock_guard lock(mu_);
    return history_.Columns(range, clock_());
}

monitor::Latest Monitor::Latest() const {
    std::lock_guard lock(mu_);
    return latest_;
}

// Latest takes and releases mu_ itself, so this must not be called with mu_ held. Readings and
// alerts are two separate snapshots and can be a moment apart.
std::string Monitor::Metrics() { return PrometheusText(Latest(), book_.List()); }

}  // namespace pelrin::monitor
