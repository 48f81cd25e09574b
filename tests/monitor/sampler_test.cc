// The sampler on a fake clock: history kept across a restart, SMART at
// most every half hour and never waking a sleeping disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/state_file.h"
#include "monitor/monitor.h"
#include "monitor/sensors.h"
#include "monitor/ups.h"
#include "support/fake_probe.h"
#include "support/temp_dir.h"

namespace pelrin::monitor {
namespace {

using namespace std::chrono_literals;

// Drives the monitor on a clock that moves only when a test moves it, so hours of sampling pass in
// a loop of Tick calls. Rig wires a Monitor to a fake probe, a fake disk reader and a temporary
// directory; building a second Monitor from the same Rig loads what the first one saved there,
// which plays a restart. The later tests need no Monitor and call single pieces directly, among
// them the history rings, the smartctl reader and the UPS name check.
class FakeClock {
public:
    base::Time now = base::Time::fromUnix(1'800'000'000);
    // The function returned reads now through this object at each call, so moving now is seen at
    // once by a running Monitor. The object must stay in place and outlive that Monitor.
    base::Clock clock() {
        return [this] { return now; };
    }
};

class Disks : public DiskReader {
public:
    bool sleeping = false;
    int reads = 0;
    std::vector<DiskRead> Read() override {
        ++reads;
        // A sleeping disk reports its name and no temperature, so a temperature seen later must
        // come from an earlier reading.
        if (sleeping) return {{.Health = {.Dev = "/dev/sda"}, .Sleeping = true}};
        return {{.Health = {.Dev = "/dev/sda", .Passed = true, .TempC = 35}}};
    }
};

struct Rig {
    test::TempDir dir;
    test::FakeProbe probe;
    FakeClock clock;
    // Does not own the reader, which goes to the Monitor with the Sources. Use it only while that
    // Monitor lives; the next make points it at a new reader.
    Disks* disks = nullptr;

