#pragma once
// The installer's pre-flight check run: thirteen fixed checks over the box
// and the release, each with what was found, where it was read, the raw
// evidence and what to do about a failure.
//
// Run is a plain function over its Env: it keeps no state, changes nothing
// on the box or in the release directory, and may run while other callers
// use the same probe. It is synchronous and may take long (smartctl per
// disk, hashing every release file); the caller chooses what lock it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "boards/board.h"
#include "checks/backup.h"
#include "hw/probe.h"
#include "release/manifest.h"

namespace pelrin::checks {

// Kind: "blocker" or "warning".
inline constexpr const char* kBlocker = "blocker";
inline constexpr const char* kWarning = "warning";
// Status: "pass", "fail", "warn" (an unsatisfied warning), "pending" (not done yet).
inline constexpr const char* kPass = "pass";
inline constexpr const char* kFail = "fail";
inline constexpr const char* kWarn = "warn";
inline constexpr const char* kPending = "pending";

struct Result {
    std::string ID;
    std::string Title;
    std::string Kind;
    std::string Status;
    std::string Summary;
    std::string Source;
    std::string Evidence;
    std::string Fix;     // left out of the JSON when empty
    std::string Action;  // "backup" or empty; left out of the JSON when empty
};

struct Report {
    base::Time At;                        // when the run started
    std::optional<boards::Board> Board;   // the matched profile (a copy); absent when none matched
    std::vector<Result> Results;          // the thirteen results in their fixed order
    int BlockersOpen = 0;                 // blockers whose status is not "pass"
    int WarningsOpen = 0;                 // warnings whose status is "warn"
    std::string ReleaseVer;               // left out of the JSON when empty
    std::vector<release::File> ReleaseFiles;  // left out of the JSON when empty
    int64_t MinFreeBytes = 0;             // free space required on the data volume
    bool HardwareReady = false;           // the matched profile's HardwareValidated
};

// The inputs of a run, set up by the installer. Probe and Backup are not
// owned and must outlive the call.
struct Env {
    hw::Probe* Probe = nullptr;
    std::vector<boards::Board> Boards;  // HardwareBoards() or SimBoards()
    bool Sim = false;
    std::string DataPath;
    std::string ReleaseDir;
    const BackupRecord* Backup = nullptr;  // the latest boot-flash backup, or none
};

// One complete pass. Never fails as a whole: every problem is a failed or
// warning result.
Report Run(const Env& env);

// A byte count in decimal units: "999 B", "1.0 kB", "943.7 MB", "1000.0 kB"
// for 999999 (the unit is chosen before rounding).
std::string HumanBytes(int64_t n);

// Evidence of a reading: its Evidence, with "error: <Err>" when it failed.
std::string ev(const hw::Reading& r);

// JSON forms, keys as the API gives them; "board", "releaseVersion" and
// "releaseFiles" are left out when absent or empty.
void to_json(base::Json& j, const Result& r);
void to_json(base::Json& j, const Report& r);

}  // namespace pelrin::checks
