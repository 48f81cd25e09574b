#pragma once
// The installer: a gated walk of pre-flight, boot-flash backup,
// acknowledgement of warnings, practice run, install and final check.
//
// Nothing is written until the owner has walked the whole sequence. Every
// start re-runs the pre-flight checks under the mutex and tests its gates in
// the same hold in which it claims the one job slot, so no decision rests on
// an old report and two jobs can never run together. Refusals are messages
// written for the owner and are meant to reach the console unchanged.
//
// One mutex guards the whole state. The pre-flight checks run while it is
// held (they can take long), so a snapshot waits for them; the writer and
// the flash backup run outside it, in the one background job, which takes
// it only for short updates. Snapshots are copies.
//
// The state lives in memory only: every start of the agent begins at stage
// "preflight". Only the boot-flash backups are written, below backupRoot.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "checks/checks.h"
#include "install/state.h"
#include "install/writer.h"

namespace pelrin::install {

// The refusals, as the owner reads them.
inline constexpr const char* kAnotherStepRunning = "another step is running";
inline constexpr const char* kBackupPreflightOnly = "backup runs during pre-flight only";
inline constexpr const char* kAckWarningsFirst = "locked: acknowledge the warnings first";
inline constexpr const char* kPracticeNotPassed = "locked: the practice run has not passed";
inline constexpr const char* kPracticeTooOld = "locked: the practice run is older than 30 minutes, run it again";
inline constexpr const char* kFinishPracticeFirst = "locked: finish the practice run first";
inline constexpr const char* kNotHardwareValidated =
    "locked: this board has not passed hardware validation, so this build will not write to it";
// Job errors.
inline constexpr const char* kBackupDidNotVerify = "backup did not verify";
inline constexpr const char* kFinalCheckFailed = "final check failed: do not reboot, see recovery";

// How long a passed practice run keeps the install open.
inline constexpr base::Duration kPracticeValidFor = std::chrono::minutes(30);

// "INSTALL " and the board's ID in upper case.
std::string confirmPhrase(const boards::Board& board);

class Manager {
public:
    // Starts at stage "preflight" and runs the pre-flight checks once, so the
    // first snapshot already carries a report. env.Backup is the manager's
    // own (it points at the latest backup); whatever the caller set there is
    // replaced. The probe in env must outlive the manager.
    Manager(checks::Env env, std::shared_ptr<Writer> writer, std::string backupRoot);
    // Waits for a running job to end.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The clock of job starts, practice times, the practice age gate and
    // backup folder names. Set it before the first start.
    base::Clock Now = base::systemClock();

    // A copy of the whole state.
    State Snapshot() const;
    // Runs the pre-flight checks again (allowed at any time, also while a
    // job runs); changes only the report and the confirm phrase.
    State RunChecks();
    // Sets or withdraws the acknowledgement of the open warnings.
    State Acknowledge(bool value);

    // Each either refuses with the owner's message or starts the background
    // job and returns at once; take a snapshot to see the job.
    base::Status StartBackup();
    base::Status StartPractice();
    base::Status StartInstall(std::string_view phrase);

    // Blocks until no job is running and its task has ended.
    void Wait();

    const std::string& BackupRoot() const { return backupRoot_; }

private:
    void refreshLocked();
    base::Status gateLocked(bool forInstall);
    base::Status startJobLocked(std::string_view kind);
    // Runs fn as the background job's task; a task that throws ends the
    // job with the exception's text, so the job always ends.
    void launchLocked(std::function<void()> fn);
    void progress(double fraction, std::string message);
    void finishJob(const std::optional<std::string>& err);
    void finishJobLocked(const std::optional<std::string>& err);
    void setInstallStep(size_t index, std::string_view status, std::string evidence);

    void backupTask(std::string dir);
    void practiceTask(std::optional<boards::Board> board, checks::Report report);
    void installTask(std::vector<Step> steps, boards::Board board);

    mutable std::mutex mu_;
    std::condition_variable idle_;  // signalled when a job ends
    checks::Env env_;
    State state_;
    std::shared_ptr<Writer> writer_;
    std::string backupRoot_;
    std::thread task_;  // the current or last job's task; joined before the next starts
};

// A new manager, as start-up builds it (see the constructor).
std::unique_ptr<Manager> NewManager(checks::Env env, std::shared_ptr<Writer> writer, std::string backupRoot);

}  // namespace pelrin::install
