/*
 * Exercises the backup manager from validation and scheduling through to saved state, using a real
 * state file in a temporary folder, a runner that can be held open and a clock the tests set. Runs
 * go on in the background, so a test that looks at one midway closes the runner, starts the run,
 * waits for it to arrive, inspects the manager, then releases the runner and calls Wait. Results
 * are read back both from the manager's lists and from the saved file. The pure helpers for paths
 * and due times are tested with tables and need no manager.
 */
#include "backup/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/state_file.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace pelrin::backup {
namespace {

using namespace std::chrono_literals;

// Throws on a malformed time, so a typo in a table ends the test with the offending text instead
// of comparing against a wrong instant.
base::Time at(const char* text) {
    auto t = base::parseRFC3339(text);
    if (!t) throw std::runtime_error(std::string("bad time in test: ") + text);
    return *t;
}

// The process's local zone for one test (glibc's localtime_r reads TZ only through tzset).
class ScopedTZ {
public:
    // The old value is copied into a string first, because the pointer from getenv may no longer
    // hold it once setenv has run.
    explicit ScopedTZ(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTZ() {
        // An unset TZ and an empty one mean different things to the C library, so a variable that
        // was absent before is removed again and not set to "".
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// A runner that answers with a set outcome; while closed it holds every run
// until released, so tests can look at a job in the middle of its run.
class FakeRunner : public Runner {
public:
    Outcome reply;

    // The call is recorded and announced before the wait on the gate, so waitCalls returns while
    // the run is still held. Waiting gives up the mutex, which lets callCount, release and other
    // runs proceed. The reply is read after the gate opens, so a test may set it up to the moment
    // of release.
    Outcome Run(const Job& job, const std::string&, const std::vector<backup::Run>& history) override {
        std::unique_lock lk(mu_);
        calls.push_back(job.ID);
        histories.push_back(history);
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
        return reply;
    }
    // Must come before the run is started; a run that has already passed the gate is not held
    // back.
    void close() {
        std::lock_guard lk(mu_);
        open_ = false;
    }
    // Wakes held runs. The gate then stays open, and later runs pass straight through until close
    // is called again.
    void release() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Blocks until n runs have reached the runner.
    void waitCalls(size_t n) {
        // Shares one condition variable with the gate, which is why both sides use notify_all:
        // waking a single waiter could pick the wrong kind. The count is a total since the runner
        // was made, not since the last call.
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return calls.size() >= n; });
    }
    size_t callCount() {
        std::lock_guard lk(mu_);
        return calls.size();
    }

    // Public and read by the tests without the lock. That works only while no run can be
    // appending, that is after waitCalls has returned with the run held at the gate, or after the
    // manager's Wait.
    std::vector<std::string> calls;
    std::vector<std::vector<backup::Run>> histories;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
};

class ManagerTest : public ::testing::Test {
protected:
    // Every test in this fixture begins with a manager opened while no state file exists yet. A
    // fatal failure in here keeps the test body from running.
    void SetUp() override { open(); }

    // Also called in the middle of tests to imitate a restart: the old manager is destroyed before
    // a new one reads the same file. The fake clock has to be installed again because it belongs
    // to the manager object, while the runner and its recorded calls carry over.
    void open() {
        m_.reset();
        auto m = Manager::Open(runner_, statePath(), dir_.path() + "/shares", dir_.path() + "/shares");
        ASSERT_TRUE(m.has_value()) << m.error().message();
        m_ = std::move(*m);
        m_->Now = [this] { return base::Time::fromUnixNanos(now_.load()); };
    }
    std::string statePath() const { return dir_.path() + "/state/backups.json"; }
    void setNow(base::Time t) { now_ = t.unixNanos(); }
    // Reads the file afresh on each call, so it shows what was saved and not what the manager
    // holds in memory. The file must exist; the result of the read is dereferenced directly.
    base::Json stateFile() const { return base::Json::parse(*base::readFile(statePath())); }

    // Goes through Create, so the ID is the manager's own and the creation time is the fake
    // clock's current value. Scheduling tests therefore set the clock before calling this, as a
    // new job's first due time counts from its creation. It throws because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    Job job(const std::string& name, const std::string& schedule = "manual", int hour = 0) {
        Job j;
        j.Name = name;
        j.Kind = kKindCloud;
        j.Shares = {"Photos"};
        j.Target = "b2crypt:pelrin-home";
        j.Schedule = schedule;
        j.Hour = hour;
        auto created = m_->Create(j, [](const std::string&) { return true; });
        if (!created) throw std::runtime_error(created.error().message());
        return *created;
    }

