/*
 * Takes the installer through backup, practice run and install, each a job on a background thread.
 * A Start method holds mu_ while it tests its conditions, claims the single job slot and launches
 * the task; the task does its slow work without mu_ and takes it briefly to report progress and
 * publish results. The practice run stores the plan that the install later applies. Methods ending
 * in Locked expect the caller to hold mu_.
 */
#include "install/manager.h"

#include <unistd.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::install {
namespace {

// "<evidence>\n<error>" with surrounding white space removed.
std::string failedEvidence(const std::string& evidence, const std::string& err) {
    // Trimming leaves the error alone, without a blank first line, when a step gave no evidence.
    return std::string(base::trimSpace(evidence + "\n" + err));
}

// flash-YYYYMMDD-HHMMSS of t in UTC.
std::string backupDirName(base::Time t) {
    const std::string s = base::formatRFC3339(t);  // YYYY-MM-DDTHH:MM:SS...
    return "flash-" + s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
           s.substr(17, 2);
}

}  // namespace

// Only ASCII letters are raised, whatever the locale: an ID of "ab-1" gives "INSTALL AB-1".
// StartInstall compares exactly, so lower case typed by the user does not match.
std::string confirmPhrase(const boards::Board& board) {
    std::string id = board.ID;
    for (char& c : id)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return "INSTALL " + id;
}

std::unique_ptr<Manager> NewManager(checks::Env env, std::shared_ptr<Writer> writer, std::string backupRoot) {
    return std::make_unique<Manager>(std::move(env), std::move(writer), std::move(backupRoot));
}

Manager::Manager(checks::Env env, std::shared_ptr<Writer> writer, std::string backupRoot)
    : env_(std::move(env)), writer_(std::move(writer)), backupRoot_(std::move(backupRoot)) {
    // A record passed in by the caller is dropped; refreshLocked points this at the manager's own
    // state_.Backup.
    env_.Backup = nullptr;
    state_.Stage = Stage(StagePreflight);
    state_.Sim = env_.Sim;
    state_.Recovery = recoveryTexts();
    std::lock_guard lk(mu_);
    refreshLocked();
}

// A running task uses this manager through its captured pointer, and destroying a joinable
// std::thread would end the process, so the job must finish first.
Manager::~Manager() { Wait(); }

State Manager::Snapshot() const {
    std::lock_guard lk(mu_);
    return state_;
}

State Manager::RunChecks() {
    std::lock_guard lk(mu_);
    refreshLocked();
    return state_;
}

// Only records the answer; the gate reads it at the next start.
State Manager::Acknowledge(bool value) {
    std::lock_guard lk(mu_);
    state_.AckWarnings = value;
    return state_;
}

void Manager::Wait() {
    std::thread t;
    {
        std::unique_lock lk(mu_);
        idle_.wait(lk, [this] { return !state_.Job || !state_.Job->Running; });
        // Moving the thread out under mu_ lets just one of several waiters join it, and keeps
        // launchLocked from joining the same thread. The join itself runs without the lock.
        t = std::move(task_);
    }
    if (t.joinable()) t.join();
}

void Manager::refreshLocked() {
    // Set before every run because state_.Backup turns from empty to filled when a backup ends.
    // The checks run with mu_ held, so snapshots and progress wait for them.
    env_.Backup = state_.Backup ? &*state_.Backup : nullptr;
    state_.Report = checks::Run(env_);
    // Without a board the earlier phrase stays, which is why StartInstall tests the board as well
    // as the phrase.
    if (state_.Report.Board) state_.Confirm = confirmPhrase(*state_.Report.Board);
}

// Runs the checks again, so a start is never decided on an old report, then returns the first
// obstacle: open blockers, unacknowledged warnings and, for an install, a missing or outdated
// practice run.
base::Status Manager::gateLocked(bool forInstall) {
    refreshLocked();
    const checks::Report& r = state_.Report;
    // The titles are taken from the results themselves, so a count that
    // disagrees with them can only make the gate stricter.
    std::vector<std::string> open;
    for (const auto& res : r.Results)
        if (res.Kind == checks::kBlocker && res.Status != checks::kPass) open.push_back(res.Title);
    if (r.BlockersOpen >= 1 || !open.empty()) {
        // The larger number wins: BlockersOpen 1 with two open titles reports 2, and BlockersOpen
        // 1 with no title still locks.
        const int count = std::max<int>(r.BlockersOpen, static_cast<int>(open.size()));
        return base::fail(base::ErrorKind::Conflict, fmt::format("locked: {} blocker(s) open: {}", count, fmt::join(open, ", ")));
    }
    if (r.WarningsOpen >= 1 && !state_.AckWarnings) return base::fail(base::ErrorKind::Conflict, kAckWarningsFirst);
    if (forInstall) {
        if (!state_.PracticeOK) return base::fail(base::ErrorKind::Conflict, kPracticeNotPassed);
        // A practice run exactly kPracticeValidFor old still counts.
        if (Now() - state_.PracticeAt > kPracticeValidFor) return base::fail(base::ErrorKind::Conflict, kPracticeTooOld);
    }
    return {};
}

