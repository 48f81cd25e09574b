/*
 * Turns one Facts snapshot into the list of conditions that hold at its moment. Evaluate runs the
 * rule groups one after another, and each appends to the same vector. The disk, sensor and volume
 * groups also look up their own keys in the set of open alerts, so a key must be spelled the same
 * from one evaluation to the next or its hysteresis is lost. rebuiltCondition goes the other way:
 * it takes a key that has cleared and reads the array's name back out of it.
 */
#include "monitor/rules.h"

#include <fmt/format.h>

#include "base/text.h"

namespace pelrin::monitor {
namespace {

bool rebuilding(const hw::RAIDArray& a) {
    return a.Activity == "recovery" || a.Activity == "resync" || a.Activity == "reshape";
}

// Zero stands for no fixed period, as with "manual" or an unknown word; backupRules then skips its
// staleness check.
base::Duration schedulePeriod(const std::string& schedule) {
    using namespace std::chrono;
    if (schedule == "hourly") return hours(1);
    if (schedule == "daily") return hours(24);
    if (schedule == "weekly") return hours(24 * 7);
    return base::Duration::zero();
}

std::string hoursText(base::Duration d) {
    // Both steps round down: 47 h 59 min reads "47 hours", and 71 hours reads "2 days".
    auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
    if (h < 48) return fmt::format("{} hours", h);
    return fmt::format("{} days", h / 24);
}

// Opens at limit, and once open holds until the value is below limit - slack.
bool over(double value, double limit, double slack, bool isOpen) {
    // With limit 50 and slack 3 a closed alert opens at 50; an open one still holds at 47 and
    // clears at 46.9.
    return isOpen ? value >= limit - slack : value >= limit;
}

void raidRules(const Facts& f, std::vector<Condition>& out) {
    for (const auto& a : f.RAID) {
        const std::string degradedKey = "raid-degraded:" + a.Name;
        const std::string rebuildKey = "raid-rebuilding:" + a.Name;
        const std::string state = raidState(a);
        // The '_' is tested here as well because raidState answers "rebuilding" before it looks
        // for one. An array with State "[U_]" and Activity "recovery" therefore raises both the
        // degraded and the rebuilding condition.
        if (state == "degraded" || state == "inactive" || a.State.find('_') != std::string::npos) {
            out.push_back({degradedKey, kCritical, kTopicStorage,
                           fmt::format("The disk array {} is degraded {}: it has lost a disk and one more failure "
                                       "loses data. Replace the failed disk.",
                                       a.Name, a.State.empty() ? a.Activity : a.State)});
        }
        if (rebuilding(a)) {
            out.push_back({rebuildKey, kWarning, kTopicStorage,
                           fmt::format("The disk array {} is rebuilding ({}). Keep the NAS switched on until it "
                                       "finishes.",
                                       a.Name, a.Activity)});
        }
    }
}

void diskRules(const Facts& f, const Limits& limits, const std::set<std::string>& open,
               std::vector<Condition>& out) {
    for (const auto& d : f.Disks) {
        if (!d.Known) continue;  // a disk asleep since start: judged at its next waking reading
        const auto& h = d.Health;
        // Passed counts only when SMART was available and the reading had no error; otherwise a
        // disk that could not be asked would be reported as failing.
        if (!h.SmartUnavailable && h.Err.empty() && !h.Passed) {
            out.push_back({"smart-failed:" + h.Dev, kCritical, kTopicStorage,
                           fmt::format("The disk {} ({}) fails its SMART health check. Back up its data and "
                                       "replace it.",
                                       h.Dev, h.Serial)});
        }
        // The sum of both counts is passed as Level. With 3 reallocated and 2 pending it is 5, and
        // it stays 5 when a pending sector turns into a reallocated one.
        if (h.Reallocated > 0 || h.Pending > 0) {
            out.push_back({"smart-sectors:" + h.Dev, kWarning, kTopicStorage,
                           fmt::format("The disk {} ({}) reports {} reallocated and {} pending sectors. Watch it "
                                       "and have a replacement ready.",
                                       h.Dev, h.Serial, h.Reallocated, h.Pending),
                           h.Reallocated + h.Pending});
        }
        const std::string tempKey = "disk-temp:" + h.Dev;
        // A temperature of zero or less counts as no reading, so it raises nothing and also drops
        // an alert that was open.
        if (h.TempC > 0 && over(h.TempC, limits.DiskC, kTempHysteresisC, open.count(tempKey) > 0)) {
            out.push_back({tempKey, kWarning, kTopicStorage,
                           fmt::format("The disk {} runs at {} °C, over its limit of {:.0f} °C. Check the fan and "
                                       "the air around the NAS.",
                                       h.Dev, h.TempC, limits.DiskC)});
        }
    }
}

void sensorRules(const Facts& f, const Limits& limits, const std::set<std::string>& open,
                 std::vector<Condition>& out) {
    for (const auto& [name, celsius] : f.Temps) {
        // The kind of sensor picks both the limit and the topic. A name that isBoardSensor does
        // not know is held to the disk limit and filed under storage.
        const bool board = isBoardSensor(name);
        const double limit = board ? limits.BoardC : limits.DiskC;
        const std::string key = "temp:" + name;
        if (!over(celsius, limit, kTempHysteresisC, open.count(key) > 0)) continue;
        out.push_back({key, kWarning, board ? kTopicSystem : kTopicStorage,
                       fmt::format("The sensor {} reads {:.0f} °C, over its limit of {:.0f} °C. Check the fan and "
                                   "the air around the NAS.",
                                   name, celsius, limit)});
    }
}

void volumeRules(const Facts& f, const std::set<std::string>& open, std::vector<Condition>& out) {
    // The size check guards the division below. Without a volume or a size, the read-only rule at
    // the end is not reached either.
    if (!f.Volume || f.Volume->TotalBytes <= 0) return;
    const auto& v = *f.Volume;
    const double used = 100.0 * double(v.TotalBytes - v.FreeBytes) / double(v.TotalBytes);
    struct Level {
        const char* key;
        double pct;
        const char* severity;
    };
    // Each level has its own key and is judged apart. At 96 % both conditions hold; falling to
    // 93.5 % clears "volume-95", which holds down to 94, and leaves "volume-90" open.
    for (const Level& l : {Level{"volume-95", 95, kCritical}, Level{"volume-90", 90, kWarning}}) {
        if (!over(used, l.pct, kSpaceHysteresisPct, open.count(l.key) > 0)) continue;
        out.push_back({l.key, l.severity, kTopicStorage,
                       fmt::format("The data volume is {:.0f} % full (over {:.0f} %). Delete or move files, or "
                                   "empty the shares' trash.",
                                   used, l.pct)});
    }
    if (v.ReadOnly) {
        out.push_back({"volume-readonly", kCritical, kTopicStorage,
                       "The data volume is read-only, so nothing can be saved. Check the disks and restart the NAS."});
    }
}

void backupRules(const Facts& f, std::vector<Condition>& out) {
    for (const auto& b : f.Backups) {
        if (!b.Enabled) continue;
        if (b.LastStatus == "failed") {
            out.push_back({"backup-failed:" + b.ID, kWarning, kTopicBackup,
                           fmt::format("The backup \"{}\" failed: {}", b.Name, b.LastMessage)});
        }
        // Staleness is judged apart from the last status, so a backup can be both failed and
        // stale. One that is running is not called stale, since it may be about to complete.
        const auto period = schedulePeriod(b.Schedule);
        if (period == base::Duration::zero() || b.Running) continue;
        // A backup that has never succeeded is measured from its creation, which gives a new one
        // the same grace as the others.
        const base::Time since = b.LastOKStarted.isZero() ? b.Created : b.LastOKStarted;
        // Two whole periods must have passed: a daily backup is still fine at exactly 48 hours and
        // stale after that.
        if (since.isZero() || f.At - since <= 2 * period) continue;
        out.push_back({"backup-stale:" + b.ID, kWarning, kTopicBackup,
                       fmt::format("The backup \"{}\" has not completed for {} (it runs {}).", b.Name,
                                   hoursText(f.At - since), b.Schedule)});
    }
}

void otherRules(const Facts& f, std::vector<Condition>& out) {
    for (const auto& a : f.Apps) {
        if (!a.Exited) continue;
        out.push_back({"app-exited:" + a.ID, kWarning, kTopicApps,
                       fmt::format("The app {} stopped although nobody stopped it. Open Apps to start it again or "
                                   "read its logs.",
                                   a.Name)});
    }
    auto words = base::fields(f.UPSStatus);
    bool onBattery = false, low = false;
    for (auto w : words) {
        if (w == "OB") onBattery = true;
        if (w == "LB") low = true;
    }
    // "OB LB" sets both flags, but only the critical condition is raised, as it already implies
    // the loss of mains power.
    if (low) {
        out.push_back({"ups-low", kCritical, kTopicSystem,
                       "The UPS battery is low: the NAS will lose power soon. Save your work."});
    } else if (onBattery) {
        out.push_back({"ups-battery", kWarning, kTopicSystem, "The NAS is running on its UPS battery."});
    }
    if (!f.InstallerErr.empty()) {
        out.push_back({"installer-failed", kWarning, kTopicInstaller,
                       fmt::format("The installer's {} stopped: {}", f.InstallerKind, f.InstallerErr)});
    }
}

}  // namespace

bool isBoardSensor(const std::string& key) {
    // Lower-casing first lets "CPU" and "cpu" match alike, anywhere in the key.
    const std::string k = base::toLowerASCII(key);
    return k.find("cpu") != std::string::npos || k.find("armada") != std::string::npos;
}

// The order decides the answer: "inactive" wins over all else, and a running rebuild hides a
// missing disk. Callers that care about the missing disk must look at State themselves, as
// raidRules does.
std::string raidState(const hw::RAIDArray& a) {
    if (a.Activity == "inactive") return "inactive";
    if (rebuilding(a)) return "rebuilding";
    if (a.State.find('_') != std::string::npos) return "degraded";
    return "clean";
}

std::vector<Condition> Evaluate(const Facts& f, const Limits& limits, const std::set<std::string>& open) {
    std::vector<Condition> out;
    raidRules(f, out);
    diskRules(f, limits, open, out);
    sensorRules(f, limits, open, out);
    volumeRules(f, open, out);
    backupRules(f, out);
    otherRules(f, out);
    return out;
}

std::optional<Condition> rebuiltCondition(const std::string& clearedKey, const Facts& f) {
    for (const char* prefix : {"raid-degraded:", "raid-rebuilding:"}) {
        if (!clearedKey.starts_with(prefix)) continue;
        // "raid-degraded:md0" leaves "md0". Both prefixes lead to the same "raid-rebuilt:md0" key,
        // so it does not matter which of the two alerts cleared.
        const std::string name = clearedKey.substr(std::string_view(prefix).size());
        for (const auto& a : f.RAID) {
            // An array that is gone from the facts or not yet clean gives no event: an alert may
            // also clear because the array vanished.
            if (a.Name != name || !a.Clean) continue;
            return Condition{"raid-rebuilt:" + name, kInfo, kTopicStorage,
                             fmt::format("The disk array {} is whole again.", name), 0, true};
        }
    }
    return std::nullopt;
}

}  // namespace pelrin::monitor
