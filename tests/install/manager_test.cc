/*
 * Drives an install manager through pre-flight, backup, practice run, install and final check on a
 * simulated box, and compares its snapshots and refusal texts with exact values. The fixture
 * supplies temporary folders, a probe with faults to switch on, a writer, and a clock that moves
 * only when told. Jobs run in the background, so tests call Wait before they read an outcome, or
 * hold a job at a latch to look at it midway. Order matters: practice needs a good backup and
 * acknowledged warnings, and install needs a recent practice run that passed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/state_file.h"
#include "boards/board.h"
#include "hw/sim.h"
#include "install/manager.h"
#include "release/sim_release.h"
#include "support/temp_dir.h"

namespace pelrin::install {
namespace {

namespace fs = std::filesystem;

// A door a background job waits at until the test opens it.
class Latch {
public:
    // The condition is tested before sleeping, so a job that arrives after the door was opened
    // passes straight through, and a wakeup without cause does not let it by.
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return open_; });
    }
    // Nothing closes the door again, so a latch can hold jobs only until its first opening.
    void open() {
        // The flag changes under the lock. Otherwise a waiter could test it, miss the notification
        // and then sleep for good.
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The simulated box, with faults a test can switch on between jobs.
struct TestProbe : hw::Sim {
    using hw::Sim::Sim;
    // This pointer and failDev are plain fields that the job's thread reads, so they have to be
    // set while no job is running.
    Latch* holdReads = nullptr;  // flash reads wait here while set
    std::string failDev;         // reads of this device fail
    std::atomic<bool> badDisk{false};

    // The wait comes before the failure test, so a read can be held and then fail. The name
    // compared is the bare device name, such as "mtd3".
    base::Result<std::string> ReadMTD(const std::string& dev) override {
        if (holdReads) holdReads->wait();
        if (dev == failDev) return base::fail("input/output error");
        return hw::Sim::ReadMTD(dev);
    }
    std::vector<hw::DiskHealth> Disks() override {
        auto d = hw::Sim::Disks();
        // Changes the second disk of the simulated list. The count lives in the returned copy, so
        // clearing badDisk brings back a healthy disk at the next reading.
        if (badDisk) d[1].Reallocated = 3;
        return d;
    }
};

// A writer whose every answer the test chooses.
struct ScriptedWriter : Writer {
    // Set while no job runs, these fields decide the next one. A test may change them between two
    // runs of the same manager to make a later run fail.
    std::optional<std::string> planErr;
    std::map<std::string, std::string> failRehearse, failApply;  // step id -> error text
    std::vector<Step> verify = {Step{.ID = "v-one", .Title = "One", .Status = "ok"}};
    Latch* holdPlan = nullptr;
    // Both callbacks run inside the job, on its thread. onApply is called before the failure
    // lookup, so it also sees a step that is about to fail.
    std::function<void(const Step&)> onApply;
    std::function<void()> onVerify;

    // The order is fixed: wait at the latch, then refuse a null board, then give the scripted
    // error. A held plan can therefore still fail once it is let go.
    base::Result<std::vector<Step>> Plan(const boards::Board* board, const checks::Report&) override {
        if (holdPlan) holdPlan->wait();
        if (!board) return base::fail("no board profile");
        if (planErr) return base::fail(*planErr);
        // Tests refer to these steps by position as well as by id: 0 is rootfs, 1 is kernel, 2 is
        // bootenv. The status is left unset for the manager to fill in.
        return std::vector<Step>{{.ID = "rootfs", .Title = "Unpack"},
                                 {.ID = "kernel", .Title = "Boot files"},
                                 {.ID = "bootenv", .Title = "Boot entry"}};
    }
    StepOutcome Rehearse(const boards::Board*, const Step& s) override {
        // The failing outcome carries evidence as well as an error, with spaces in front and a
        // newline behind, so a test can see how the manager trims and joins the two.
        if (auto it = failRehearse.find(s.ID); it != failRehearse.end())
            return {"  tried " + s.ID + "\n", base::Error(it->second)};
        return {"rehearsed " + s.ID, std::nullopt};
    }
    StepOutcome Apply(const boards::Board*, const Step& s) override {
        if (onApply) onApply(s);
        if (auto it = failApply.find(s.ID); it != failApply.end())
            return {"tried " + s.ID, base::Error(it->second)};
        return {"applied " + s.ID, std::nullopt};
    }
    std::vector<Step> Verify(const boards::Board*) override {
        if (onVerify) onVerify();
        return verify;
    }
};

// An accepted start becomes an empty string, so one string comparison covers both outcomes and a
// failed check prints the reason for the refusal.
std::string refusal(const base::Status& st) { return st ? "" : st.error().message(); }

// The keys come in the order the JSON object iterates them. The expected lists are not
// alphabetical, so the comparisons also pin the order in which the state is written.
std::vector<std::string> keysOf(const base::Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Members are destroyed in reverse order of declaration. mgr comes last so that it goes before the
// writer, the probe and the latches its jobs use, and tmp comes first so that its folder outlives
// them all.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = tmp.path() + "/data";
        releaseDir = tmp.path() + "/release";
        backupRoot = tmp.path() + "/state/backups";
        ASSERT_TRUE(base::makeDirs(data, 0755));
        ASSERT_TRUE(release::makeSimRelease(releaseDir));
        // The clock starts at the real time and then stands still. Elapsed times in the tests are
        // exact, however slowly the machine runs.
        now = base::Time::now().unixNanos();
    }
    void TearDown() override {
        // The doors open before the manager is dropped, so a job left waiting by a test that
        // stopped early is not stuck at a latch nobody would open.
        plan.open();
        reads.open();
        mgr.reset();
    }

    void start(std::shared_ptr<Writer> w, std::string scenario = "",
               std::vector<boards::Board> boards = boards::SimBoards()) {
        mgr.reset();  // a table test starts over: the old manager goes before its probe
        writer = w;
        probe = std::make_unique<TestProbe>(std::move(scenario));
        // The simulator's pauses are switched off, here and in startSim(), because the tests wait
        // for jobs to end and not for time to pass.
        probe->ReadDelay = base::Duration::zero();
        // The environment holds a bare pointer to the probe, which the fixture owns. The probe
        // must therefore live as long as the manager does.
        checks::Env env{.Probe = probe.get(), .Boards = std::move(boards), .Sim = true, .DataPath = data,
                        .ReleaseDir = releaseDir};
        mgr = NewManager(std::move(env), w, backupRoot);
        mgr->Now = [this] { return base::Time::fromUnixNanos(now.load()); };
    }
    // Returns the writer that the manager also holds, so a test can change its answers after the
    // manager has been built.
    std::shared_ptr<ScriptedWriter> startScripted(std::string scenario = "") {
        auto w = std::make_shared<ScriptedWriter>();
        start(w, std::move(scenario));
        return w;
    }
    std::shared_ptr<SimWriter> startSim(std::vector<boards::Board> boards = boards::SimBoards()) {
        // The probe is made by start(); the writer only needs it from the first job on.
        auto w = std::make_shared<SimWriter>(nullptr, data);
        w->RehearseDelay = w->ApplyDelay = w->ApplyJitter = w->VerifyDelay = base::Duration::zero();
        start(w, "", std::move(boards));
        w->Probe = probe.get();
        return w;
    }

    // Pre-flight done: backed up and the UPS warning acknowledged.
    void backupAndAck() {
        // A failed ASSERT leaves only this helper and not the test that called it. The test then
        // carries on, and its later checks fail too.
        ASSERT_EQ(refusal(mgr->StartBackup()), "");
        mgr->Wait();
        ASSERT_TRUE(mgr->Snapshot().Backup->OK);
        mgr->Acknowledge(true);
    }
    // Checks only that the run was accepted, not that it passed, so tests with a scripted failure
    // can use it as well.
    void practice() {
        ASSERT_EQ(refusal(mgr->StartPractice()), "");
        mgr->Wait();
    }
    // The clock counts nanoseconds and the duration's tick count is added as it is. A negative
    // duration moves the clock back.
    void advance(base::Duration d) { now += d.count(); }

    test::TempDir tmp;
    std::string data, releaseDir, backupRoot;
    // Atomic because the manager may read the clock from a job's thread while the test moves it.
    std::atomic<int64_t> now{0};
    Latch plan, reads;
    std::unique_ptr<TestProbe> probe;
    std::shared_ptr<Writer> writer;
    std::unique_ptr<Manager> mgr;
};

TEST_F(InstallerTest, FreshStateDocument) {
    startSim();
    State s = mgr->Snapshot();
    EXPECT_EQ(s.Stage, "preflight");
    EXPECT_EQ(s.Report.Results.size(), 13u);
    EXPECT_EQ(s.Report.BlockersOpen, 1);  // the backup
    EXPECT_EQ(s.Report.WarningsOpen, 1);  // the UPS
    EXPECT_EQ(s.Confirm, "INSTALL EX2-ULTRA");
    EXPECT_TRUE(s.Sim);
    // No job has run yet, so the field is empty rather than a job in some idle state.
    EXPECT_FALSE(s.Job);

    base::Json j = s;
    // Parts that do not exist yet are left out of the document, not written as null: backup, plan,
    // installSteps, verify and job are all absent. practiceAt is always written, with year 1
    // standing for never.
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"stage", "report", "ackWarnings", "practiceOk", "practiceAt",
                                                   "confirmPhrase", "sim", "recovery"}));
    EXPECT_EQ(j["practiceAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(j["practiceOk"], false);
    EXPECT_EQ(j["ackWarnings"], false);
    EXPECT_EQ(j["recovery"], base::Json::parse(R"({
        "stockFallback": "Stock boot command is kept as stock_bootcmd. If Pelrin fails to boot three times, U-Boot runs it.",
        "usb": "Recovery USB (being validated): restores the boot-flash backup taken during pre-flight, so the stock firmware is byte-identical again.",
        "serial": "Last resort: 3.3 V UART at 115200 8N1. Interrupt U-Boot, then: run stock_bootcmd. See docs/recovery.md."})"));
}

TEST_F(InstallerTest, WholeWalkUnderTheSimulator) {
    startSim();
    EXPECT_EQ(refusal(mgr->StartPractice()), "locked: 1 blocker(s) open: Boot flash backup");
    // The install gate asks for the practice run before it looks at blockers: the backup is still
    // open here, yet it is not what the refusal names.
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "locked: finish the practice run first");

    ASSERT_EQ(refusal(mgr->StartBackup()), "");
    mgr->Wait();
    State s = mgr->Snapshot();
    ASSERT_TRUE(s.Backup);
    EXPECT_TRUE(s.Backup->OK);
    EXPECT_EQ(s.Backup->Parts.size(), 8u);
    EXPECT_EQ(s.Job->Kind, "backup");
    EXPECT_FALSE(s.Job->Running);
    EXPECT_EQ(s.Job->Message, "Done");
    EXPECT_EQ(s.Job->Progress, 1.0);
    EXPECT_EQ(s.Report.BlockersOpen, 0);  // the report already counts the backup
    // flash-YYYYMMDD-HHMMSS below the backup root, with its record on disk.
    const fs::path dir = s.Backup->Dir;
    EXPECT_EQ(dir.parent_path(), fs::path(backupRoot));
    const std::string name = dir.filename();
    // The length is 6 for "flash-", 8 for the date, 1 for the dash and 6 for the time. The second
    // dash therefore stands at index 14, which is 6+8.
    ASSERT_EQ(name.size(), 21u);
    EXPECT_EQ(name.substr(0, 6), "flash-");
    EXPECT_EQ(name[14], '-');
    EXPECT_TRUE(fs::exists(dir / "backup.json"));

    EXPECT_EQ(refusal(mgr->StartPractice()), "locked: acknowledge the warnings first");
    EXPECT_TRUE(mgr->Acknowledge(true).AckWarnings);
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "locked: finish the practice run first");
    practice();
    s = mgr->Snapshot();
    EXPECT_EQ(s.Stage, "practice");
    EXPECT_TRUE(s.PracticeOK);
    // An exact match is possible only because the clock did not move during the run.
    EXPECT_EQ(s.PracticeAt, base::Time::fromUnixNanos(now));
    EXPECT_EQ(s.Job->Kind, "practice");
    EXPECT_EQ(s.Job->Message, "Done");
    ASSERT_EQ(s.Plan.size(), 3u);
    for (const auto& step : s.Plan) EXPECT_EQ(step.Status, "ok") << step.ID;
    EXPECT_EQ(s.Plan[1].Detail, "4743168 of 10485760 bytes. Written, then read back and compared.");
    EXPECT_EQ(s.Plan[2].Evidence, renderEnvDiff(probe->UBootEnv().Evidence));
    // The stage has moved on to practice, and a backup is refused from then on even with no job
    // running.
    EXPECT_EQ(refusal(mgr->StartBackup()), "backup runs during pre-flight only");

    // Wrong case, a shortened phrase, a doubled space inside and an empty text are all refused.
    // Only white space around the phrase is forgiven, as the next start shows.
    for (const char* wrong : {"install ex2-ultra", "INSTALL EX2", "INSTALL  EX2-ULTRA", ""})
        EXPECT_EQ(refusal(mgr->StartInstall(wrong)), "type \"INSTALL EX2-ULTRA\" to confirm") << wrong;
    ASSERT_EQ(refusal(mgr->StartInstall("  INSTALL EX2-ULTRA \n")), "");
    // Read without waiting for the job, so kind and step list must already be in place when
    // StartInstall returns. A client can show the steps at once.
    s = mgr->Snapshot();
    EXPECT_EQ(s.Job->Kind, "install");
    ASSERT_EQ(s.InstallSteps.size(), 3u);
    mgr->Wait();

    s = mgr->Snapshot();
    EXPECT_EQ(s.Stage, "done");
    EXPECT_EQ(s.Job->Message, "Done");
    EXPECT_EQ(s.Job->Err, "");
    for (const auto& step : s.InstallSteps) EXPECT_EQ(step.Status, "ok") << step.ID;
    EXPECT_EQ(s.InstallSteps[1].Evidence, "wrote /dev/mtd6 (reserve1)\nread back: sha256 matches release manifest");
    ASSERT_EQ(s.Verify.size(), 4u);
    EXPECT_EQ(refusal(mgr->StartBackup()), "backup runs during pre-flight only");
    // The simulated install writes nothing on the data volume.
    EXPECT_TRUE(fs::is_empty(data));

    base::Json j = s;
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"stage", "report", "ackWarnings", "backup", "plan", "practiceOk",
                                                   "practiceAt", "installSteps", "verify", "job", "confirmPhrase",
                                                   "sim", "recovery"}));
    // There is no err key in the job, since an empty error is left out of the document.
    EXPECT_EQ(keysOf(j["job"]), (std::vector<std::string>{"kind", "running", "progress", "message", "started"}));
    EXPECT_EQ(keysOf(j["plan"][0]),
              (std::vector<std::string>{"id", "title", "target", "detail", "status", "evidence"}));
    EXPECT_EQ(j["practiceAt"], base::formatRFC3339Local(s.PracticeAt));
    EXPECT_EQ(j["job"]["started"], base::formatRFC3339Local(s.Job->Started));
    EXPECT_EQ(j["job"]["progress"], 1.0);
    EXPECT_EQ(j["confirmPhrase"], "INSTALL EX2-ULTRA");
}

TEST_F(InstallerTest, ScenariosKeepThePracticeLocked) {
    struct Case {
        std::string scenario, want;
    };
    // Blockers are named in report order, not by severity. The backup therefore comes after
    // "U-Boot version" but before "Disk health (SMART)".
    for (const auto& c : std::vector<Case>{
             {"bad-disk", "locked: 2 blocker(s) open: Boot flash backup, Disk health (SMART)"},
             {"degraded-raid", "locked: 2 blocker(s) open: Boot flash backup, RAID state"},
             {"unknown-uboot", "locked: 2 blocker(s) open: U-Boot version, Boot flash backup"},
             {"low-space", "locked: 2 blocker(s) open: Boot flash backup, Free space"},
             {"wrong-model", "locked: 4 blocker(s) open: Model, Board revision, U-Boot version, Boot flash backup"},
         }) {
        SCOPED_TRACE(c.scenario);
        startScripted(c.scenario);
        EXPECT_EQ(refusal(mgr->StartPractice()), c.want);
        // A backup is allowed with blockers open; the rest stay blocked.
        ASSERT_EQ(refusal(mgr->StartBackup()), "");
        mgr->Wait();
        mgr->Acknowledge(true);
        // The backup closes its own blocker and the warnings are acknowledged, so what still locks
        // the practice is the scenario's own fault.
        EXPECT_NE(refusal(mgr->StartPractice()), "");
        EXPECT_FALSE(mgr->Snapshot().Job->Kind == "practice");
        EXPECT_EQ(mgr->Snapshot().Stage, "preflight");
    }
    // No board: no phrase to type.
    EXPECT_EQ(mgr->Snapshot().Confirm, "");
}

TEST_F(InstallerTest, AcknowledgementCanBeWithdrawn) {
    startScripted();
    backupAndAck();
    // Withdrawing takes effect at once, and acknowledging again restores the gate without a new
    // backup.
    EXPECT_FALSE(mgr->Acknowledge(false).AckWarnings);
    EXPECT_EQ(refusal(mgr->StartPractice()), "locked: acknowledge the warnings first");
    mgr->Acknowledge(true);
    practice();
    EXPECT_EQ(mgr->Snapshot().Stage, "practice");
}

TEST_F(InstallerTest, OneJobAtATime) {
    auto w = startScripted();
    backupAndAck();
    practice();  // passes: the stage is "practice" from here on
    // Set only after the first practice run has ended, so that only the next run stops at the
    // latch.
    w->holdPlan = &plan;
    ASSERT_EQ(refusal(mgr->StartPractice()), "");
    EXPECT_EQ(refusal(mgr->StartPractice()), "another step is running");
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "another step is running");
    // The backup's stage test comes before the test for a running job, so the stage is what the
    // refusal names although a job is running too.
    EXPECT_EQ(refusal(mgr->StartBackup()), "backup runs during pre-flight only");
    // Checks may run meanwhile and touch nothing but the report.
    State s = mgr->RunChecks();
    EXPECT_TRUE(s.Job->Running);
    EXPECT_EQ(s.Job->Kind, "practice");
    // The job is held inside Plan and has no steps yet, so it still shows its opening message and
    // not a step title.
    EXPECT_EQ(s.Job->Message, "Starting");
    plan.open();
    mgr->Wait();
    EXPECT_EQ(mgr->Snapshot().Job->Message, "Done");
}

TEST_F(InstallerTest, SecondBackupWhileOneRuns) {
    startScripted();
    // The latch is in place before the backup starts, so its first flash read stops there and the
    // job is certain to be running during the checks below.
    probe->holdReads = &reads;
    ASSERT_EQ(refusal(mgr->StartBackup()), "");
    EXPECT_EQ(refusal(mgr->StartBackup()), "another step is running");
    // The gate is open once the report is in; only the running job stops it.
    EXPECT_EQ(refusal(mgr->StartPractice()), "locked: 1 blocker(s) open: Boot flash backup");
    reads.open();
    mgr->Wait();
    EXPECT_TRUE(mgr->Snapshot().Backup->OK);
}

TEST_F(InstallerTest, FailedBackupIsKeptAndBlocks) {
    startScripted();
    probe->failDev = "mtd3";
    ASSERT_EQ(refusal(mgr->StartBackup()), "");
    mgr->Wait();
    State s = mgr->Snapshot();
    ASSERT_TRUE(s.Backup);
    EXPECT_FALSE(s.Backup->OK);
    // The error is stored with the part whose read failed, mtd3 at index 3, and says which read it
    // was.
    EXPECT_EQ(s.Backup->Parts[3].Err, "read 1: input/output error");
    EXPECT_EQ(s.Job->Err, "backup did not verify");
    EXPECT_EQ(s.Job->Message, "Stopped");
    // Progress reaches 1.0 when a job ends, whether it succeeded or not. Success has to be read
    // from Err or Message.
    EXPECT_EQ(s.Job->Progress, 1.0);
    // The index depends on the order of checks in the report, so a check added in front of this
    // one would shift it.
    EXPECT_EQ(s.Report.Results[5].Status, "fail");
    mgr->Acknowledge(true);
    // Acknowledging covers warnings only and cannot open a blocker.
    EXPECT_EQ(refusal(mgr->StartPractice()), "locked: 1 blocker(s) open: Boot flash backup");
}

TEST_F(InstallerTest, InstallGatesInOrder) {
    auto w = startScripted();
    backupAndAck();
    practice();

    // The gate runs the checks again at the moment of the start.
    probe->badDisk = true;
    // The fault was switched on after the last report and no RunChecks call came between. It is
    // seen only because StartInstall reads the disks afresh.
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "locked: 1 blocker(s) open: Disk health (SMART)");
    probe->badDisk = false;
    mgr->Acknowledge(false);
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "locked: acknowledge the warnings first");
    mgr->Acknowledge(true);

    advance(std::chrono::minutes(30) + std::chrono::seconds(1));
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")),
              "locked: the practice run is older than 30 minutes, run it again");
    // This puts the age at exactly 30 minutes, which is still accepted. One second more was
    // refused, so the limit includes its end.
    advance(-std::chrono::seconds(1));
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
    mgr->Wait();
    EXPECT_EQ(mgr->Snapshot().Stage, "done");
}

TEST_F(InstallerTest, FailedPracticeAfterAPassLocksTheInstall) {
    auto w = startScripted();
    backupAndAck();
    practice();
    w->failRehearse["kernel"] = "flash busy";
    practice();
    State s = mgr->Snapshot();
    EXPECT_EQ(s.Stage, "practice");
    // The latest run decides. A failure cancels the earlier pass while the stage stays at
    // practice.
    EXPECT_FALSE(s.PracticeOK);
    EXPECT_EQ(s.Job->Err, "Boot files: flash busy");
    EXPECT_EQ(s.Job->Message, "Stopped");
    ASSERT_EQ(s.Plan.size(), 3u);
    EXPECT_EQ(s.Plan[0].Status, "ok");
    EXPECT_EQ(s.Plan[0].Evidence, "rehearsed rootfs");
    // The evidence of a failed step is the writer's text, a newline and the error, trimmed as a
    // whole. The blank line in the middle comes from the writer's own newline followed by the
    // joining one.
    EXPECT_EQ(s.Plan[1].Status, "failed");
    // Only the surrounding white space goes.
    EXPECT_EQ(s.Plan[1].Evidence, "tried kernel\n\nflash busy");
    // The run stops at the first failure, so the third step was never rehearsed and its status is
    // still unset.
    EXPECT_EQ(s.Plan[2].Status, "");
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "locked: the practice run has not passed");
}

TEST_F(InstallerTest, PlanningFailure) {
    auto w = startScripted();
    backupAndAck();
    w->planErr = "no spare flash partition identified for this board yet";
    practice();
    State s = mgr->Snapshot();
    EXPECT_EQ(s.Job->Err, "no spare flash partition identified for this board yet");
    EXPECT_EQ(s.Job->Message, "Stopped");
    EXPECT_TRUE(s.Plan.empty());
    EXPECT_FALSE(s.PracticeOK);
    // The time of the attempt is noted even though no plan was made, so PracticeAt alone does not
    // show that a run passed.
    EXPECT_FALSE(s.PracticeAt.isZero());
    // The stage moves to practice only once there is a plan. With none it stays at pre-flight,
    // where a backup may still be taken.
    EXPECT_EQ(s.Stage, "preflight");
    base::Json j = s;
    EXPECT_FALSE(j.contains("plan"));
}

TEST_F(InstallerTest, UnvalidatedBoardPracticesButNeverInstalls) {
    auto board = boards::SimBoards().front();
    // Changes a copy of the simulated board, so the profile still matches the simulated box and
    // only the validation mark differs.
    board.HardwareValidated = false;
    startSim({board});
    backupAndAck();
    practice();
    EXPECT_TRUE(mgr->Snapshot().PracticeOK);
    EXPECT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")),
              "locked: this board has not passed hardware validation, so this build will not write to it");
    State s = mgr->Snapshot();
    // The refusal comes before a job is made. The last job is still the practice run, and neither
    // the stage nor the install steps have changed.
    EXPECT_EQ(s.Job->Kind, "practice");
    EXPECT_EQ(s.Stage, "practice");
    EXPECT_TRUE(s.InstallSteps.empty());
}

TEST_F(InstallerTest, HardwareWriterStopsAtTheFirstStep) {
    auto w = std::make_shared<HardwareWriter>(nullptr, data);
    start(w);
    // start() makes the probe, so the pointer can be handed over only now, and it must be set
    // before the first job uses the writer.
    w->Probe = probe.get();
    backupAndAck();
    practice();
    State s = mgr->Snapshot();
    ASSERT_TRUE(s.PracticeOK) << s.Job->Err;
    EXPECT_EQ(s.Plan[1].Evidence, "mtd6 readable, 163840 bytes. Current contents hashed into the backup.");
    ASSERT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
    mgr->Wait();
    s = mgr->Snapshot();
    // The stage stays at install after a failed step, which keeps it distinct from done and from a
    // failed final check.
    EXPECT_EQ(s.Stage, "install");
    // The job's error is the step's title, the writer's error and a fixed closing sentence on the
    // stock boot path. The step's own evidence below holds the writer's error alone.
    EXPECT_EQ(s.Job->Err,
              "Unpack system to data volume: hardware write path is disabled in this build until hardware validation "
              "is complete. The stock boot path is untouched until the boot entry step; nothing after this step ran");
    EXPECT_EQ(s.InstallSteps[0].Status, "failed");
    EXPECT_EQ(s.InstallSteps[0].Evidence,
              "hardware write path is disabled in this build until hardware validation is complete");
    // Steps not reached keep the status planned, unlike in a practice run, where they have none.
    EXPECT_EQ(s.InstallSteps[1].Status, "planned");
    EXPECT_EQ(s.InstallSteps[2].Status, "planned");
    EXPECT_TRUE(s.Verify.empty());
    EXPECT_TRUE(fs::is_empty(data));
}

TEST_F(InstallerTest, InstallProgressAndSteps) {
    auto w = startScripted();
    std::vector<std::tuple<double, std::string, std::string>> seen;  // progress, message, step status
    // The callback takes a snapshot from within the job. This works only if the manager does not
    // hold its lock while it calls the writer; otherwise the test would hang.
    w->onApply = [&](const Step& step) {
        State s = mgr->Snapshot();
        // The search has no end test. It relies on the step being applied always being in the
        // install list.
        size_t i = 0;
        while (s.InstallSteps[i].ID != step.ID) ++i;
        seen.emplace_back(s.Job->Progress, s.Job->Message, s.InstallSteps[i].Status);
    };
    w->onVerify = [&] {
        State s = mgr->Snapshot();
        seen.emplace_back(s.Job->Progress, s.Job->Message, "");
    };
    backupAndAck();
    practice();
    ASSERT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
    mgr->Wait();
    using T = std::tuple<double, std::string, std::string>;
    // Each entry is taken before its step's work is done, so progress is the number of finished
    // steps over three: 0, 1/3 and 2/3. The final check has a fixed mark of 0.95.
    EXPECT_EQ(seen, (std::vector<T>{T{0.0, "Unpack", "running"}, T{1.0 / 3, "Boot files", "running"},
                                    T{2.0 / 3, "Boot entry", "running"}, T{0.95, "Final check", ""}}));
    State s = mgr->Snapshot();
    EXPECT_EQ(s.Job->Progress, 1.0);
    EXPECT_EQ(s.Job->Message, "Done");
    EXPECT_EQ(s.InstallSteps[2].Evidence, "applied bootenv");
}

TEST_F(InstallerTest, InstallEndings) {
    struct Case {
        std::string name;
        std::string failApply;  // step id, or ""
        std::vector<Step> verify;
        std::string stage, err;
        std::vector<std::string> statuses;
        size_t verifyCount;
    };
    // A failed step skips the final check, so the ok step scripted for the first case never shows
    // and its count is 0. A fault found by the final check leaves every install step ok but holds
    // the stage at verify. An empty final check counts as passed.
    const std::vector<Case> cases = {
        {"second step fails", "kernel", {Step{.ID = "v", .Status = "ok"}}, "install",
         "Boot files: flash write error. The stock boot path is untouched until the boot entry step; nothing after "
         "this step ran",
         {"ok", "failed", "planned"}, 0},
        {"final check finds a fault", "", {Step{.ID = "v1", .Status = "ok"}, Step{.ID = "v2", .Status = "failed"}},
         "verify", "final check failed: do not reboot, see recovery", {"ok", "ok", "ok"}, 2},
        {"empty final check", "", {}, "done", "", {"ok", "ok", "ok"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new writer and a new manager, so failures and stages do not carry over
        // to the next one.
        auto w = startScripted();
        if (!c.failApply.empty()) w->failApply[c.failApply] = "flash write error";
        w->verify = c.verify;
        backupAndAck();
        practice();
        ASSERT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
        mgr->Wait();
        State s = mgr->Snapshot();
        EXPECT_EQ(s.Stage, c.stage);
        EXPECT_EQ(s.Job->Err, c.err);
        EXPECT_EQ(s.Job->Message, c.err.empty() ? "Done" : "Stopped");
        EXPECT_EQ(s.Job->Progress, 1.0);
        std::vector<std::string> statuses;
        for (const auto& step : s.InstallSteps) statuses.push_back(step.Status);
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(s.Verify.size(), c.verifyCount);
        if (!c.failApply.empty()) {
            EXPECT_EQ(s.InstallSteps[1].Evidence, "tried kernel\nflash write error");
        }
    }
}

TEST_F(InstallerTest, ReinstallDoesNotShowAnEarlierFinalCheck) {
    auto w = startScripted();
    backupAndAck();
    practice();
    ASSERT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
    mgr->Wait();
    ASSERT_EQ(mgr->Snapshot().Stage, "done");
    // A practice run may be repeated in any stage, and opens the install again.
    practice();
    ASSERT_EQ(mgr->Snapshot().Stage, "practice");
    // The second install fails before its final check. Results from the first install would still
    // be in the state if a new start did not clear them.
    w->failApply["bootenv"] = "fw_setenv failed";
    ASSERT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
    mgr->Wait();
    State s = mgr->Snapshot();
    EXPECT_EQ(s.Stage, "install");
    EXPECT_TRUE(s.Verify.empty());
    EXPECT_EQ(s.InstallSteps[2].Status, "failed");
}

TEST_F(InstallerTest, SnapshotsAreCopies) {
    auto w = startScripted();
    backupAndAck();
    practice();
    // Kept across a whole install. If the job or the step list were shared with the manager, the
    // checks below would see the install instead of the practice run.
    State before = mgr->Snapshot();
    ASSERT_EQ(refusal(mgr->StartInstall("INSTALL EX2-ULTRA")), "");
    mgr->Wait();
    EXPECT_EQ(before.Stage, "practice");
    EXPECT_EQ(before.Job->Kind, "practice");
    EXPECT_TRUE(before.InstallSteps.empty());
}

}  // namespace
}  // namespace pelrin::install

namespace pelrin::install {
namespace {

TEST_F(InstallerTest, BackupsInTheSameSecondGetTheirOwnFolders) {
    startSim();
    // The clock stands still: both backups start within the same second.
    backupAndAck();
    const std::string first = mgr->Snapshot().Backup->Dir;
    ASSERT_EQ(refusal(mgr->StartBackup()), "");
    mgr->Wait();
    const std::string second = mgr->Snapshot().Backup->Dir;
    EXPECT_NE(first, second);
    // The folder name has a resolution of one second, so the second backup would get the same
    // name. A "-2" ending keeps it from writing over the first.
    EXPECT_EQ(second, first + "-2");
    EXPECT_TRUE(mgr->Snapshot().Backup->OK);
}

}  // namespace
}  // namespace pelrin::install