// Replaces the whole job record, so the last job's error and message vanish. After success the
// caller must go on to launchLocked, or the job stays running and Wait never returns.
base::Status Manager::startJobLocked(std::string_view kind) {
    if (state_.Job && state_.Job->Running) return base::fail(base::ErrorKind::Busy, kAnotherStepRunning);
    state_.Job = Job{.Kind = std::string(kind), .Running = true, .Progress = 0, .Message = "Starting",
                     .Started = Now()};
    return {};
}

void Manager::launchLocked(std::function<void()> fn) {
    // The previous job has ended (startJobLocked saw it so); its task only
    // has to return, and never takes the mutex again.
    if (task_.joinable()) task_.join();
    try {
        task_ = std::thread([this, fn = std::move(fn)] {
            // An exception leaving the thread's function would terminate the process, so it
            // becomes the job's error instead.
            try {
                fn();
            } catch (const std::exception& e) {
                base::logf("installer: job stopped: {}", e.what());
                std::lock_guard lk(mu_);
                // A job that had already finished keeps its result.
                if (!state_.Job || !state_.Job->Running) return;
                // A practice run that did not finish has not passed.
                if (state_.Job->Kind == "practice") state_.PracticeOK = false;
                finishJobLocked(std::string("internal error: ") + e.what());
            }
        });
    } catch (const std::system_error& e) {
        // Without its task the job would stay "running" and lock the installer for good.
        base::logf("installer: cannot start the job: {}", e.what());
        finishJobLocked(std::string("internal error: ") + e.what());
    }
}

void Manager::progress(double fraction, std::string message) {
    std::lock_guard lk(mu_);
    if (!state_.Job) return;
    state_.Job->Progress = fraction;
    state_.Job->Message = std::move(message);
}

void Manager::finishJob(const std::optional<std::string>& err) {
    std::lock_guard lk(mu_);
    finishJobLocked(err);
}

void Manager::finishJobLocked(const std::optional<std::string>& err) {
    if (!state_.Job) return;
    state_.Job->Running = false;
    // A stopped job also shows full progress; Err is what tells it from a finished one.
    state_.Job->Progress = 1.0;
    if (err) {
        state_.Job->Err = *err;
        state_.Job->Message = "Stopped";
    } else {
        state_.Job->Message = "Done";
    }
    idle_.notify_all();
}

// Empty evidence keeps the text already there, and an index beyond the list is ignored.
void Manager::setInstallStep(size_t index, std::string_view status, std::string evidence) {
    std::lock_guard lk(mu_);
    if (index >= state_.InstallSteps.size()) return;
    Step& s = state_.InstallSteps[index];
    s.Status = std::string(status);
    if (!evidence.empty()) s.Evidence = std::move(evidence);
}

// ---- boot-flash backup ----

base::Status Manager::StartBackup() {
    std::lock_guard lk(mu_);
    // No gate: a missing backup is itself one of the blockers.
    if (state_.Stage != StagePreflight) return base::fail(base::ErrorKind::Conflict, kBackupPreflightOnly);
    if (auto st = startJobLocked("backup"); !st) return st;
    // Names have a resolution of one second: a second backup within the same
    // second gets its own folder ("-2", "-3", ...) instead of writing into
    // the first one's. Jobs run one at a time, so the test cannot race.
    const std::string base = base::joinPath(backupRoot_, backupDirName(Now()));
    std::string dir = base;
    // Anything at that path counts as taken, a plain file too.
    for (int n = 2; ::access(dir.c_str(), F_OK) == 0; ++n) dir = base + "-" + std::to_string(n);
    launchLocked([this, dir = std::move(dir)] { backupTask(dir); });
    return {};
}

void Manager::backupTask(std::string dir) {
    checks::BackupRecord rec;
    if (env_.Probe) {
        rec = checks::BackupFlash(*env_.Probe, dir, [this](int done, int total, const std::string& dev) {
            // Step 4 of 16 shows as 0.25, and a total of zero gives 0 rather than a division by
            // zero. An empty device name marks the verifying phase.
            progress(total > 0 ? static_cast<double>(done) / total : 0,
                     dev.empty() ? std::string("Verifying") : "Reading " + dev + " twice");
        });
    } else {
        // Without a probe the user still gets a failed record that names the reason, instead of no
        // record at all.
        rec = checks::BackupRecord{.At = Now(), .Dir = dir,
                                   .Parts = {checks::BackupPart{.Dev = "-", .Err = "no probe"}}, .OK = false};
    }
    std::lock_guard lk(mu_);
    // The record goes in before the checks run again, and the job ends last under the same lock,
    // so a snapshot showing the job finished has the new report as well.
    state_.Backup = std::move(rec);
    state_.PracticeOK = false;
    refreshLocked();
    finishJobLocked(state_.Backup->OK ? std::nullopt : std::optional<std::string>(kBackupDidNotVerify));
}

// ---- practice run ----