    pelrin::test::TempDir dir_;
    std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
    // Atomic because the test thread moves the clock while a background run or the loop may be
    // reading it.
    std::atomic<int64_t> now_{at("2026-12-16T10:00:00Z").unixNanos()};
    // Declared last so that it is destroyed first: its clock callback reads now_ through the
    // fixture, and its state file lies in dir_.
    std::unique_ptr<Manager> m_;
};

// ---- validation ----

TEST_F(ManagerTest, ValidateRefusesWithTheFirstFailureAndNormalises) {
    // "-rf" is listed as existing so that its case gets past the existence check and reaches the
    // rule about plain folder names.
    const std::set<std::string> shares = {"Photos", "Family", "Documents", "-rf"};
    auto exists = [&](const std::string& s) {
        for (const auto& have : shares)
            if (base::equalFoldASCII(have, s)) return true;
        return false;
    };
    // An empty wantTarget or a negative wantKeep means that the value is not checked, so an
    // accepted case can leave them out.
    struct Case {
        const char* what;
        std::function<void(Job&)> edit;
        std::string wantErr;  // empty: accepted
        std::string wantTarget = "";
        int wantKeep = -1;
    };
    const std::string nameMsg = "give the job a name (up to 60 characters)";
    const std::string usbMsg = "USB targets live under /media/<drive>";
    const std::string cloudMsg = "cloud target must look like remote:bucket/path (an rclone remote)";
    const std::string remoteMsg = "remote target must look like user@host:/path";
    const std::string dashMsg = "a backup target may not begin with \"-\"";
    const std::string nulMsg = "a backup target may not contain a NUL character";
    // Each case edits a valid USB job. "name before shares" breaks two rules at once to fix which
    // message wins, and the hour is checked even for manual and hourly schedules. The targets with
    // a NUL pass an explicit length (9 + 1 + 2 = 12 for the USB one), since a plain literal would
    // be cut at the NUL and the case would test nothing. "/media//T7/./a/../b/" shows that the
    // target is cleaned before it is stored: "a/.." cancels out and leaves "/media/T7/b".
    const Case cases[] = {
        {"accepted usb", [](Job&) {}, "", "/media/T7-Shield/pelrin", 14},
        {"empty name", [](Job& j) { j.Name = ""; }, nameMsg},
        {"spaces only", [](Job& j) { j.Name = "   \t"; }, nameMsg},
        {"60 bytes", [](Job& j) { j.Name = std::string(60, 'n'); }, ""},
        {"61 bytes", [](Job& j) { j.Name = std::string(61, 'n'); }, nameMsg},
        {"name before shares", [](Job& j) { j.Name = ""; j.Shares.clear(); }, nameMsg},
        {"no shares", [](Job& j) { j.Shares.clear(); }, "pick at least one share to back up"},
        {"missing share", [](Job& j) { j.Shares = {"Photos", "Nope\"x"}; }, R"(share "Nope\"x" does not exist)"},
        {"share case", [](Job& j) { j.Shares = {"photos"}; }, ""},
        {"dash share", [](Job& j) { j.Shares = {"-rf"}; },
         R"(share "-rf" cannot be backed up: its name is not a plain folder name)"},
        {"empty schedule", [](Job& j) { j.Schedule = ""; }, R"(unknown schedule "")"},
        {"bad schedule", [](Job& j) { j.Schedule = "Daily"; }, R"(unknown schedule "Daily")"},
        {"hour 23", [](Job& j) { j.Hour = 23; }, ""},
        {"hour 24", [](Job& j) { j.Hour = 24; }, "hour must be 0 to 23"},
        {"hour -1 manual", [](Job& j) { j.Hour = -1; j.Schedule = "manual"; }, "hour must be 0 to 23"},
        {"hour 24 hourly", [](Job& j) { j.Hour = 24; j.Schedule = "hourly"; }, "hour must be 0 to 23"},
        {"usb keep kept", [](Job& j) { j.Keep = 3; }, "", "/media/T7-Shield/pelrin", 3},
        {"usb keep negative", [](Job& j) { j.Keep = -2; }, "", "/media/T7-Shield/pelrin", 14},
        {"usb cleaned", [](Job& j) { j.Target = "/media//T7/./a/../b/"; }, "", "/media/T7/b", 14},
        {"usb root itself", [](Job& j) { j.Target = "/media"; }, usbMsg},
        {"usb root slash", [](Job& j) { j.Target = "/media/"; }, usbMsg},
        {"usb climbs out", [](Job& j) { j.Target = "/media/../srv/x"; }, usbMsg},
        {"usb climbs out deeper", [](Job& j) { j.Target = "/media/T7/../../srv/pelrin/Photos"; }, usbMsg},
        {"usb prefix lookalike", [](Job& j) { j.Target = "/mediafake/x"; }, usbMsg},
        {"usb relative", [](Job& j) { j.Target = "media/T7"; }, usbMsg},
        {"usb on data disks", [](Job& j) { j.Target = "/media/nas/Photos"; },
         "that folder is on this NAS's own disks; a backup must go to another device"},
        {"usb NUL", [](Job& j) { j.Target = std::string("/media/T7\0/x", 12); }, nulMsg},
        {"cloud", [](Job& j) { j.Kind = "cloud"; j.Target = "b2crypt:pelrin-home"; }, "", "b2crypt:pelrin-home", 0},
        {"cloud no path", [](Job& j) { j.Kind = "cloud"; j.Target = "b2crypt:"; }, cloudMsg},
        {"cloud no remote", [](Job& j) { j.Kind = "cloud"; j.Target = "pelrin-home"; }, cloudMsg},
        {"cloud space", [](Job& j) { j.Kind = "cloud"; j.Target = "b2:a b"; }, cloudMsg},
        {"cloud on-the-fly", [](Job& j) { j.Kind = "cloud"; j.Target = ":local:/x"; }, cloudMsg},
        {"cloud option", [](Job& j) { j.Kind = "cloud"; j.Target = "-x:y"; }, dashMsg},
        {"cloud option long", [](Job& j) { j.Kind = "cloud"; j.Target = "--config:/tmp/x"; }, dashMsg},
        {"remote", [](Job& j) { j.Kind = "remote"; j.Target = "tomas@192.168.1.23:/backups/nas"; }, "",
         "tomas@192.168.1.23:/backups/nas", 0},
        {"remote underscore user", [](Job& j) { j.Kind = "remote"; j.Target = "_b.k-1@nas-2.lan:/"; }, ""},
        {"remote relative path", [](Job& j) { j.Kind = "remote"; j.Target = "tomas@host:backups"; }, remoteMsg},
        {"remote upper user", [](Job& j) { j.Kind = "remote"; j.Target = "Tomas@host:/b"; }, remoteMsg},
        {"remote dash user", [](Job& j) { j.Kind = "remote"; j.Target = "-l@host:/b"; }, remoteMsg},
        {"remote no user", [](Job& j) { j.Kind = "remote"; j.Target = "host:/b"; }, remoteMsg},
        {"remote semicolon", [](Job& j) { j.Kind = "remote"; j.Target = "u@h:/b;reboot"; }, remoteMsg},
        {"remote backtick", [](Job& j) { j.Kind = "remote"; j.Target = "u@h:/b`id`"; }, remoteMsg},
        {"remote dollar", [](Job& j) { j.Kind = "remote"; j.Target = "u@h:/$HOME"; }, remoteMsg},
        {"remote space", [](Job& j) { j.Kind = "remote"; j.Target = "u@h:/a b"; }, remoteMsg},
        {"remote newline", [](Job& j) { j.Kind = "remote"; j.Target = "u@h:/a\nb"; }, remoteMsg},
        {"remote dash host", [](Job& j) { j.Kind = "remote"; j.Target = "u@-oProxyCommand:/b"; },
         "the host of a remote target may not begin with \"-\""},
        {"remote NUL", [](Job& j) { j.Kind = "remote"; j.Target = std::string("u@h:/b\0x", 8); }, nulMsg},
        {"unknown kind", [](Job& j) { j.Kind = "ftp"; }, R"(unknown kind "ftp")"},
        {"empty kind", [](Job& j) { j.Kind = ""; }, R"(unknown kind "")"},
    };
    // The data volume lies below the USB root here, so containment is tested too.
    m_.reset();
    // With the data under /media/nas, the target "/media/nas/Photos" satisfies the USB root rule
    // and is refused only because it lies on the NAS's own disks.
    auto m = Manager::Open(runner_, statePath(), "/media/nas", "/media/nas");
    ASSERT_TRUE(m.has_value());
    for (const auto& c : cases) {
        // Built anew for each case, because Validate changes the job it is given. Keep is not set
        // here: the accepted USB case expects 14 to be filled in, while the cloud and remote cases
        // expect it to stay 0.
        Job j;
        j.Name = "  Nightly  ";
        j.Kind = kKindUSB;
        j.Shares = {"Photos"};
        j.Target = "/media/T7-Shield/pelrin/";
        j.Schedule = "daily";
        j.Hour = 2;
        c.edit(j);
        // Taken after the edit but before Validate, which trims the name in place: "  Nightly  "
        // becomes "Nightly".
        const std::string trimmed(base::trimSpace(j.Name));
        auto r = (*m)->Validate(j, exists);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
            EXPECT_EQ(j.Name, trimmed) << c.what;
            if (!c.wantTarget.empty()) {
                EXPECT_EQ(j.Target, c.wantTarget) << c.what;
            }
            if (c.wantKeep >= 0) {
                EXPECT_EQ(j.Keep, c.wantKeep) << c.what;
            }
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message(), c.wantErr) << c.what;
        }
    }
}

