#pragma once
// The app catalogue and the records the app manager keeps about it.
//
// The catalogue is read-only data compiled into the program; an app ID
// that reaches the agent from outside only ever selects one of its
// entries (Find), so every container argument derives from these tables
// or from the agent's own folders.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelrin::apps {

// One folder given to a container.
struct Mount {
    std::string Share;  // a share name, or empty for a folder in the app's own data
    std::string Path;   // the path inside the container
    bool RO = false;
};

// A catalogue entry.
struct App {
    std::string ID;        // also the container name's suffix and the data folder's name
    std::string Name;      // used in every message
    std::string Category;
    std::string Summary;
    std::string Image;     // without tag
    std::string Version;   // the tag that is installed
    int32_t Port = 0;      // the same on the host and in the container; 0 for none
    int32_t MemMB = 0;     // budget charge and container memory limit
    std::string Icon;
    std::string Tone;
    std::vector<Mount> Mounts;
    bool HostNet = false;
};

// Values of Installed::Status.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";

// The state of one installed app: the records of apps.json.
struct Installed {
    std::string ID;
    std::string Version;
    std::string Status;     // kStatusRunning or kStatusStopped
    base::Time InstalledAt; // UTC
    std::string Latest;     // a newer version for Update; empty when none
};

// Live usage of a running app.
struct Stats {
    double CPU = 0;    // percent, as the runtime reports it
    double MemMB = 0;  // in use
};

// One row of the app list.
struct View {
    apps::App App;  // its keys are written inline
    std::optional<apps::Installed> Installed;  // absent when not installed
    std::optional<apps::Stats> Stats;          // only for a running app whose stats could be read
};

// The memory budget, in MB. FreeMB may be negative.
struct Budget {
    int64_t TotalMB = 0;
    int64_t ReserveMB = 0;
    int64_t AppsMB = 0;
    int64_t FreeMB = 0;
};

// The six apps, in the console's order.
const std::vector<App>& Catalog();
// The catalogue entry with exactly that ID (letter case counts).
std::optional<App> Find(std::string_view id);

// Demo log lines of the simulated runtime, oldest first; empty for an ID without any.
const std::vector<std::string>& simLogs(std::string_view id);

// JSON in field order; "hostNet" left out when false, "latest" when empty,
// "installed" and "stats" of a View when absent. A View carries the App's
// keys inline.
void to_json(base::Json& j, const Mount& m);
void to_json(base::Json& j, const App& a);
void to_json(base::Json& j, const Installed& r);
void to_json(base::Json& j, const Stats& s);
void to_json(base::Json& j, const View& v);
void to_json(base::Json& j, const Budget& b);

// Decodes an apps.json record: member names match without regard to letter
// case, a missing or null member keeps its default, unknown members are
// ignored. A member of the wrong type or a time that is not RFC 3339 throws
// std::runtime_error (the manager turns it into its "apps state" error).
void from_json(const base::Json& j, Installed& r);

}  // namespace pelrin::apps
