/*
 * Checks how an install is planned, rehearsed, applied and verified, mostly by comparing exact
 * texts. A board, a release report and a partition table go into PlanSteps, which returns the
 * steps in a fixed order or an error. The writers then take one step at a time, choose the work by
 * its ID and return evidence or an error. HardwareWriter is driven through a fake probe and must
 * refuse to apply anything, while SimWriter runs the whole path with canned results. Because the
 * texts are matched exactly, rewording a message in the planner or a writer means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include "boards/board.h"
#include "hw/sim.h"
#include "install/writer.h"
#include "support/fake_probe.h"

namespace pelrin::install {
namespace {

// Returned by value, so a test can change its own copy without affecting the others.
boards::Board simBoard() { return boards::SimBoards().front(); }

std::vector<hw::MTDPartition> simFlash() { return hw::Sim("").MTDPartitions().first; }

// The version ends up in the rootfs target folder, so changing the default breaks the expected
// "system-0.1.0-dev" paths below.
checks::Report reportWith(std::vector<release::File> files, std::string version = "0.1.0-dev") {
    checks::Report r;
    r.ReleaseVer = std::move(version);
    r.ReleaseFiles = std::move(files);
    return r;
}

// The demo release's boot files and root file system.
std::vector<release::File> demoFiles() {
    // The kernel, dtb and initrd sizes add up to 4194304 + 24576 + 524288 = 4743168, the figure
    // expected in the kernel step's detail. The rootfs is left out of that sum because it goes to
    // the data volume, not to flash.
    return {{"zImage", "kernel", 4194304, ""},
            {"armada-385.dtb", "dtb", 24576, ""},
            {"initrd.img", "initrd", 524288, ""},
            {"rootfs.tar.zst", "rootfs", 8388608, ""}};
}

TEST(PlanSteps, SimulatedFlashAndDemoRelease) {
    const auto b = simBoard();
    auto plan = PlanSteps(&b, reportWith(demoFiles()), simFlash(), "/srv/pelrin");
    ASSERT_TRUE(plan) << plan.error().message();
    // Must be an ASSERT: the lines below index the steps directly and would read past the end of a
    // shorter plan.
    ASSERT_EQ(plan->size(), 3u);
    const auto& s = *plan;
    EXPECT_EQ(s[0].ID, "rootfs");
    EXPECT_EQ(s[0].Title, "Unpack system to data volume");
    EXPECT_EQ(s[0].Target, "/srv/pelrin/.pelrin/system-0.1.0-dev");
    EXPECT_EQ(s[0].Detail, "New directory only. Existing shares are not touched.");
    EXPECT_EQ(s[1].ID, "kernel");
    EXPECT_EQ(s[1].Title, "Write boot files to spare flash");
    EXPECT_EQ(s[1].Target, "/dev/mtd6 (reserve1)");
    EXPECT_EQ(s[1].Detail, "4743168 of 10485760 bytes. Written, then read back and compared.");
    EXPECT_EQ(s[2].ID, "bootenv");
    EXPECT_EQ(s[2].Title, "Add Pelrin boot entry");
    EXPECT_EQ(s[2].Target, "U-Boot environment");
    EXPECT_EQ(s[2].Detail,
              "Adds pelrin_boot and keeps the stock command as stock_bootcmd. Falls back to stock after 3 failed "
              "boots.");
    // A fresh plan carries no results yet, so both fields start out blank.
    for (const auto& step : s) {
        EXPECT_EQ(step.Status, "");
        EXPECT_EQ(step.Evidence, "");
    }
}

TEST(PlanSteps, Refusals) {
    // The mixed case of "Reserve1" and the two partitions named "spare" are deliberate: they
    // exercise name matching that ignores case and the choice between duplicates.
    const std::vector<hw::MTDPartition> flash = {
        {"mtd5", "config", 1000}, {"mtd6", "Reserve1", 1000}, {"mtd7", "spare", 1000}, {"mtd8", "spare", 2000}};
    struct Case {
        std::string name;
        std::string spare;
        std::vector<std::string> prot;
        std::vector<release::File> files;
        std::string version;
        std::string want;  // error text, or "" for a plan
        std::string kernelTarget = "";
        std::string kernelDetail = "";
    };
    // The size cases centre on the 1000 bytes of mtd6: 600 + 300 + 100 just fits, and one byte
    // more is refused. A negative size is rejected by itself, since 5000 - 4500 = 500 would
    // otherwise seem to fit. Two INT64_MAX sizes must stop at INT64_MAX, because a wrapped sum
    // would be negative and pass the check. With two partitions named "spare", the later one,
    // mtd8, is used, and only its 2000 bytes can hold the 1500-byte kernel.
    const std::vector<Case> cases = {
        {"empty spare name", "", {}, {}, "1", "no spare flash partition identified for this board yet"},
        {"spare not in table", "reserve9", {}, {}, "1", "spare partition \"reserve9\" not found in /proc/mtd"},
        {"spare found ignoring case", "RESERVE1", {}, {}, "1", "", "/dev/mtd6 (Reserve1)",
         "0 of 1000 bytes. Written, then read back and compared."},
        {"last of several matches", "spare", {}, {{"k", "kernel", 1500, ""}}, "1", "", "/dev/mtd8 (spare)",
         "1500 of 2000 bytes. Written, then read back and compared."},
        {"protected ignoring case", "reserve1", {"u-boot", "RESERVE1"}, {}, "1",
         "refusing: Reserve1 is a protected partition"},
        {"exact fit", "reserve1", {}, {{"k", "kernel", 600, ""}, {"d", "dtb", 300, ""}, {"i", "initrd", 100, ""}}, "1",
         "", "/dev/mtd6 (Reserve1)", "1000 of 1000 bytes. Written, then read back and compared."},
        {"one byte over", "reserve1", {}, {{"k", "kernel", 601, ""}, {"d", "dtb", 300, ""}, {"i", "initrd", 100, ""}},
         "1", "boot files are 1001 bytes, mtd6 holds 1000"},
        {"rootfs does not count", "reserve1", {}, {{"r", "rootfs", 5000, ""}}, "1", "", "/dev/mtd6 (Reserve1)",
         "0 of 1000 bytes. Written, then read back and compared."},
        {"negative size cannot shrink the total", "reserve1", {},
         {{"k", "kernel", 5000, ""}, {"d", "dtb", -4500, ""}}, "1", "boot file \"d\" has a negative size"},
        {"sizes that would wrap", "reserve1", {},
         {{"k", "kernel", INT64_MAX, ""}, {"d", "dtb", INT64_MAX, ""}}, "1",
         "boot files are 9223372036854775807 bytes, mtd6 holds 1000"},
        {"version leaving .pelrin", "reserve1", {}, {}, "../../etc", "release version \"../../etc\" cannot name a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boards::Board b = simBoard();
        b.SparePartition = c.spare;
        b.Protected = c.prot;
        auto plan = PlanSteps(&b, reportWith(c.files, c.version), flash, "/data");
        // An ASSERT that fails in either branch ends the whole test, so the cases after it do not
        // run.
        if (c.want.empty()) {
            ASSERT_TRUE(plan) << plan.error().message();
            EXPECT_EQ((*plan)[1].Target, c.kernelTarget);
            EXPECT_EQ((*plan)[1].Detail, c.kernelDetail);
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().message(), c.want);
        }
    }
    // A null board has to come back as an error, not be dereferenced.
    auto none = PlanSteps(nullptr, reportWith({}), flash, "/data");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no board profile");
}

TEST(RenderEnvDiff, Lines) {
    // This part is the same for every input. The counter is raised and saved before pelrin_boot
    // runs, so a boot that hangs still counts. Tries 0, 1 and 2 pass the "-lt 3" test; at 3 the if
    // is skipped and bootcmd goes on to stock_bootcmd.
    const std::string tail =
        "+ pelrin_tries=0\n"
        "+ pelrin_try=if test ${pelrin_tries} -lt 3; then setexpr pelrin_tries ${pelrin_tries} + 1; saveenv; run "
        "pelrin_boot; fi\n"
        "+ pelrin_boot=<load kernel+dtb from spare partition>; bootm\n"
        "~ bootcmd=run pelrin_try; run stock_bootcmd\n"
        "(Pelrin resets pelrin_tries to 0 after a healthy boot.)";
    struct Case {
        std::string env, stock;
    };
    // The inputs cover bootcmd between other lines, a repeated bootcmd where the last value wins,
    // a key that merely ends in "bootcmd" and must not match, and an empty environment. The last
    // two give an empty stock command, not an error.
    for (const auto& c : std::vector<Case>{{"baudrate=115200\nbootcmd=run nandboot\nbootdelay=3", "run nandboot"},
                                           {"bootcmd=first\nx=1\nbootcmd=second\n", "second"},
                                           {"baudrate=115200\nmybootcmd=no", ""},
                                           {"", ""}}) {
        SCOPED_TRACE(c.env);
        EXPECT_EQ(renderEnvDiff(c.env), "  bootcmd=" + c.stock + "\n+ stock_bootcmd=" + c.stock + "\n" + tail);
    }
}

// A fake probe whose flash reads and readings tests set.
struct FlashProbe : test::FakeProbe {
    // Stays empty until ReadMTD is called, which lets a test prove that no flash read took place.
    std::string readDev;
    bool readFails = false;
    // The third value is the evidence text and the fourth the error, where empty means the reading
    // succeeded.
    hw::Reading env{"2", "fw_printenv", "bootcmd=run stock\nver=1", ""};
    hw::Reading volReading{"", "statfs", "statfs(/data)", ""};

    base::Result<std::string> ReadMTD(const std::string& dev) override {
        // Recorded before the failure check, so a refused read still shows which device was asked
        // for.
        readDev = dev;
        if (readFails) return base::fail("open /dev/" + dev + ": permission denied");
        return std::string(4096, 'x');
    }
    hw::Reading UBootEnv() override { return env; }
    std::pair<hw::Volume, hw::Reading> Volume(const std::string& path) override {
        // The 1'800'000'000'000 free bytes appear as "1.8 TB" in the rootfs evidence, so the
        // writer counts in powers of 1000.
        return {hw::Volume{path, 4'000'000'000'000, 1'800'000'000'000, false}, volReading};
    }
};

struct Outcome {
    std::string evidence;
    std::string err;  // "" when the step succeeded
};

// Turns the optional error into plain text, so tests can compare both parts as strings and a
// missing error reads as "".
Outcome run(StepOutcome o) { return {o.Evidence, o.Err ? o.Err->message() : ""}; }

TEST(HardwareWriter, RehearsesByReadingOnly) {
    FlashProbe probe;
    HardwareWriter w(&probe, "/data");
    const auto b = simBoard();

    // The device name is cut out of the display target: "/dev/mtd6 (reserve1)" loses its "/dev/"
    // and everything from the blank on, leaving "mtd6" for ReadMTD.
    auto k = run(w.Rehearse(&b, Step{.ID = "kernel", .Target = "/dev/mtd6 (reserve1)"}));
    EXPECT_EQ(probe.readDev, "mtd6");
    EXPECT_EQ(k.err, "");
    EXPECT_EQ(k.evidence, "mtd6 readable, 4096 bytes. Current contents hashed into the backup.");
    // A target without "/dev/" is used as it is, up to its first blank.
    (void)run(w.Rehearse(&b, Step{.ID = "kernel", .Target = "mtd7 (reserve2)"}));
    EXPECT_EQ(probe.readDev, "mtd7");
    probe.readFails = true;
    k = run(w.Rehearse(&b, Step{.ID = "kernel", .Target = "/dev/mtd6 (reserve1)"}));
    EXPECT_EQ(k.err, "open /dev/mtd6: permission denied");
    EXPECT_EQ(k.evidence, "");

    auto r = run(w.Rehearse(&b, Step{.ID = "rootfs", .Target = "/data/.pelrin/system-1"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.evidence, "target /data/.pelrin/system-1\n1.8 TB free on /data");
    // Unlike a failed flash read, which leaves the evidence empty, a failed volume or environment
    // reading keeps its own evidence next to the error.
    probe.volReading.Err = "statfs /data: no such file or directory";
    r = run(w.Rehearse(&b, Step{.ID = "rootfs", .Target = "/data/.pelrin/system-1"}));
    EXPECT_EQ(r.err, "statfs /data: no such file or directory");
    EXPECT_EQ(r.evidence, "statfs(/data)");

    auto e = run(w.Rehearse(&b, Step{.ID = "bootenv"}));
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.evidence, renderEnvDiff("bootcmd=run stock\nver=1"));
    probe.env = {"", "fw_printenv", "fw_printenv: not found", "exit status 127"};
    e = run(w.Rehearse(&b, Step{.ID = "bootenv"}));
    EXPECT_EQ(e.err, "exit status 127");
    EXPECT_EQ(e.evidence, "fw_printenv: not found");

    EXPECT_EQ(run(w.Rehearse(&b, Step{.ID = "verify"})).err, "unknown step verify");
}

TEST(HardwareWriter, RefusesEveryWrite) {
    FlashProbe probe;
    HardwareWriter w(&probe, "/data");
    const auto b = simBoard();
    for (const char* id : {"rootfs", "kernel", "bootenv"}) {
        SCOPED_TRACE(id);
        auto o = run(w.Apply(&b, Step{.ID = id, .Target = "/dev/mtd6 (reserve1)"}));
        EXPECT_EQ(o.err, "hardware write path is disabled in this build until hardware validation is complete");
        EXPECT_EQ(o.evidence, "");
    }
    EXPECT_EQ(probe.readDev, "");  // not even a read on the way
    // An unknown ID gets its own error, so the "disabled" message is tied to the three known
    // steps.
    EXPECT_EQ(run(w.Apply(&b, Step{.ID = "verify"})).err, "unknown step verify");

    // Verify has no error to return, so it reports a single failed step; an empty list could be
    // mistaken for success.
    auto v = w.Verify(&b);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].ID, "verify");
    EXPECT_EQ(v[0].Title, "Final check");
    EXPECT_EQ(v[0].Status, "failed");
    EXPECT_EQ(v[0].Evidence, "not available before hardware validation");
}

TEST(SimWriter, FixedTexts) {
    hw::Sim probe("");
    SimWriter w(&probe, "/data");
    // Zero durations keep the test from waiting.
    w.RehearseDelay = w.ApplyDelay = w.ApplyJitter = w.VerifyDelay = base::Duration::zero();
    const auto b = simBoard();
    // No partition table is passed here, yet the kernel step must still name /dev/mtd6 (reserve1),
    // as the expected texts below show.
    auto plan = w.Plan(&b, reportWith(demoFiles()));
    ASSERT_TRUE(plan) << plan.error().message();
    // These references, and the pointers in the cases below, point into the plan, so it must stay
    // alive and unchanged until the loop ends.
    const Step& rootfs = (*plan)[0];
    const Step& kernel = (*plan)[1];
    const Step& bootenv = (*plan)[2];

    struct Case {
        const Step* step;
        std::string rehearse, apply;
    };
    // The rootfs and kernel texts repeat the step's target, so they depend on the plan as well as
    // on the writer. The bootenv rehearsal is built from the probe's own environment, so it
    // follows any change to the simulated one.
    for (const auto& c : std::vector<Case>{
             {&rootfs,
              "would create /data/.pelrin/system-0.1.0-dev\nunpacked to a scratch dir and checked: 41 233 files, 612 MB",
              "unpacked 41 233 files to /data/.pelrin/system-0.1.0-dev\nfsync ok"},
             {&kernel, "would write /dev/mtd6 (reserve1)\nwrote to a scratch file, read back, sha256 matches",
              "wrote /dev/mtd6 (reserve1)\nread back: sha256 matches release manifest"},
             {&bootenv, renderEnvDiff(probe.UBootEnv().Evidence),
              "fw_setenv ok\nre-read env: pelrin_boot present, stock_bootcmd present, bootcmd updated"},
         }) {
        SCOPED_TRACE(c.step->ID);
        auto r = run(w.Rehearse(&b, *c.step));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.evidence, c.rehearse);
        auto a = run(w.Apply(&b, *c.step));
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(a.evidence, c.apply);
    }
    EXPECT_EQ(run(w.Rehearse(&b, Step{.ID = "verify"})).err, "unknown step verify");
    EXPECT_EQ(run(w.Apply(&b, Step{.ID = "verify"})).err, "unknown step verify");

    auto v = w.Verify(&b);
    // Guards the indexing below, which runs over the four expected rows. Each row holds ID, title
    // and evidence in that order.
    ASSERT_EQ(v.size(), 4u);
    const std::vector<std::array<std::string, 3>> want = {
        {"v-kernel", "Boot files match release", "spare partition sha256 = manifest"},
        {"v-env", "Boot entry and stock fallback present", "bootcmd=run pelrin_try || run stock_bootcmd"},
        {"v-backup", "Flash backup still readable", "backup.json hashes re-checked"},
        {"v-data", "Shares untouched", "no file outside .pelrin/ modified"},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(v[i].ID, want[i][0]);
        EXPECT_EQ(v[i].Title, want[i][1]);
        EXPECT_EQ(v[i].Evidence, want[i][2]);
        EXPECT_EQ(v[i].Status, "ok");
        EXPECT_EQ(v[i].Target, "");
        EXPECT_EQ(v[i].Detail, "");
    }
}

}  // namespace
}  // namespace pelrin::install