TEST_F(ManagerTest, ValidateNamesTheConfiguredUSBRoot) {
    // The doubled and trailing slashes are there on purpose: the error text must show the cleaned
    // root, "/mnt/USB".
    m_->USBRoot = "/mnt//USB/";
    Job j;
    j.Name = "x";
    j.Kind = kKindUSB;
    j.Shares = {"Photos"};
    j.Schedule = "manual";
    // The first target lies under the usual root, which no longer counts once another is
    // configured. The second is the root itself, and a target has to be below it.
    for (const char* target : {"/media/T7/pelrin", "/mnt/USB"}) {
        j.Target = target;
        auto r = m_->Validate(j, [](const std::string&) { return true; });
        ASSERT_FALSE(r.has_value()) << target;
        EXPECT_EQ(r.error().message(), "USB targets live under /mnt/USB/<drive>");
    }
    j.Target = "/mnt/USB/WD/pelrin";
    EXPECT_TRUE(m_->Validate(j, [](const std::string&) { return true; }).has_value());
}

// Containment goes by whole path components after cleaning: "/srv/pelrin2" shares a text prefix
// with "/srv/pelrin" but is outside it, and "/srv/pelrin/../x" is really "/srv/x". Relative paths
// on either side are taken from the working directory, so "a/.." stands for that directory itself.
// An empty directory contains nothing, although cleaning could have turned it into the working
// directory.
TEST(Within, ComparesCleanedAbsolutePaths) {
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string path, dir;
        bool want;
    } cases[] = {
        {"/srv/pelrin", "/srv/pelrin", true},      {"/srv/pelrin/x", "/srv/pelrin/", true},
        {"/srv/pelrin2", "/srv/pelrin", false},    {"/srv/pelrin/../x", "/srv/pelrin", false},
        {"/srv/x", "", false},                     {"a/b", cwd, true},
        {cwd + "/a", "a/..", true},                {"/", "/srv", false},
    };
    for (const auto& c : cases) EXPECT_EQ(within(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

// ---- scheduling ----

TEST(Due, FollowsTheScheduleInTheLocalZone) {
    ScopedTZ tz("EST5");  // UTC-5 without daylight saving: local dates differ from UTC ones
    // For daily and weekly jobs the expected answer is whether the latest slot at or before now is
    // later than last. With hour 2 and last on the 15th at 10:00, the latest slot at 01:59:59 on
    // the 16th is still the 15th at 02:00, so the job is not due; one second later it is. Weekly
    // slots fall on Sunday, here the 13th and the 20th, and a missed one stays due through
    // Saturday. Hourly means 60 minutes since last, whatever the clock shows: 10:30 to 11:00 is
    // too short.
    struct Case {
        const char* what;
        const char* schedule;
        int hour;
        bool enabled;
        const char* last;
        const char* now;
        bool want;
    } cases[] = {
        {"hourly before the hour", "hourly", 0, true, "2026-12-16T10:00:00-05:00", "2026-12-16T10:59:59-05:00", false},
        {"hourly after 60 min", "hourly", 0, true, "2026-12-16T10:00:00-05:00", "2026-12-16T11:00:00-05:00", true},
        {"hourly not on the clock hour", "hourly", 0, true, "2026-12-16T10:30:00-05:00", "2026-12-16T11:00:00-05:00", false},
        {"hourly disabled", "hourly", 0, false, "2026-12-16T08:00:00-05:00", "2026-12-16T11:00:00-05:00", false},
        {"hourly last in the future", "hourly", 0, true, "2026-12-16T12:00:00-05:00", "2026-12-16T11:00:00-05:00", false},
        {"daily created after the slot", "daily", 2, true, "2026-12-15T10:00:00-05:00", "2026-12-15T23:59:00-05:00", false},
        {"daily next day before 02:00 local", "daily", 2, true, "2026-12-15T10:00:00-05:00", "2026-12-16T01:59:59-05:00", false},
        {"daily at the slot", "daily", 2, true, "2026-12-15T10:00:00-05:00", "2026-12-16T02:00:00-05:00", true},
        {"daily agent was off", "daily", 2, true, "2026-12-15T10:00:00-05:00", "2026-12-16T09:00:00-05:00", true},
        {"daily ran (or failed) at the slot", "daily", 2, true, "2026-12-16T02:00:10-05:00", "2026-12-16T21:00:00-05:00", false},
        {"daily next slot", "daily", 2, true, "2026-12-16T02:00:10-05:00", "2026-12-17T02:00:00-05:00", true},
        {"daily disabled", "daily", 2, false, "2026-12-15T10:00:00-05:00", "2026-12-16T09:00:00-05:00", false},
        {"daily zero last", "daily", 0, true, "0001-01-01T00:00:00Z", "2026-12-16T00:00:00-05:00", true},
        {"weekly missed, Wednesday", "weekly", 3, true, "2026-12-12T10:00:00-05:00", "2026-12-16T12:00:00-05:00", true},
        {"weekly missed, Saturday", "weekly", 3, true, "2026-12-12T10:00:00-05:00", "2026-12-19T23:59:00-05:00", true},
        {"weekly ran on Sunday", "weekly", 3, true, "2026-12-13T03:00:05-05:00", "2026-12-16T12:00:00-05:00", false},
        {"weekly Sunday before the hour", "weekly", 3, true, "2026-12-13T03:00:05-05:00", "2026-12-20T02:59:59-05:00", false},
        {"weekly Sunday at the hour", "weekly", 3, true, "2026-12-13T03:00:05-05:00", "2026-12-20T03:00:00-05:00", true},
        {"manual", "manual", 0, true, "0001-01-01T00:00:00Z", "2026-12-16T12:00:00-05:00", false},
        {"unknown", "monthly", 0, true, "0001-01-01T00:00:00Z", "2026-12-16T12:00:00-05:00", false},
    };
    for (const auto& c : cases) {
        Job j;
        j.Schedule = c.schedule;
        j.Hour = c.hour;
        j.Enabled = c.enabled;
        // The row that ran at the slot depends on the zone: 21:00 on the 16th at UTC-5 is already
        // 02:00 UTC on the 17th, so slots reckoned in UTC would wrongly make it due.
        EXPECT_EQ(Due(j, at(c.last), at(c.now)), c.want) << c.what;
    }
}

TEST_F(ManagerTest, TickStartsDueIdleJobsOnceAndCountsFailuresAsRuns) {
    // Both jobs get 10:00 as their creation time, which stands in for the last run until there is
    // one.
    setNow(at("2026-12-16T10:00:00Z"));
    const Job hourly = job("hourly", "hourly");
    const Job manual = job("manual", "manual");
    runner_->reply.error = base::Error("rsync failed: exit status 23: gone");

    // 59 minutes after creation the hourly job is not yet due, and the manual one is not started
    // by a tick at all.
    setNow(at("2026-12-16T10:59:00Z"));
    m_->Tick();
    m_->Wait();
    EXPECT_EQ(runner_->callCount(), 0u);

    setNow(at("2026-12-16T11:00:00Z"));
    runner_->close();
    m_->Tick();
    // Makes sure the first run is held inside the runner before the second tick, so that tick
    // meets a job that is certainly busy.
    runner_->waitCalls(1);
    m_->Tick();  // busy: skipped
    EXPECT_TRUE(m_->List().jobs[0].Running);
    runner_->release();
    m_->Wait();
    EXPECT_EQ(runner_->calls, std::vector<std::string>{hourly.ID});

    // The failed run is the last run: no retry within the hour.
    setNow(at("2026-12-16T11:59:00Z"));
    m_->Tick();
    m_->Wait();
    EXPECT_EQ(runner_->callCount(), 1u);
    // Sixty minutes after the failed run started at 11:00, the job is due again. The error set at
    // the top still applies, so this run fails as well.
    setNow(at("2026-12-16T12:00:00Z"));
    m_->Tick();
    m_->Wait();
    EXPECT_EQ(runner_->calls, (std::vector<std::string>{hourly.ID, hourly.ID}));
    EXPECT_EQ(m_->List().recent[0].Status, kStatusFailed);
}

TEST_F(ManagerTest, LoopTicksUntilStopped) {
    // Created at 08:00 and looked at from 10:00, the job is due on the loop's first tick. Its run
    // then starts at 10:00 on a clock that stands still, so later ticks find no time elapsed.
    setNow(at("2026-12-16T08:00:00Z"));
    job("hourly", "hourly");
    setNow(at("2026-12-16T10:00:00Z"));
    // Set before the loop's thread starts, so the test does not have to wait for the normal
    // interval.
    m_->TickEvery = 1ms;
    {
        std::jthread loop([this](std::stop_token st) { m_->Loop(st); });
        runner_->waitCalls(1);
    }  // the jthread asks the loop to stop and joins it
    // Stopping the loop does not finish a run it has started; that is waited for separately.
    m_->Wait();
    EXPECT_EQ(runner_->callCount(), 1u);  // the next tick found the job not due
}

// ---- state file ----

TEST_F(ManagerTest, OpenMarksInterruptedRunsFailedAndReadsMembersWithoutCase) {
    // The member names are deliberately in mixed case. The second run is still marked as running,
    // as left behind by a process that ended in the middle of it.
    ASSERT_TRUE(base::writeStateFile(statePath(), R"({
      "JOBS": [{"ID": "j1", "Name": "Nightly", "Kind": "usb", "Shares": ["Photos"], "Target": "/media/T7/p",
                "Schedule": "daily", "Hour": 2, "Keep": 14, "Enabled": true, "Created": "2026-12-01T00:00:00Z"}],
      "Runs": [{"id": "r1", "JobID": "j1", "started": "2026-12-15T02:00:00Z", "finished": "2026-12-15T02:09:00Z",
                "status": "ok", "bytes": 10, "files": 2, "version": "2026-12-15T0200"},
               {"id": "r2", "jobId": "j1", "started": "2026-12-16T02:00:00Z", "status": "running", "bytes": 5}]
    })").has_value());
    // The fixture had opened its manager before this file was written, so it has to be opened
    // again to read it.
    open();
    auto list = m_->List();
    ASSERT_EQ(list.jobs.size(), 1u);
    EXPECT_EQ(list.jobs[0].job.Target, "/media/T7/p");
    EXPECT_FALSE(list.jobs[0].Running);
    ASSERT_TRUE(list.jobs[0].Last && list.jobs[0].LastOK);
    EXPECT_EQ(list.jobs[0].Last->ID, "r2");
    EXPECT_EQ(list.jobs[0].Last->Status, kStatusFailed);
    EXPECT_EQ(list.jobs[0].Last->Message, kInterruptedMessage);
    // The moment of interruption is unknown, so no finish time is made up, and the saved record
    // below has no "finished" member.
    EXPECT_TRUE(list.jobs[0].Last->Finished.isZero());
    EXPECT_EQ(list.jobs[0].LastOK->ID, "r1");
    // The repair reaches the file with the next save.
    EXPECT_EQ(stateFile()["Runs"][1]["status"], "running");
    // Any change that saves would do here; this one rewrites the whole file, which also turns
    // "Runs" and "JOBS" into their lower-case names.
    ASSERT_TRUE(m_->SetEnabled("j1", false).has_value());
    auto saved = stateFile();
    EXPECT_EQ(saved["runs"][1]["status"], "failed");
    EXPECT_EQ(saved["runs"][1]["message"], kInterruptedMessage);
    EXPECT_FALSE(saved["runs"][1].contains("finished"));
    EXPECT_EQ(saved["jobs"][0]["enabled"], false);
}

TEST_F(ManagerTest, OpenErrors) {
    struct Case {
        const char* content;
        bool wantBackupState;
    } cases[] = {
        {"{not json", true},
        {"", true},
        {R"({"jobs": "Photos"})", true},
        {R"({"runs": [{"bytes": "many"}]})", true},
        {"[]", true},
        {"null", false},  // an empty document
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(base::writeStateFile(statePath(), c.content).has_value());
        auto m = Manager::Open(runner_, statePath(), "/srv", "/srv");
        if (c.wantBackupState) {
            ASSERT_FALSE(m.has_value()) << c.content;
            EXPECT_TRUE(base::startsWith(m.error().message(), "backup state: ")) << m.error().message();
        } else {
            ASSERT_TRUE(m.has_value()) << c.content;
            EXPECT_TRUE((*m)->List().jobs.empty());
        }
    }
    // Other read errors come back as they are.
    auto m = Manager::Open(runner_, dir_.path(), "/srv", "/srv");
    // The path given is a directory, so reading it fails with EISDIR. That error keeps its number
    // and is not wrapped in the "backup state: " text used for bad content.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().errnum(), EISDIR);
}

TEST_F(ManagerTest, CreateStoresAValidatedEnabledJobWithItsOwnIdAndTime) {
    EXPECT_FALSE(std::filesystem::exists(statePath()));  // a missing file opens empty
    // The ID, creation time and disabled flag set here are all expected to be replaced by Create:
    // callers cannot choose them.
    Job j;
    j.ID = "mine";
    j.Name = " Offsite ";
    j.Kind = kKindCloud;
    j.Shares = {"Photos"};
    j.Target = "b2:bucket";
    j.Schedule = "weekly";
    j.Enabled = false;
    j.Created = at("2001-01-01T00:00:00Z");
    // A job that fails validation must not touch the disk, so the state file still does not exist
    // after this attempt.
    auto bad = j;
    bad.Shares = {"Nope"};
    EXPECT_FALSE(m_->Create(bad, [](const std::string& s) { return s == "Photos"; }).has_value());
    EXPECT_FALSE(std::filesystem::exists(statePath()));

    auto created = m_->Create(j, [](const std::string& s) { return s == "Photos"; });
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->ID.size(), 12u);
    EXPECT_EQ(created->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(created->Name, "Offsite");
    EXPECT_TRUE(created->Enabled);
    EXPECT_EQ(created->Created, at("2026-12-16T10:00:00Z"));
    EXPECT_EQ(created->Keep, 0);  // not defaulted for cloud jobs
    EXPECT_EQ(stateFile()["jobs"][0], base::Json(*created));
    // With no runs yet the member is still written, as an empty array and not as null.
    EXPECT_EQ(stateFile()["runs"], base::Json::array());
    struct stat st{};
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    // Only the owner may read or write the state file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Reopened, the job is still there.
    open();
    ASSERT_EQ(m_->List().jobs.size(), 1u);
    EXPECT_EQ(base::Json(m_->List().jobs[0].job), base::Json(*created));
}

TEST_F(ManagerTest, AFailedSaveIsReturnedAndTheJobStaysInMemory) {
    // The state folder turns out to be a file when the first save comes.
    ASSERT_TRUE(base::writeStateFile(dir_.path() + "/state", "x").has_value());
    // The manager was opened while the folder did not exist, so the obstacle is met only when
    // saving. The job is valid, which leaves the write as the one thing that can fail.
    Job j;
    j.Name = "x";
    j.Kind = kKindCloud;
    j.Shares = {"Photos"};
    j.Target = "b2:bucket";
    j.Schedule = "manual";
    auto created = m_->Create(j, [](const std::string&) { return true; });
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().errnum(), ENOTDIR);
    // Create reports the error but does not take the job back: an error from it does not mean that
    // the list is unchanged.
    EXPECT_EQ(m_->List().jobs.size(), 1u);
}

TEST_F(ManagerTest, KeepsTheLast200Runs) {
    Job j;
    j.ID = "j1";
    j.Name = "x";
    j.Kind = kKindCloud;
    j.Schedule = "manual";
    std::vector<backup::Run> runs;
    // Fills the history exactly to its limit, with IDs r000 to r199 in start order, so that one
    // more run must push one out.
    for (int i = 0; i < 200; ++i) {
        backup::Run r;
        r.ID = fmt::format("r{:03d}", i);
        r.JobID = "j1";
        r.Started = at("2026-01-01T00:00:00Z") + std::chrono::hours(i);
        r.Status = kStatusOK;
        runs.push_back(r);
    }
    ASSERT_TRUE(m_->Seed({j}, runs).has_value());
    EXPECT_EQ(stateFile()["runs"].size(), 200u);

    // This is run 201, so the oldest, r000, is dropped and the file begins with r001. The new run
    // is at the end, already updated to its final status.
    auto run = m_->RunNow("j1");
    ASSERT_TRUE(run.has_value());
    m_->Wait();
    auto saved = stateFile()["runs"];
    ASSERT_EQ(saved.size(), 200u);
    EXPECT_EQ(saved.front()["id"], "r001");
    EXPECT_EQ(saved.back()["id"], run->ID);
    EXPECT_EQ(saved.back()["status"], "ok");
}

// ---- runs ----

TEST_F(ManagerTest, RunNowRecordsTheRunAndItsOutcome) {
    const Job a = job("a");
    struct Case {
        std::optional<base::Error> error;
        const char* wantStatus;
        const char* wantMessage;
    } cases[] = {
        {std::nullopt, "ok", ""},
        {base::Error("rsync failed: exit status 23: no space"), "failed", "rsync failed: exit status 23: no space"},
    };
    // Does two jobs: before the increment it is the minute offset of the start time (10:00, then
    // 10:01), and after it the number of runs so far, which is also the length of the history the
    // runner receives.
    size_t n = 0;
    for (const auto& c : cases) {
        runner_->reply = Outcome{Result{1234, 5, "2026-12-16T1000"}, c.error};
        // Closed before RunNow, as otherwise the run could finish before the checks on its running
        // state.
        runner_->close();
        setNow(at("2026-12-16T10:00:00Z") + std::chrono::minutes(n));
        auto run = m_->RunNow(a.ID);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->Status, kStatusRunning);
        EXPECT_EQ(run->JobID, a.ID);
        EXPECT_EQ(run->ID.size(), 12u);
        EXPECT_EQ(run->Started, at("2026-12-16T10:00:00Z") + std::chrono::minutes(n));
        runner_->waitCalls(++n);

        // The history handed to the runner ends with this run.
        ASSERT_EQ(runner_->histories.back().size(), n);
        EXPECT_EQ(runner_->histories.back().back().ID, run->ID);
        // The record is saved when the run starts and not just when it ends. That is what lets a
        // later Open notice a run that was interrupted.
        EXPECT_EQ(stateFile()["runs"].back()["status"], "running");
        // While the run is held, both a second start and a deletion are refused, each with its own
        // message.
        auto busy = m_->RunNow(a.ID);
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().message(), "this job is already running");
        auto del = m_->Delete(a.ID);
        ASSERT_FALSE(del.has_value());
        EXPECT_EQ(del.error().message(), "wait for the current run to finish");
        ASSERT_TRUE(m_->List().jobs[0].Running);

        // The clock moves before the release, because the finish time is read once the runner
        // returns. The other way round, the run could still record the start time as its finish.
        setNow(at("2026-12-16T10:30:00Z"));
        runner_->release();
        m_->Wait();
        auto view = m_->List().jobs[0];
        EXPECT_FALSE(view.Running);
        ASSERT_TRUE(view.Last);
        EXPECT_EQ(view.Last->ID, run->ID);
        EXPECT_EQ(view.Last->Status, c.wantStatus);
        EXPECT_EQ(view.Last->Message, c.wantMessage);
        EXPECT_EQ(view.Last->Finished, at("2026-12-16T10:30:00Z"));
        EXPECT_EQ(view.Last->Bytes, 1234);  // kept even when the run failed
        EXPECT_EQ(view.Last->Files, 5);
        EXPECT_EQ(view.Last->Version, "2026-12-16T1000");
        // The in-memory record and the saved one must agree after the run, down to which members
        // are left out.
        EXPECT_EQ(stateFile()["runs"].back(), base::Json(*view.Last));
    }
    // LastOK is the ok run, Last the failed one; deleting keeps the runs.
    auto view = m_->List().jobs[0];
    EXPECT_EQ(view.LastOK->Status, kStatusOK);
    // Removes the job only. Its two runs stay in the history and still show up among the recent
    // ones.
    ASSERT_TRUE(m_->Delete(a.ID).has_value());
    auto list = m_->List();
    EXPECT_TRUE(list.jobs.empty());
    EXPECT_EQ(list.recent.size(), 2u);
}

