#pragma once
// The monitor: one background task that watches the box so the console
// does not have to.
//
// Every kTickEvery it reads the live values (CPU, memory, network) into the
// hour ring; once a minute also the board temperatures, the volume's statfs,
// /proc/mdstat and the up-time. Once a minute it adds a point to the day ring, gathers the rest of
// the facts (UPS, backups, apps every five minutes, the installer) and
// evaluates the alert rules; each change goes to the webhooks. SMART is
// read at most every kSmartEvery and never wakes a sleeping disk. The
// history is saved every kSaveEvery, except while a disk sleeps: the state
// folder may live on the data disks, and a write would wake them.
//
// Tools run under the runner's time limits, so a hung tool delays a tick
// but never stalls the monitor for good. Tick may be driven by a test with
// a fake clock instead of Loop.
//
// Thread safety: Tick runs on one thread at a time; the readers (History,
// Metrics, Latest) may be called from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/time.h"
#include "monitor/alerts.h"
#include "monitor/disks.h"
#include "monitor/history.h"
#include "monitor/notify.h"
#include "monitor/rules.h"

namespace pelrin::apps { class Manager; }
namespace pelrin::backup { class Manager; }
namespace pelrin::install { class Manager; }
namespace pelrin::hw { class Probe; }

namespace pelrin::monitor {

inline constexpr base::Duration kTickEvery = std::chrono::seconds(10);
inline constexpr base::Duration kSmartEvery = std::chrono::minutes(30);
inline constexpr base::Duration kAppsEvery = std::chrono::minutes(5);
inline constexpr base::Duration kSaveEvery = std::chrono::minutes(10);

struct Sources {
    hw::Probe* Probe = nullptr;
    std::string DataPath;
    std::unique_ptr<DiskReader> Disks;
    // Board temperatures; empty: the probe's Temperatures().
    std::function<std::map<std::string, double>()> Temps;
    // The UPS's status words; empty function: no UPS is watched.
    std::function<std::string()> UPSStatus;
    backup::Manager* Backup = nullptr;
    apps::Manager* Apps = nullptr;
    install::Manager* Install = nullptr;
    monitor::Limits Limits;
};

// The latest readings, for the metrics.
struct Latest {
    bool Valid = false;
    Reading Now;
    std::optional<hw::Volume> Volume;
    std::vector<hw::RAIDArray> RAID;
    std::vector<DiskFacts> Disks;
    double UptimeSec = 0;
};

class Monitor {
public:
    // Files in stateDir: "history.json", "alerts.json", "notify.json".
    Monitor(Sources src, std::string stateDir, base::Clock clock = base::systemClock(), PostFunc post = httpPost);

    // Reads the three state files; a damaged history is logged and dropped.
    base::Status Load();
    // Starts webhook delivery (not the sampling: Loop).
    void StartDelivery();
    void Tick();
    void Loop(std::stop_token stop);
    // Saves the history now (also used by Loop); logs and returns failures.
    base::Status SaveHistory();

    std::string HistoryColumns(const std::string& range);  // JSON text
    monitor::Latest Latest() const;
    std::string Metrics();

    Book& Alerts() { return book_; }
    Notifier& Notify() { return notify_; }
    // SMART reads since start (the half-hour bound is testable).
    int SmartReads() const { return smartReads_; }

private:
    Reading readFine(base::Time at);
    void readLevels(Reading& r);
    Facts gatherLocked(base::Time at);
    void minuteLocked(base::Time at);

    Sources src_;
    std::string historyPath_;
    base::Clock clock_;
    Book book_;
    Notifier notify_;

    mutable std::mutex mu_;  // history, latest, the minute accumulator
    History history_;
    monitor::Latest latest_;
    std::vector<Reading> minute_;  // fine readings since the last minute point
    std::map<std::string, DiskFacts> disks_;
    std::vector<AppFacts> apps_;
    base::Time lastMinute_, lastSmart_, lastApps_, lastSave_;
    int smartReads_ = 0;
};

// The Prometheus text exposition of the latest readings and the open
// alerts by severity.
std::string PrometheusText(const monitor::Latest& l, const std::vector<Alert>& alerts);

}  // namespace pelrin::monitor