    std::unique_ptr<Monitor> make() {
        auto d = std::make_unique<Disks>();
        disks = d.get();
        Sources src{.Probe = &probe, .DataPath = dir.path(), .Disks = std::move(d)};
        auto m = std::make_unique<Monitor>(std::move(src), dir.path(), clock.clock(),
                                           [](const Post&) -> base::Status { return {}; });
        EXPECT_TRUE(m->Load());
        return m;
    }
    void run(Monitor& m, base::Duration span) {
        // Ticks at the start of the span but not at its end, so back-to-back runs neither repeat
        // nor skip a tick.
        for (auto end = clock.now + span; clock.now < end; clock.now = clock.now + kTickEvery) m.Tick();
    }
};

TEST(Sampler, HistorySurvivesARestart) {
    Rig rig;
    auto m = rig.make();
    rig.run(*m, 2h);
    auto day = base::Json::parse(m->HistoryColumns("24h"));
    auto hour = base::Json::parse(m->HistoryColumns("1h"));
    // Two hours at one coarse point a minute.
    EXPECT_EQ(day["t"].size(), 120u);
    EXPECT_EQ(hour["t"].size(), kFinePoints);
    EXPECT_EQ(hour["step"], 10);
    EXPECT_EQ(day["memTotal"], 1'033'781'248);

    // The last save was at the last ten-minute mark: a restart keeps
    // everything up to it.
    m.reset();
    auto again = rig.make();
    auto kept = base::Json::parse(again->HistoryColumns("24h"));
    // A point a minute and a save every ten minutes lose at most ten points: 120 - 10 = 110.
    ASSERT_GE(kept["t"].size(), 110u);
    EXPECT_EQ(kept["t"].front(), day["t"].front());
    EXPECT_EQ(kept["cpu"].front(), 12.5);
    rig.run(*again, 10min);
    EXPECT_GT(base::Json::parse(again->HistoryColumns("24h"))["t"].size(), kept["t"].size());

    // An hour later the fine ring of the restart has aged out of the hour view.
    rig.clock.now = rig.clock.now + 2h;
    // No tick follows the jump, so the view is empty because points are aged against the clock
    // when asked for, not because newer ones pushed them out.
    EXPECT_EQ(base::Json::parse(again->HistoryColumns("1h"))["t"].size(), 0u);
}

TEST(Sampler, FullDayStaysCompact) {
    History h;
    base::Time at = base::Time::fromUnix(1'800'000'000);
    // Enough rounds to overfill both rings, so the exact sizes below show that old points are
    // dropped.
    for (size_t i = 0; i < kCoarsePoints + kFinePoints; ++i, at = at + 10s) {
        Reading r{.At = at, .CPU = 20, .MemUsed = 400'000'000, .Temps = {{"cpu", 52}, {"armada_thermal/temp1", 50}},
                  .RAID = {{"md0", "clean"}, {"md1", "degraded"}}};
        h.AddFine(r);
        h.AddCoarse(r);
    }
    EXPECT_EQ(h.FineSize(), kFinePoints);
    EXPECT_EQ(h.CoarseSize(), kCoarsePoints);
    EXPECT_LT(h.Footprint(), 512u * 1024);
}

TEST(Sampler, SmartAtMostEveryHalfHourAndNoSaveWhileADiskSleeps) {
    Rig rig;
    auto m = rig.make();
    rig.run(*m, 2h);
    // Read at 0, 30, 60 and 90 minutes; the run stops just short of the tick at 120, where the
    // next is due.
    EXPECT_EQ(rig.disks->reads, 4);
    EXPECT_EQ(m->Latest().Disks.at(0).Health.TempC, 35);

    // Asleep at the next reading: the old reading is kept and marked, and the
    // history is not written (the write would wake the disks).
    rig.disks->sleeping = true;
    const std::string path = rig.dir.path() + "/history.json";
    ASSERT_TRUE(base::readFile(path));
    // With the old file gone, a file found after the run could only come from a new save. The 30
    // minutes span several ten-minute marks.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    rig.run(*m, 30min);
    auto d = m->Latest().Disks.at(0);
    EXPECT_TRUE(d.Sleeping);
    EXPECT_EQ(d.Health.TempC, 35);
    EXPECT_FALSE(base::readFile(path));
}

TEST(Sampler, SmartctlAsksWithoutWakingTheDisk) {
    test::TempDir dir;
    dir.write("sys/block/sda/size", "8\n");
    dir.write("sys/block/sdb/size", "8\n");
    dir.write("sys/block/loop0/size", "8\n");
    // A stand-in smartctl: records its arguments, sda is asleep.
    const std::string script = dir.write("bin/smartctl",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> \"" + dir.path() + "/calls\"\n"
        "for a; do last=$a; done\n"
        "if [ \"$last\" = /dev/sda ]; then echo 'Device is in STANDBY mode, exit(2)'; exit 2; fi\n"
        "echo '{\"model_name\":\"WDC\",\"serial_number\":\"S2\",\"smart_status\":{\"passed\":true},"
        "\"temperature\":{\"current\":38},\"ata_smart_attributes\":{\"table\":[{\"id\":5,\"raw\":{\"value\":3}}]}}'\n"
        "exit 4\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    // Copied, because setenv may invalidate the pointer getenv returned. PATH is put back before
    // the first assertion on the reads, so a failure there cannot leave it changed.
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.path() + "/bin:" + oldPath).c_str(), 1);
    auto reads = SmartStandbyDisks(dir.path()).Read();
    ::setenv("PATH", oldPath.c_str(), 1);

    // Three block devices exist, but loop0 must be left out.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].Health.Dev, "/dev/sda");
    EXPECT_TRUE(reads[0].Sleeping);
    EXPECT_FALSE(reads[1].Sleeping);
    // The script exits with 4 for sdb, and its JSON must still be used.
    EXPECT_EQ(reads[1].Health.TempC, 38);
    EXPECT_EQ(reads[1].Health.Reallocated, 3);
    auto calls = base::readFile(dir.path() + "/calls");
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, "-n standby -j -H -A -i /dev/sda\n-n standby -j -H -A -i /dev/sdb\n");
}

TEST(Sampler, SleepingIsToldApartFromFailure) {
    struct Row {
        const char* output;
        int exitCode;
        bool asleep;
    };
    // Neither sign is enough alone: exit code 2 also comes with a failed open, and the STANDBY
    // text with exit code 0 does not count.
    for (const Row& r : std::vector<Row>{{"Device is in STANDBY mode, exit(2)", 2, true},
                                         {"Device is in SLEEP mode, exit(2)", 2, true},
                                         {"Smartctl open device: /dev/sda failed: No such device", 2, false},
                                         {"Device is in STANDBY mode", 0, false},
                                         {"{}", 4, false}}) {
        SCOPED_TRACE(r.output);
        EXPECT_EQ(smartSkippedAsleep(r.output, r.exitCode), r.asleep);
    }
}

TEST(Sampler, UPSNamesThatCouldBeOptionsAreRefused) {
    for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
             {"eaton", true}, {"ups1@localhost:3493", true}, {"-h", false}, {"--help", false},
             {"", false}, {"a b", false}, {"ups;reboot", false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(upsNameOK(name), ok);
    }
}

TEST(Sampler, BoardSensorsLeaveDiskSensorsAlone) {
    test::TempDir dir;
    dir.write("sys/class/hwmon/hwmon0/name", "armada_thermal\n");
    dir.write("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
    dir.write("sys/class/hwmon/hwmon1/name", "drivetemp\n");
    dir.write("sys/class/hwmon/hwmon1/temp1_input", "36000\n");
    // The input is in thousandths of a degree, so 52000 reads as 52.0. The key joins the chip name
    // to the input name without its suffix.
    auto t = boardTemperatures(dir.path());
    EXPECT_EQ(t, (std::map<std::string, double>{{"armada_thermal/temp1", 52.0}}));
}

}  // namespace
}  // namespace pelrin::monitor