TEST_F(ManagerTest, RunnerExceptionsEndTheRunAsFailed) {
    // Runs happen away from the caller's thread, where an escaping exception would end the whole
    // process. The manager has to turn it into a failed run carrying the exception's text.
    struct Throwing : Runner {
        Outcome Run(const Job&, const std::string&, const std::vector<backup::Run>&) override {
            throw std::runtime_error("disk gone");
        }
    };
    auto m = Manager::Open(std::make_shared<Throwing>(), statePath(), "/srv", "/srv");
    ASSERT_TRUE(m.has_value());
    Job j;
    j.ID = "j1";
    // Seed takes this job although it has no name, kind or shares, which Validate would refuse.
    ASSERT_TRUE((*m)->Seed({j}, {}).has_value());
    ASSERT_TRUE((*m)->RunNow("j1").has_value());
    (*m)->Wait();
    auto last = (*m)->List().jobs[0].Last;
    EXPECT_EQ(last->Status, kStatusFailed);
    EXPECT_EQ(last->Message, "disk gone");
    EXPECT_FALSE((*m)->List().jobs[0].Running);
}

TEST_F(ManagerTest, UnknownJobs) {
    auto del = m_->Delete("nope");
    auto en = m_->SetEnabled("nope", true);
    auto run = m_->RunNow("nope");
    ASSERT_FALSE(del.has_value() || en.has_value() || run.has_value());
    // Pointers avoid copying the errors into the list; the results they point into outlive the
    // loop.
    for (const auto* e : {&del.error(), &en.error(), &run.error()}) EXPECT_EQ(e->message(), "no such job");
}