base::Status Manager::StartPractice() {
    std::lock_guard lk(mu_);
    // There is no stage test: after a stopped install, a practice run that passes brings the stage
    // back to the one StartInstall requires.
    if (auto st = gateLocked(false); !st) return st;
    if (auto st = startJobLocked("practice"); !st) return st;
    // The task gets copies because RunChecks may replace the report while the practice runs.
    std::optional<boards::Board> board = state_.Report.Board;
    checks::Report report = state_.Report;
    launchLocked([this, board = std::move(board), report = std::move(report)] { practiceTask(board, report); });
    return {};
}

void Manager::practiceTask(std::optional<boards::Board> board, checks::Report report) {
    // Null when the checks found no board, and passed to the writer as such.
    const boards::Board* b = board ? &*board : nullptr;
    std::vector<Step> steps;
    std::optional<std::string> err;
    auto plan = writer_->Plan(b, report);
    if (!plan) {
        err = plan.error().message();
    } else {
        steps = std::move(*plan);
        for (Step& s : steps) {  // a planned step has not run
            s.Status.clear();
            s.Evidence.clear();
        }
        const size_t n = steps.size();
        for (size_t i = 0; i < n; ++i) {
            Step& s = steps[i];
            progress(static_cast<double>(i) / static_cast<double>(n), "Rehearsing: " + s.Title);
            StepOutcome out = writer_->Rehearse(b, s);
            // The first failure ends the rehearsal. The plan is still published, with the failed
            // step marked and the later ones left without a status.
            if (!out.ok()) {
                s.Status = std::string(StatusFailed);
                s.Evidence = failedEvidence(out.Evidence, out.Err->message());
                err = s.Title + ": " + out.Err->message();
                break;
            }
            s.Status = std::string(StatusOK);
            s.Evidence = std::move(out.Evidence);
        }
    }
    std::lock_guard lk(mu_);
    state_.Plan = std::move(steps);
    // A failed run does not move the stage back, so after an earlier pass it may still read
    // StagePractice. PracticeOK is then what keeps the install locked.
    state_.PracticeOK = !err;
    state_.PracticeAt = Now();
    if (!err) state_.Stage = Stage(StagePractice);
    finishJobLocked(err);
}

// ---- install ----

base::Status Manager::StartInstall(std::string_view phrase) {
    std::lock_guard lk(mu_);
    if (state_.Stage != StagePractice) return base::fail(base::ErrorKind::Conflict, kFinishPracticeFirst);
    if (auto st = gateLocked(true); !st) return st;
    // This comparison must follow the gate, which refreshes the phrase and the board. An empty
    // phrase in the state is refused outright, so empty input cannot match it.
    if (state_.Confirm.empty() || base::trimSpace(phrase) != state_.Confirm)
        return base::fail(base::ErrorKind::Invalid, fmt::format("type {} to confirm", base::quote(state_.Confirm)));
    if (!state_.Report.Board || !state_.Report.Board->HardwareValidated) return base::fail(base::ErrorKind::Forbidden, kNotHardwareValidated);
    if (auto st = startJobLocked("install"); !st) return st;

    // One copy of the steps goes to the state for display and one to the task, which reads it
    // without the lock. Both keep the same order, since setInstallStep finds a step by its index.
    std::vector<Step> steps = state_.Plan;
    for (Step& s : steps) {
        s.Status = std::string(StatusPlanned);
        s.Evidence.clear();
    }
    state_.InstallSteps = steps;
    // Results of an earlier final check say nothing about this install.
    state_.Verify.clear();
    // A stopped install stays in this stage, so StartInstall refuses another attempt until a
    // practice run passes again.
    state_.Stage = Stage(StageInstall);
    boards::Board board = *state_.Report.Board;
    launchLocked([this, steps = std::move(steps), board = std::move(board)] { installTask(steps, board); });
    return {};
}

// Applies the steps in order and stops at the first failure: later steps stay planned, and the
// final check does not run. The writer works without mu_, so snapshots can follow each step.
void Manager::installTask(std::vector<Step> steps, boards::Board board) {
    const size_t n = steps.size();
    for (size_t i = 0; i < n; ++i) {
        const Step& s = steps[i];
        progress(static_cast<double>(i) / static_cast<double>(n), s.Title);
        setInstallStep(i, StatusRunning, "");
        StepOutcome out = writer_->Apply(&board, s);
        if (!out.ok()) {
            setInstallStep(i, StatusFailed, failedEvidence(out.Evidence, out.Err->message()));
            finishJob(fmt::format("{}: {}. The stock boot path is untouched until the boot entry step; nothing "
                                  "after this step ran",
                                  s.Title, out.Err->message()));
            return;
        }
        setInstallStep(i, StatusOK, std::move(out.Evidence));
    }
    progress(0.95, "Final check");
    std::vector<Step> results = writer_->Verify(&board);
    std::lock_guard lk(mu_);
    // Starts true, so an empty result list ends in StageDone. One result other than StatusOK gives
    // StageVerify and a stopped job, although every install step succeeded.
    bool allOK = true;
    for (const auto& r : results)
        if (r.Status != StatusOK) allOK = false;
    state_.Verify = std::move(results);
    state_.Stage = Stage(allOK ? StageDone : StageVerify);
    finishJobLocked(allOK ? std::nullopt : std::optional<std::string>(kFinalCheckFailed));
}

}  // namespace pelrin::install
