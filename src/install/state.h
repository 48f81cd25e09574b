#pragma once
// The installer's state document, as the console polls it, and its parts:
// plan, install and final-check steps, the one background job, and the
// fixed recovery texts.
//
// These are plain values; the Manager hands out copies of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "checks/backup.h"
#include "checks/checks.h"

namespace pelrin::install {

// Where the installer stands.
using Stage = std::string;
inline constexpr std::string_view StagePreflight = "preflight";
inline constexpr std::string_view StagePractice = "practice";
inline constexpr std::string_view StageInstall = "install";
inline constexpr std::string_view StageDone = "done";
inline constexpr std::string_view StageVerify = "verify";

// Step statuses; the empty status means not run.
inline constexpr std::string_view StatusPlanned = "planned";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusFailed = "failed";

// One step of a plan, an install or a final check.
struct Step {
    std::string ID;      // "rootfs", "kernel", "bootenv"; final-check ids come from the writer
    std::string Title;   // also used in progress messages and error texts
    std::string Target;  // what the step writes to
    std::string Detail;  // one line for the owner
    std::string Status;  // "", "planned", "running", "ok" or "failed"
    std::string Evidence;
};

// The installer's one background job.
struct Job {
    std::string Kind;  // "backup", "practice" or "install"
    bool Running = false;
    double Progress = 0;  // 0 to 1
    std::string Message;  // "Starting", then the activity, then "Done" or "Stopped"
    base::Time Started;
    std::string Err;  // why the job stopped; empty when it did not fail
};

struct Recovery {
    std::string StockFallback;
    std::string USB;
    std::string Serial;
};

// The three texts every state carries.
Recovery recoveryTexts();

struct State {
    install::Stage Stage{StagePreflight};
    checks::Report Report;
    bool AckWarnings = false;
    std::optional<checks::BackupRecord> Backup;  // the last boot-flash backup of this process
    std::vector<Step> Plan;                       // steps of the last practice run
    bool PracticeOK = false;
    base::Time PracticeAt;  // when the last practice run ended; zero before any
    std::vector<Step> InstallSteps;
    std::vector<Step> Verify;
    std::optional<install::Job> Job;
    std::string Confirm;  // the phrase to type for the install; empty until a report names a board
    bool Sim = false;
    install::Recovery Recovery;
};

// JSON forms as "GET /api/installer" serves them: record field order,
// optional members left out as documented on each record.
void to_json(base::Json& j, const Step& s);
void to_json(base::Json& j, const Job& job);
void to_json(base::Json& j, const Recovery& r);
void to_json(base::Json& j, const State& s);

}  // namespace pelrin::install