TEST_F(ManagerTest, ListsNewestTwelveRunsAndEmptyLists) {
    auto empty = m_->List();
    EXPECT_TRUE(empty.jobs.empty());
    EXPECT_TRUE(empty.recent.empty());

    Job j;
    j.ID = "j1";
    std::vector<backup::Run> runs;
    // The start times are shuffled so that order in the list and order in time differ: r14 started
    // latest, but r10 is the last entry.
    for (int i : {5, 1, 14, 3, 9, 0, 12, 7, 2, 13, 11, 4, 8, 6, 10}) {
        backup::Run r;
        r.ID = fmt::format("r{}", i);
        r.JobID = "j1";
        r.Started = at("2026-01-01T00:00:00Z") + std::chrono::hours(i);
        // Just one run succeeds, and it sits in the middle of the list, so LastOK has to look back
        // past later failures.
        r.Status = i == 12 ? kStatusOK : kStatusFailed;
        runs.push_back(r);
    }
    ASSERT_TRUE(m_->Seed({j}, runs).has_value());
    auto list = m_->List();
    ASSERT_EQ(list.recent.size(), 12u);
    // Recent runs are sorted by start time, newest first, and cut at twelve: r14 down to r3,
    // leaving out r2, r1 and r0.
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(list.recent[k].ID, fmt::format("r{}", 14 - k));
    // Last and LastOK follow start order in the list, not start times.
    EXPECT_EQ(list.jobs[0].Last->ID, "r10");
    EXPECT_EQ(list.jobs[0].LastOK->ID, "r12");
}

