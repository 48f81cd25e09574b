#pragma once
// The alert rules: pure functions from the facts of one moment to the
// conditions that hold at that moment.
//
// Rules keep no state. Where a threshold needs hysteresis (temperatures,
// volume space) the caller passes the keys of the alerts already open, and
// an open alert is held until the reading is clearly back inside its limit,
// so a value that hovers at the line does not open and clear by turns.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "hw/probe.h"

namespace pelrin::monitor {

inline constexpr const char* kCritical = "critical";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kInfo = "info";

// What an alert is about; the console tells members about "storage" alerts.
inline constexpr const char* kTopicStorage = "storage";
inline constexpr const char* kTopicSystem = "system";
inline constexpr const char* kTopicBackup = "backup";
inline constexpr const char* kTopicApps = "apps";
inline constexpr const char* kTopicInstaller = "installer";

// One disk as the sampler last saw it.
struct DiskFacts {
    hw::DiskHealth Health;   // the last waking reading (Dev always set)
    bool Sleeping = false;   // spun down at the last reading: Health is older
    bool Known = false;      // at least one waking reading exists
};

struct BackupFacts {
    std::string ID;
    std::string Name;
    std::string Schedule;     // "hourly", "daily", "weekly" or "manual"
    bool Enabled = false;
    bool Running = false;
    std::string LastStatus;   // of the most recent run; empty when none
    std::string LastMessage;
    base::Time LastOKStarted; // zero when no run succeeded
    base::Time Created;
};

struct AppFacts {
    std::string ID;
    std::string Name;
    bool Exited = false;  // meant to run, but not running
};

struct Facts {
    base::Time At;
    std::map<std::string, double> Temps;
    std::optional<hw::Volume> Volume;
    std::vector<hw::RAIDArray> RAID;
    std::vector<DiskFacts> Disks;
    std::string UPSStatus;  // the UPS's status word list ("OL", "OB LB"); empty without a UPS
    std::vector<BackupFacts> Backups;
    std::vector<AppFacts> Apps;
    std::string InstallerKind;  // the installer's last job, when it failed
    std::string InstallerErr;
};

// Temperature limits of the board profile, in degrees Celsius.
struct Limits {
    double BoardC = 75;
    double DiskC = 50;
};

// One condition that holds now. Key names the condition (one alert per key
// at a time); Level is a count that may rise while the alert is open (bad
// sectors): a rise is worth telling again. Event conditions (an array
// rebuilt) mark a moment, not a state: they stay open for a while on their own.
struct Condition {
    std::string Key;
    std::string Severity;
    std::string Topic;
    std::string Message;
    int64_t Level = 0;
    bool Event = false;
};

// Degrees an open temperature alert needs to fall under its limit to clear,
// and percentage points for the volume.
inline constexpr double kTempHysteresisC = 3;
inline constexpr double kSpaceHysteresisPct = 1;

std::vector<Condition> Evaluate(const Facts& f, const Limits& limits, const std::set<std::string>& open);

// The event to note when an array's degraded or rebuilding alert has just
// cleared and the array is clean: it was rebuilt.
std::optional<Condition> rebuiltCondition(const std::string& clearedKey, const Facts& f);

// Whether a sensor key names the board (CPU, SoC) rather than a disk.
bool isBoardSensor(const std::string& key);

// "clean", "degraded", "rebuilding" or "inactive".
std::string raidState(const hw::RAIDArray& a);

}  // namespace pelrin::monitor
