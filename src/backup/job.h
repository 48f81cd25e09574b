#pragma once
// Backup jobs and their runs as backups.json stores them and the console
// lists them.
//
// to_json writes the fields in record order; empty optional fields
// ("finished" while zero, "message", "version", "last", "lastOk") are left
// out. from_json reads the state file and request bodies: member names
// match without regard to letter case, a missing or null member keeps the
// default, and a member of the wrong type throws (decodeJob turns that into
// an Error for callers that want a value).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelrin::backup {

// Target kinds: "usb" (a folder on a drive below the USB root), "cloud"
// (an rclone remote and path), "remote" (user@host:/path over ssh).
using Kind = std::string;
inline constexpr const char* kKindUSB = "usb";
inline constexpr const char* kKindCloud = "cloud";
inline constexpr const char* kKindRemote = "remote";

// "hourly", "daily", "weekly" or "manual".
using Schedule = std::string;

// Number of versions a USB job keeps when none was given.
inline constexpr int kDefaultKeep = 14;

struct Job {
    std::string ID;
    std::string Name;
    std::string Kind;      // a Kind
    std::vector<std::string> Shares;
    std::string Target;
    std::string Schedule;  // a Schedule
    int Hour = 0;   // 0..23, for "daily" and "weekly"
    int Keep = 0;   // versions a USB job keeps
    bool Enabled = false;
    base::Time Created;
};

inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusOK = "ok";
inline constexpr const char* kStatusFailed = "failed";

struct Run {
    std::string ID;
    std::string JobID;
    base::Time Started;
    base::Time Finished;  // zero while running or when interrupted
    std::string Status;   // "running", "ok" or "failed"
    int64_t Bytes = 0;
    int Files = 0;
    std::string Message;  // error text of a failed run
    std::string Version;  // version folder a USB run wrote
};

// A job as the console lists it.
struct JobView {
    Job job;
    bool Running = false;
    std::optional<Run> Last;    // most recently started run
    std::optional<Run> LastOK;  // most recently started run with status "ok"
};

void to_json(base::Json& j, const Job& job);
void to_json(base::Json& j, const Run& r);
void to_json(base::Json& j, const JobView& v);  // the job's fields, then "running", "last", "lastOk"
void from_json(const base::Json& j, Job& job);
void from_json(const base::Json& j, Run& r);

// A job decoded from a request body or state-file element; the decoder's
// message on a member of the wrong type.
base::Result<Job> decodeJob(const base::Json& j);

}  // namespace pelrin::backup