TEST_F(ManagerTest, SeedFillsOnlyAnEmptyManager) {
    Job demo;
    demo.ID = "usb1";
    demo.Name = "Photos & Family to USB";
    backup::Run r;
    r.ID = "u1216";
    r.JobID = "usb1";
    ASSERT_TRUE(m_->Seed({demo}, {r}).has_value());
    EXPECT_EQ(stateFile()["jobs"][0]["id"], "usb1");
    EXPECT_EQ(stateFile()["runs"][0]["id"], "u1216");

    Job other;
    other.ID = "other";
    // The second call reports success yet changes nothing, so seeding again at a later start
    // cannot overwrite existing jobs.
    ASSERT_TRUE(m_->Seed({other}, {}).has_value());
    auto list = m_->List();
    ASSERT_EQ(list.jobs.size(), 1u);
    EXPECT_EQ(list.jobs[0].job.ID, "usb1");
    EXPECT_EQ(list.recent.size(), 1u);
}

TEST_F(ManagerTest, USBDrivesListsFoldersUnderTheRoot) {
    const std::string root = dir_.path() + "/usb";
    // Made in reverse alphabetical order, while the expected list is sorted by name.
    std::filesystem::create_directories(root + "/WD-Elements");
    std::filesystem::create_directories(root + "/T7-Shield");
    dir_.write("usb/notes.txt", "x");
    // Points at a real folder, yet is not listed: symbolic links are skipped, as is the plain file
    // above.
    std::filesystem::create_directory_symlink(root + "/T7-Shield", root + "/link");
    // The trailing slash must not lead to doubled slashes in the returned paths.
    m_->USBRoot = root + "/";
    EXPECT_EQ(m_->USBDrives(), (std::vector<std::string>{root + "/T7-Shield", root + "/WD-Elements"}));
    // A root that does not exist gives an empty list and not an error.
    m_->USBRoot = root + "/missing";
    EXPECT_TRUE(m_->USBDrives().empty());
}

}  // namespace
}  // namespace pelrin::backup
