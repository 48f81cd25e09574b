// The pre-flight check run against the simulated box and the demo release.

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/state_file.h"
#include "boards/board.h"
#include "checks/backup.h"
#include "checks/checks.h"
#include "hw/box.h"
#include "hw/linux.h"
#include "hw/sim.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "release/sim_release.h"
#include "support/temp_dir.h"

namespace pelrin::checks {
namespace {

using namespace std::chrono_literals;

// Runs the pre-flight check against simulated and file-backed probes and compares the report it
// returns. The Run tests share a fixture: SetUp writes a signed demo release to a temporary
// folder, env() ties a probe, the board profiles and that release together, and find() picks one
// result out of the report by its id. A test then changes one input, such as the manifest, a
// profile, a backup record or a temperature, and looks at the status, summary, fix and open counts
// that follow. Results can depend on one another: without a matching profile the board revision
// and U-Boot checks fail too.
TEST(HumanBytes, Table) {
    const std::pair<int64_t, const char*> cases[] = {
        {-5, "-5 B"},           {0, "0 B"},
        {999, "999 B"},         {1000, "1.0 kB"},
        {999999, "1000.0 kB"},  {1000000, "1.0 MB"},
        {200000000, "200.0 MB"}, {943718400, "943.7 MB"},
        {2147483648, "2.1 GB"}, {3840000000000, "3.8 TB"},
        {INT64_MAX, "9.2 EB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(HumanBytes(n), text) << n;
}

TEST(Ev, EvidenceAndError) {
    // Evidence and error are joined by a newline only when both are present; a lone error still
    // gets its "error: " prefix.
    EXPECT_EQ(ev(hw::Reading{.Evidence = "raw"}), "raw");
    EXPECT_EQ(ev(hw::Reading{.Err = "gone"}), "error: gone");
    EXPECT_EQ(ev(hw::Reading{.Evidence = "raw", .Err = "gone"}), "raw\nerror: gone");
}

// The simulated box with chosen temperatures and UPS.
class TunedSim : public hw::Sim {
public:
    using hw::Sim::Sim;
    // Both defaults lie below the limits, so a test that leaves them alone gets no temperature
    // warning.
    std::map<std::string, double> temps = {{"cpu", 52}, {"sda", 36}};
    std::string ups;
    std::map<std::string, double> Temperatures() override { return temps; }
    hw::Reading UPS() override {
        // An empty name keeps the simulation's own answer, which is that no UPS was found.
        if (ups.empty()) return hw::Sim::UPS();
        return {ups, "upsc -l", ups, ""};
    }
};

class RunTest : public ::testing::Test {
protected:
    // Each test gets a fresh release, so one that rewrites the manifest or a file cannot disturb
    // another. A failure here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(release::makeSimRelease(releaseDir)); }

    Report run(const std::string& scenario = "", const BackupRecord* backup = nullptr) {
        // The probe lives only for this call. The report is returned by value and outlives it.
        hw::Sim sim(scenario);
        sim.ReadDelay = 0ns;
        return checks::Run(env(sim, backup));
    }
    // Env keeps the addresses of the probe and the backup record, so both must outlive the run.
    // The paths are taken from the fixture at the time of the call, so a test that changes
    // releaseDir must do so first.
    Env env(hw::Probe& p, const BackupRecord* backup = nullptr) {
        return Env{.Probe = &p,
                   .Boards = boards::SimBoards(),
                   .Sim = true,
                   .DataPath = dataPath,
                   .ReleaseDir = releaseDir,
                   .Backup = backup};
    }
    // The reference points into the given report. With a temporary report it is valid only until
    // the end of the full expression; a caller that needs the result longer must copy it.
    static const Result& find(const Report& r, const std::string& id) {
        for (const auto& x : r.Results)
            if (x.ID == id) return x;
        // This marks the test as failed but does not stop it, so an empty static result is
        // returned to keep the caller's reference valid.
        ADD_FAILURE() << "no result " << id;
        static const Result none;
        return none;
    }
    // Replaces the manifest and signs exactly the bytes written, so that the signature still holds
    // after a change. The listed files are left as they are.
    void writeRelease(const std::string& manifestJSON) {
        ASSERT_TRUE(base::writeStateFile(base::joinPath(releaseDir, "manifest.json"), manifestJSON));
        auto sig = release::signEd25519(release::DevKey(), manifestJSON);
        ASSERT_TRUE(sig);
        ASSERT_TRUE(base::writeStateFile(base::joinPath(releaseDir, "manifest.json.sig"),
                                         release::encodeBase64(*sig) + "\n"));
    }
    // The demo manifest with one change applied.
    std::string demoManifestWith(const std::function<void(base::Json&)>& change) {
        // This starts from the manifest now on disk, so changes made by several calls in one test
        // add up. Nothing is written here; the result has to go through writeRelease.
        auto raw = base::readFile(base::joinPath(releaseDir, "manifest.json"));
        EXPECT_TRUE(raw);
        base::Json j = base::Json::parse(*raw);
        change(j);
        return base::dumpJSON(j, 2);
    }

    // tmp must stay the first member: the two paths below are initialized from it, in the order of
    // declaration.
    test::TempDir tmp;
    std::string dataPath = base::joinPath(tmp.path(), "data");
    std::string releaseDir = base::joinPath(tmp.path(), "release");
};

TEST_F(RunTest, HealthyBoxWithTheDemoRelease) {
    Report r = run();
    struct Want {
        const char* id;
        const char* title;
        const char* kind;
        const char* status;
        const char* source;
        std::string summary;
    };
    // The key id is computed from the public key and not written out, so the expected summary
    // follows the development key.
    const std::string keyID = release::KeyID(*release::decodeBase64(release::DevKeyPublic()));
    const Want want[] = {
        {"model", "Model", "blocker", "pass", "/proc/device-tree/model", "WD My Cloud EX2 Ultra"},
        {"board", "Board revision", "blocker", "pass", "/proc/device-tree/compatible", "wd,mcex2u"},
        {"ram", "Memory", "blocker", "pass", "/proc/meminfo", "1.0 GB"},
        {"uboot", "U-Boot version", "blocker", "pass", "fw_printenv ver", "U-Boot 2013.01-SIM (Sim Build)"},
        {"uboot-env", "U-Boot environment", "blocker", "pass", "fw_printenv", "bootcmd present, 6 variables"},
        {"flash-backup", "Boot flash backup", "blocker", "pending", "mtd read ×2 + file read-back",
         "Not backed up yet"},
        {"smart", "Disk health (SMART)", "blocker", "pass", "smartctl -H -A", "2 disks healthy, 0 reallocated, 0 pending"},
        {"raid", "RAID state", "blocker", "pass", "/proc/mdstat", "2 arrays clean"},
        {"free-space", "Free space", "blocker", "pass", "statfs", "1.4 TB free of 3.8 TB (need 4.3 GB)"},
        {"signature", "Image signature", "blocker", "pass", "manifest.json.sig (ed25519)",
         "Pelrin OS " PELRIN_VERSION ", key " + keyID},
        {"sha256", "Image checksums", "blocker", "pass", "SHA-256 of each file", "4 files match"},
        {"ups", "Power protection", "warning", "warn", "upsc -l", "No UPS detected"},
        {"temperature", "Temperature", "warning", "pass", "/sys/class/hwmon", "Within limits"},
    };
    // This must be fatal: with fewer results the loop below would index past the end.
    ASSERT_EQ(r.Results.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const Result& x = r.Results[i];
        EXPECT_EQ(x.ID, want[i].id);
        EXPECT_EQ(x.Title, want[i].title) << x.ID;
        EXPECT_EQ(x.Kind, want[i].kind) << x.ID;
        EXPECT_EQ(x.Status, want[i].status) << x.ID;
        EXPECT_EQ(x.Source, want[i].source) << x.ID;
        EXPECT_EQ(x.Summary, want[i].summary) << x.ID;
    }
    // The pending flash backup is the one open blocker, and the missing UPS the one open warning.
    EXPECT_EQ(r.BlockersOpen, 1);
    EXPECT_EQ(r.WarningsOpen, 1);
    // The hardware counts as ready although the backup is still pending.
    EXPECT_TRUE(r.HardwareReady);
    ASSERT_TRUE(r.Board);
    EXPECT_EQ(r.Board->ID, "ex2-ultra");
    EXPECT_EQ(r.ReleaseVer, PELRIN_VERSION);
    EXPECT_EQ(r.ReleaseFiles.size(), 4u);
    // The manifest's 4096 are units of 1048576 bytes: 4294967296 bytes in total, which the decimal
    // units of HumanBytes show as "4.3 GB".
    EXPECT_EQ(r.MinFreeBytes, int64_t{4096} * 1048576);

    const Result& flash = find(r, "flash-backup");
    EXPECT_EQ(flash.Action, "backup");
    EXPECT_EQ(flash.Evidence, "No backup in this session.");
    EXPECT_EQ(find(r, "ups").Fix,
              "A power cut while the boot environment is written can stop the box from booting. A UPS removes that "
              "risk.");
    EXPECT_EQ(find(r, "ups").Evidence, "error: no UPS detected");
    EXPECT_TRUE(find(r, "model").Fix.empty());
    EXPECT_EQ(find(r, "sha256").Evidence.substr(0, 11), "OK  zImage\n");
    EXPECT_NE(find(r, "signature").Evidence.find("ed25519 signature valid\nkey id " + keyID), std::string::npos);
    // The disks' reports are joined in one evidence text, with a blank line between them.
    EXPECT_NE(find(r, "smart").Evidence.find("\n\nsmartctl -H -A /dev/sdb"), std::string::npos);
}

TEST_F(RunTest, Scenarios) {
    struct Case {
        const char* scenario;
        const char* id;
        std::string summary;
        std::string fix;
    };
    const Case cases[] = {
        {"degraded-raid", "raid", "Not clean: md1 [U_] recovery",
         "Wait for the rebuild to finish and both members to show [UU]."},
        {"bad-disk", "smart", "/dev/sdb: 112 reallocated, 8 pending sectors",
         "Replace or resilver the failing disk on the stock firmware before installing."},
        {"unknown-uboot", "uboot", "Untested U-Boot: U-Boot 2019.10 (Mar 02 2021 - 11:20:31)",
         "Tested builds: U-Boot 2013.01-SIM"},
        {"low-space", "free-space", "200.0 MB free, need 4.3 GB", "Free some space on the data volume."},
        {"wrong-model", "model", "\"WD My Cloud EX4100\" is not a supported model",
         "Pelrin OS only installs on boards in its allowlist."},
    };
    for (const Case& c : cases) {
        Report r = run(c.scenario);
        const Result& x = find(r, c.id);
        EXPECT_EQ(x.Status, "fail") << c.scenario;
        EXPECT_EQ(x.Summary, c.summary) << c.scenario;
        EXPECT_EQ(x.Fix, c.fix) << c.scenario;
        // Only the scenario's own check (and, for the wrong model, the ones
        // that need a profile) fails beside the pending backup.
        const int expected = std::string(c.scenario) == "wrong-model" ? 4 : 2;
        // The four for the wrong model are the model, the board revision, U-Boot and the pending
        // backup. Memory and signature still pass without a profile.
        EXPECT_EQ(r.BlockersOpen, expected) << c.scenario;
    }
}

TEST_F(RunTest, WrongModelHasNoProfile) {
    Report r = run("wrong-model");
    EXPECT_FALSE(r.Board);
    EXPECT_FALSE(r.HardwareReady);
    EXPECT_EQ(find(r, "board").Summary, "No matching board profile");
    EXPECT_EQ(find(r, "board").Status, "fail");
    EXPECT_EQ(find(r, "uboot").Summary, "No matching board profile");
    // With no profile to name a minimum, memory is still compared with 900 MiB and not skipped.
    EXPECT_EQ(find(r, "ram").Status, "pass") << "1.0 GB against 900 MiB";
    EXPECT_EQ(find(r, "signature").Status, "pass") << "no board list to compare";
    base::Json j = r;
    // The key is left out when no board matched, so a reader must test for it and not expect null.
    EXPECT_FALSE(j.contains("board"));
}

TEST_F(RunTest, HardwareProfileAndNoTrustedKey) {
    // The expected evidence below holds only for a build with no release key, so other builds skip
    // the test.
    if (!release::ReleaseKey().empty()) GTEST_SKIP() << "this build trusts a release key";
    hw::Sim sim("");
    Env e = env(sim);
    // The probe is still the simulated box. Only the profiles and the Sim flag change, and its
    // model text matches the hardware profile as well.
    e.Boards = boards::HardwareBoards();
    e.Sim = false;
    Report r = checks::Run(e);
    ASSERT_TRUE(r.Board);
    EXPECT_EQ(r.Board->DisplayName, "EX2 Ultra (Armada 385, 2-bay)");
    EXPECT_FALSE(r.HardwareReady);
    EXPECT_EQ(find(r, "board").Status, "pass");
    const Result& u = find(r, "uboot");
    EXPECT_EQ(u.Status, "fail");
    EXPECT_EQ(u.Fix,
              "No U-Boot build is validated for this board yet. Install stays locked until one is tested on real "
              "hardware.");
    const Result& s = find(r, "signature");
    EXPECT_EQ(s.Status, "fail");
    // This is the same demo release that passes elsewhere. With Sim off, its development key is no
    // longer accepted.
    EXPECT_EQ(s.Summary, "Signature not valid");
    EXPECT_EQ(s.Evidence, "no trusted release key compiled into this build");
}

TEST_F(RunTest, BoardRevisionOutsideTheProfile) {
    hw::Sim sim("");
    Env e = env(sim);
    // The simulated box reports "wd,mcex2u", which is now missing from the profile. The model
    // still matches, so the profile is found and its name appears in the summary.
    e.Boards[0].Compatible = {"marvell,armada385-db-rp"};
    Report r = checks::Run(e);
    const Result& b = find(r, "board");
    EXPECT_EQ(b.Status, "fail");
    EXPECT_EQ(b.Summary, "Board \"wd,mcex2u\" is not in the EX2 Ultra (simulated) profile");
    EXPECT_EQ(b.Fix, "This hardware revision has not been tested. Do not install.");
}

TEST_F(RunTest, BackupRecordDecidesTheFlashCheckAndAddsToTheNeed) {
    hw::Sim sim("");
    sim.ReadDelay = 0ns;
    BackupRecord good = BackupFlash(sim, base::joinPath(tmp.path(), "backups/flash-1"));
    ASSERT_TRUE(good.OK);
    Report r = run("", &good);
    const Result& f = find(r, "flash-backup");
    EXPECT_EQ(f.Status, "pass");
    EXPECT_EQ(f.Summary, "8 partitions, 1.2 MB, read back twice");
    EXPECT_EQ(f.Evidence, good.Evidence());
    EXPECT_TRUE(f.Action.empty());
    // The images need room as well: 4294967296 + 1245184 = 4296212480 bytes.
    EXPECT_EQ(r.MinFreeBytes, int64_t{4096} * 1048576 + good.TotalBytes());
    // The backup was the only open blocker of a healthy box, so a good record brings the count to
    // zero.
    EXPECT_EQ(r.BlockersOpen, 0);

    // The copy keeps its part sizes, so TotalBytes() is unchanged. It is the OK flag that keeps
    // them out of the space needed.
    BackupRecord bad = good;
    bad.OK = false;
    bad.Parts[2].OK = false;
    bad.Parts[2].Err = "two reads differ: flash is unstable, do not continue";
    r = run("", &bad);
    const Result& b = find(r, "flash-backup");
    EXPECT_EQ(b.Status, "fail");
    EXPECT_EQ(b.Summary, "Backup failed");
    EXPECT_EQ(b.Action, "backup");
    EXPECT_EQ(b.Evidence, bad.Evidence());
    EXPECT_EQ(r.MinFreeBytes, int64_t{4096} * 1048576) << "a failed backup adds nothing";
}

TEST_F(RunTest, MissingRelease) {
    // The release that SetUp made stays where it is; the check is pointed at a folder that does
    // not exist.
    releaseDir = base::joinPath(tmp.path(), "nowhere");
    Report r = run();
    for (const char* id : {"signature", "sha256"}) {
        const Result& x = find(r, id);
        EXPECT_EQ(x.Status, "fail") << id;
        EXPECT_EQ(x.Summary, "No release found") << id;
        EXPECT_NE(x.Evidence.find("no such file"), std::string::npos) << x.Evidence;
    }
    EXPECT_EQ(find(r, "signature").Fix,
              "Copy a Pelrin OS release (manifest.json, manifest.json.sig and its files) to " + releaseDir);
    // Both checks fail for the same reason, but the advice is given once, on the signature.
    EXPECT_TRUE(find(r, "sha256").Fix.empty());
    // Without a manifest the need falls back to 2 GiB, 2147483648 bytes, shown as 2.1 GB.
    EXPECT_EQ(r.MinFreeBytes, 2147483648);
    EXPECT_EQ(find(r, "free-space").Summary, "1.4 TB free of 3.8 TB (need 2.1 GB)");
    base::Json j = r;
    // An empty version and an empty file list are left out of the JSON, not written as empty
    // values.
    EXPECT_FALSE(j.contains("releaseVersion"));
    EXPECT_FALSE(j.contains("releaseFiles"));
}

TEST_F(RunTest, ReleaseBuiltForAnotherBoard) {
    writeRelease(demoManifestWith([](base::Json& j) { j["boards"] = base::Json::array({"ex4100"}); }));
    Report r = run();
    const Result& s = find(r, "signature");
    EXPECT_EQ(s.Status, "fail");
    EXPECT_EQ(s.Summary, "Signed, but not built for ex2-ultra");
    // The signature itself is valid, and the evidence says so before it lists the boards. The
    // check still fails, because a genuine release for other hardware must not pass.
    EXPECT_TRUE(s.Evidence.starts_with("ed25519 signature valid\n")) << s.Evidence;
    EXPECT_TRUE(s.Evidence.ends_with("\nrelease boards: ex4100")) << s.Evidence;

    // The board list is compared without regard to case.
    writeRelease(demoManifestWith([](base::Json& j) { j["boards"] = base::Json::array({"x", "EX2-Ultra"}); }));
    EXPECT_EQ(find(run(), "signature").Status, "pass");
}

TEST_F(RunTest, FreeSpaceNeedComesFromTheManifest) {
    writeRelease(demoManifestWith([](base::Json& j) { j.erase("minFreeMB"); }));
    Report r = run();
    EXPECT_EQ(r.MinFreeBytes, 2147483648);
    EXPECT_EQ(find(r, "free-space").Summary, "1.4 TB free of 3.8 TB (need 2.1 GB)");

    // Zero is treated like a missing value and gives the 2 GiB default, not a need of nothing.
    writeRelease(demoManifestWith([](base::Json& j) { j["minFreeMB"] = 0; }));
    EXPECT_EQ(run().MinFreeBytes, 2147483648);

    // A need beyond any volume fails instead of wrapping around.
    writeRelease(demoManifestWith([](base::Json& j) { j["minFreeMB"] = INT64_MAX; }));
    r = run();
    // INT64_MAX × 1048576 does not fit in 64 bits, so the need is held at INT64_MAX.
    EXPECT_EQ(r.MinFreeBytes, INT64_MAX);
    EXPECT_EQ(find(r, "free-space").Status, "fail");
}

TEST_F(RunTest, ChecksumMismatchAndEmptyFileList) {
    // The manifest and its signature stay untouched; only the content of one listed file changes.
    ASSERT_TRUE(base::writeStateFile(base::joinPath(releaseDir, "initrd.img"), "tampered"));
    Report r = run();
    const Result& h = find(r, "sha256");
    EXPECT_EQ(h.Status, "fail");
    EXPECT_EQ(h.Summary, "Checksum mismatch");
    EXPECT_EQ(h.Fix, "Download the release again. Never install a release with a mismatched file.");
    EXPECT_NE(h.Evidence.find("\nBAD initrd.img\n    expected "), std::string::npos) << h.Evidence;
    EXPECT_NE(h.Evidence.find("\n    actual   " + release::sha256Hex("tampered")), std::string::npos);
    EXPECT_EQ(find(r, "signature").Status, "pass") << "the signature covers the manifest only";

    writeRelease(demoManifestWith([](base::Json& j) { j["files"] = base::Json::array(); }));
    r = run();
    EXPECT_EQ(find(r, "sha256").Status, "fail");
    // An empty list has no mismatch to find, but it must fail all the same, or a release with no
    // files would pass.
    EXPECT_EQ(find(r, "sha256").Evidence, "manifest lists no files");
}

TEST_F(RunTest, TemperatureLimitsAndWarningCounts) {
    TunedSim sim("");
    // The limits count as reached when met exactly: 75.0 is hot for the CPU, while 49.9 is still
    // below the disk limit of 50.
    sim.temps = {{"cpu", 75.0}, {"sda", 49.9}};
    Report r = checks::Run(env(sim));
    const Result& t = find(r, "temperature");
    EXPECT_EQ(t.Status, "warn");
    EXPECT_EQ(t.Summary, "Running hot: cpu 75°C");
    // The evidence keeps one decimal, while the summary rounds to whole degrees.
    EXPECT_EQ(t.Evidence, "cpu 75.0°C\nsda 49.9°C");
    // The second warning is the missing UPS.
    EXPECT_EQ(r.WarningsOpen, 2);

    sim.temps = {{"armada_thermal", 80.4}, {"sdb", 50.0}, {"cpu", 74.9}};
    // 80.4 is shown as 80 and a disk at exactly 50.0 is listed, but the CPU at 74.9 is not. The
    // names follow the sorted order of the map.
    EXPECT_EQ(find(checks::Run(env(sim)), "temperature").Summary, "Running hot: armada_thermal 80°C, sdb 50°C");

    // A passing warning does not count; a pending blocker does.
    sim.temps = {{"cpu", 52}};
    sim.ups = "eaton";
    r = checks::Run(env(sim));
    EXPECT_EQ(find(r, "ups").Status, "pass");
    EXPECT_EQ(find(r, "ups").Summary, "UPS eaton");
    EXPECT_EQ(r.WarningsOpen, 0);
    EXPECT_EQ(r.BlockersOpen, 1);
}

// The real probe over a two-bay box's kernel files and tools.
TEST_F(RunTest, ATwoBayBoxReadTruly) {
    struct Case {
        const char* name;
        bool smartctl;
        std::string smart, fix;
    };
    const Case cases[] = {
        // The USB drive's health is unknown: a problem, but no failure.
        {"USB drive behind an unknown bridge", true,
         "/dev/sdc: smartctl: SMART unavailable: /dev/sdc: Unable to detect device type (exit status 1)",
         "Unplug a USB drive whose health cannot be read, or check the disk on the stock firmware, before "
         "installing."},
        {"no smartctl installed", false,
         "/dev/sda: SMART unavailable (smartctl not installed); /dev/sdb: SMART unavailable (smartctl not "
         "installed); /dev/sdc: SMART unavailable (smartctl not installed)",
         "Unplug a USB drive whose health cannot be read, or check the disk on the stock firmware, before "
         "installing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hw::testing::Tree t;
        hw::testing::PathGuard path(t.bin());
        hw::testing::twoBayBox(t);
        if (!c.smartctl) ::unlink((t.bin() + "/smartctl").c_str());
        hw::Linux probe(t.root());
        Report r = checks::Run(env(probe));
        const Result& smart = find(r, "smart");
        // Unknown health blocks the install just as bad health does, but the wording must differ:
        // the summary may not say FAILED for a disk that could not be read.
        EXPECT_EQ(smart.Status, "fail");
        EXPECT_EQ(smart.Summary, c.smart);
        EXPECT_EQ(smart.Fix, c.fix);
        EXPECT_EQ(smart.Summary.find("FAILED"), std::string::npos);
        EXPECT_EQ(find(r, "raid").Summary, "2 arrays clean");
        // The hotter disk is not hidden behind the cooler one's sensor.
        const Result& temp = find(r, "temperature");
        EXPECT_EQ(temp.Status, "warn");
        // The sensor's name includes its disk, so two drives with the same kind of sensor keep
        // separate readings.
        EXPECT_EQ(temp.Summary, "Running hot: drivetemp-sdb/temp1 58°C");
    }

    // A disk that reports itself failing still reads as failing, and its
    // fix wins over the unread USB drive's.
    hw::testing::Tree t;
    // The guards made in the loop are gone by now, so this box needs its own.
    hw::testing::PathGuard path(t.bin());
    hw::testing::twoBayBox(t);
    // Replaces the tool's answers for each disk. The last number is the exit status, which shows
    // up in the summary for /dev/sdc.
    hw::testing::smartctlStandIn(
        t, {{"/dev/sda", "healthy.json", 0}, {"/dev/sdb", "failing.json", 24}, {"/dev/sdc", "unknown-type.json", 1}});
    hw::Linux probe(t.root());
    // The result is copied because the report is a temporary that ends with this statement; a
    // reference would dangle.
    const Result smart = find(checks::Run(env(probe)), "smart");
    EXPECT_EQ(smart.Summary, "/dev/sdb: overall health FAILED; /dev/sdc: smartctl: SMART unavailable: /dev/sdc: Unable "
                             "to detect device type (exit status 1)");
    EXPECT_EQ(smart.Fix, "Replace or resilver the failing disk on the stock firmware before installing.");
}

// A box whose every reading fails.
class BlindSim : public hw::Sim {
public:
    using hw::Sim::Sim;
    hw::Reading Model() override { return {"", "/proc/device-tree/model", "", "no model source readable"}; }
    hw::Reading BoardRevision() override { return {"", "/proc/device-tree/compatible", "", "board revision not readable"}; }
    // A value comes along with the error on purpose: the report must show 0 B and not 5 B, since
    // the number of a failed reading does not count.
    std::pair<int64_t, hw::Reading> MemoryBytes() override { return {5, {"", "/proc/meminfo", "", "unreadable"}}; }
    hw::Reading UBootVersion() override { return {"", "fw_printenv / mtd", "", "U-Boot version not found"}; }
    // The evidence contains a bootcmd, but the error still makes the check fail. Both are shown.
    hw::Reading UBootEnv() override { return {"", "fw_printenv", "bootcmd=x", "exit status 1"}; }
    // Here there is no error to report, just an empty list, which must not pass as "no unhealthy
    // disks".
    std::vector<hw::DiskHealth> Disks() override { return {}; }
    std::pair<std::vector<hw::RAIDArray>, hw::Reading> RAID() override {
        return {{}, {"", "/proc/mdstat", "", "no such file"}};
    }
    std::pair<hw::Volume, hw::Reading> Volume(const std::string& p) override {
        return {hw::Volume{.Mount = p}, {"", "statfs(" + p + ")", "", "no such file"}};
    }
};

TEST_F(RunTest, FailedReadings) {
    BlindSim sim("");
    Report r = checks::Run(env(sim));
    const std::pair<const char*, std::string> want[] = {
        {"model", "Could not read the model"},
        {"board", "Could not read the board revision"},
        {"ram", "0 B, need 943.7 MB"},
        {"uboot", "Could not read the U-Boot version"},
        {"uboot-env", "Boot environment not readable"},
        {"smart", "No disks found"},
        {"raid", "Could not read RAID state"},
        {"free-space", "Could not read " + dataPath},
    };
    for (const auto& [id, summary] : want) {
        EXPECT_EQ(find(r, id).Status, "fail") << id;
        EXPECT_EQ(find(r, id).Summary, summary) << id;
    }
    EXPECT_EQ(find(r, "model").Fix, "Run pre-flight from the stock firmware over SSH, or from the Pelrin recovery USB.");
    EXPECT_EQ(find(r, "model").Evidence, "error: no model source readable");
    EXPECT_EQ(find(r, "uboot-env").Evidence, "bootcmd=x\nerror: exit status 1");
    // The source comes from the reading and so names the path that was tried, where the healthy
    // simulation says just "statfs".
    EXPECT_EQ(find(r, "free-space").Source, "statfs(" + dataPath + ")");
    // The eight failures listed above and the pending backup. Signature and checksums still pass,
    // because the release can be read.
    EXPECT_EQ(r.BlockersOpen, 9);
}

TEST_F(RunTest, ReportJSON) {
    Report r = run();
    base::Json j = r;
    std::vector<std::string> keys;
    // The keys are collected by iteration so that their order is compared too, not just their
    // presence.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "board", "results", "blockersOpen", "warningsOpen",
                                              "releaseVersion", "releaseFiles", "minFreeBytes", "hardwareReady"}));
    EXPECT_EQ(j["board"]["id"], "ex2-ultra");
    EXPECT_EQ(j["releaseFiles"][0]["name"], "zImage");
    // Index 5 is the flash backup in the fixed order of the results, the one with an action in
    // this report.
    const base::Json& flash = j["results"][5];
    EXPECT_EQ(flash["action"], "backup");
    EXPECT_FALSE(flash.contains("fix"));
    const base::Json& model = j["results"][0];
    EXPECT_FALSE(model.contains("fix"));
    EXPECT_FALSE(model.contains("action"));
    std::vector<std::string> resultKeys;
    // "fix" is absent because it is empty, while "action" is present and comes last.
    for (auto it = flash.begin(); it != flash.end(); ++it) resultKeys.push_back(it.key());
    EXPECT_EQ(resultKeys, (std::vector<std::string>{"id", "title", "kind", "status", "summary", "source", "evidence",
                                                    "action"}));
}

}  // namespace
}  // namespace pelrin::checks
