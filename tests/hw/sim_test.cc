// The simulated box: the healthy readings and what each scenario changes.

#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hw/sim.h"

namespace pelrin::hw {
namespace {

// Runs each scenario through the same checks, so a row shows both what the scenario changes and
// that the other readings stay healthy. An unknown scenario is no error: it behaves like the empty
// one.
TEST(Sim, ScenarioTable) {
    struct Case {
        std::string scenario;
        std::string model, uboot;
        int64_t sdbRealloc, sdbPending, freeBytes;
        bool md1Clean;
        std::string md1State, md1Activity;
    };
    const std::string healthyUBoot = "U-Boot 2013.01-SIM (Sim Build)";
    const std::vector<Case> cases = {
        {"", "WD My Cloud EX2 Ultra", healthyUBoot, 0, 0, 1412000000000, true, "[UU]", ""},
        {"no-such-scenario", "WD My Cloud EX2 Ultra", healthyUBoot, 0, 0, 1412000000000, true, "[UU]", ""},
        {"degraded-raid", "WD My Cloud EX2 Ultra", healthyUBoot, 0, 0, 1412000000000, false, "[U_]", "recovery"},
        {"bad-disk", "WD My Cloud EX2 Ultra", healthyUBoot, 112, 8, 1412000000000, true, "[UU]", ""},
        {"unknown-uboot", "WD My Cloud EX2 Ultra", "U-Boot 2019.10 (Mar 02 2021 - 11:20:31)", 0, 0, 1412000000000,
         true, "[UU]", ""},
        {"low-space", "WD My Cloud EX2 Ultra", healthyUBoot, 0, 0, 200000000, true, "[UU]", ""},
        {"wrong-model", "WD My Cloud EX4100", healthyUBoot, 0, 0, 1412000000000, true, "[UU]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Sim sim(c.scenario);
        // The name is kept as given, even when no scenario matches it.
        EXPECT_EQ(sim.Scenario, c.scenario);

        Reading model = sim.Model();
        EXPECT_EQ(model.Value, c.model);
        EXPECT_EQ(model.Evidence, c.model);
        EXPECT_EQ(model.Source, "/proc/device-tree/model");

        Reading uboot = sim.UBootVersion();
        EXPECT_EQ(uboot.Value, c.uboot);
        EXPECT_EQ(uboot.Evidence, c.uboot);
        EXPECT_EQ(uboot.Source, "fw_printenv ver");

        // The disks come in a fixed order, sda then sdb, and bad-disk touches only the second.
        auto disks = sim.Disks();
        ASSERT_EQ(disks.size(), 2u);
        EXPECT_EQ(disks[0].Reallocated, 0);
        EXPECT_EQ(disks[1].Reallocated, c.sdbRealloc);
        EXPECT_EQ(disks[1].Pending, c.sdbPending);
        // Even bad-disk, with 112 reallocated and 8 pending sectors, passes the overall SMART
        // check, so code under test has to look at the counters to notice the disk.
        EXPECT_TRUE(disks[1].Passed);
        // The evidence text repeats the counters of the record, so the two must change together;
        // temperature and hours are the same in every scenario.
        EXPECT_EQ(disks[1].Evidence,
                  "smartctl -H -A /dev/sdb\nSMART overall-health self-assessment test result: PASSED\n"
                  "  5 Reallocated_Sector_Ct   " + std::to_string(c.sdbRealloc) +
                      "\n194 Temperature_Celsius     37\n197 Current_Pending_Sector  " + std::to_string(c.sdbPending) +
                      "\n  9 Power_On_Hours          18229");

        auto [vol, vr] = sim.Volume("/mnt/HD/HD_a2");
        EXPECT_EQ(vol.Mount, "/mnt/HD/HD_a2");
        EXPECT_EQ(vol.TotalBytes, 3840000000000);
        EXPECT_EQ(vol.FreeBytes, c.freeBytes);
        EXPECT_FALSE(vol.ReadOnly);
        // The reading carries the free bytes as decimal text, the same number as in the volume
        // record.
        EXPECT_EQ(vr.Value, std::to_string(c.freeBytes));
        EXPECT_EQ(vr.Source, "statfs");

        auto [arrays, rr] = sim.RAID();
        ASSERT_EQ(arrays.size(), 2u);
        // md1 is listed before md0. The degraded scenario affects md1 alone, so md0 has to stay
        // clean in every row.
        EXPECT_EQ(arrays[0].Name, "md1");
        EXPECT_EQ(arrays[0].Clean, c.md1Clean);
        EXPECT_EQ(arrays[0].State, c.md1State);
        EXPECT_EQ(arrays[0].Activity, c.md1Activity);
        EXPECT_EQ(arrays[1].Name, "md0");
        EXPECT_TRUE(arrays[1].Clean);
        EXPECT_EQ(rr.Source, "/proc/mdstat");
        EXPECT_EQ(rr.Value, "");
        // An empty value doesn't make a reading a failed one; the arrays themselves carry the
        // result here.
        EXPECT_FALSE(rr.failed());
        EXPECT_TRUE(rr.Evidence.starts_with("Personalities : ")) << rr.Evidence;
    }
}

TEST(Sim, FixedReadings) {
    Sim sim("");
    EXPECT_EQ(sim.Name(), "simulator");
    EXPECT_EQ(sim.Hostname(), "pelrin-sim");

    // The value is the first entry of the compatible list, while the evidence keeps all three.
    Reading board = sim.BoardRevision();
    EXPECT_EQ(board.Value, "wd,mcex2u");
    EXPECT_EQ(board.Source, "/proc/device-tree/compatible");
    EXPECT_EQ(board.Evidence, "wd,mcex2u, marvell,armada385, marvell,armada380");

    // The byte count follows from the evidence line: 1009552 kB times 1024 is 1033781248.
    auto [mem, mr] = sim.MemoryBytes();
    EXPECT_EQ(mem, 1033781248);
    EXPECT_EQ(mr.Value, "1033781248");
    EXPECT_EQ(mr.Source, "/proc/meminfo");
    EXPECT_EQ(mr.Evidence, "MemTotal:        1009552 kB");

    // The value is the number of variables, six here, and not the text of any of them.
    Reading env = sim.UBootEnv();
    EXPECT_EQ(env.Value, "6");
    EXPECT_EQ(env.Source, "fw_printenv");
    EXPECT_EQ(env.Evidence,
              "baudrate=115200\nbootcmd=run nandboot\nbootdelay=3\nethaddr=00:90:a9:00:00:00\n"
              "nandboot=nand read.e 0x2000000 0x500000 0x500000; bootm 0x2000000\nver=U-Boot 2013.01-SIM");

    // A missing UPS is reported through the error alone, with value and evidence left empty.
    Reading ups = sim.UPS();
    EXPECT_EQ(ups.Source, "upsc -l");
    EXPECT_EQ(ups.Err, "no UPS detected");
    EXPECT_EQ(ups.Value, "");
    EXPECT_EQ(ups.Evidence, "");

    auto disks = sim.Disks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].Dev, "/dev/sda");
    EXPECT_EQ(disks[0].Serial, "WD-SIMA0001");
    EXPECT_EQ(disks[0].SizeBytes, 4000787030016);
    EXPECT_EQ(disks[0].TempC, 36);
    EXPECT_EQ(disks[0].PowerOnHrs, 18234);
    EXPECT_EQ(disks[1].Serial, "WD-SIMB0002");
    EXPECT_FALSE(disks[1].SmartUnavailable);
    EXPECT_EQ(disks[1].Err, "");

    auto [v, vr] = sim.Volume("/data");
    // The block counts are the sizes divided by 4096 and rounded down: 3840000000000 gives exactly
    // 937500000, while 1412000000000 gives 344726562.5 and loses the half block.
    EXPECT_EQ(vr.Evidence, "statfs(/data): blocks=937500000 bavail=344726562 bsize=4096");
    auto [lv, lvr] = Sim("low-space").Volume("/data");
    // In the same way 200000000 / 4096 is 48828.125, shown as 48828.
    EXPECT_EQ(lvr.Evidence, "statfs(/data): blocks=937500000 bavail=48828 bsize=4096");

    auto up = sim.Uptime();
    // A range of one hour is accepted, so the check doesn't depend on how long the tests have been
    // running.
    EXPECT_GE(up, std::chrono::hours(73));
    EXPECT_LT(up, std::chrono::hours(74));
}

// The parsed table and the evidence text must agree: the size 00500000 in the mtd0 line is
// hexadecimal for 5242880. The reading's value is the number of partitions as text.
TEST(Sim, FlashTable) {
    Sim sim("");
    auto [parts, r] = sim.MTDPartitions();
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[0].Dev, "mtd0");
    EXPECT_EQ(parts[0].Name, "U-Boot");
    EXPECT_EQ(parts[0].Size, 5242880);
    EXPECT_EQ(parts[4].Name, "rescue fw");
    EXPECT_EQ(parts[5].Size, 20971520);
    EXPECT_EQ(r.Value, "8");
    EXPECT_EQ(r.Source, "/proc/mtd");
    EXPECT_TRUE(r.Evidence.starts_with("dev:    size   erasesize  name\nmtd0: 00500000 00020000 \"U-Boot\"\n"))
        << r.Evidence;
    EXPECT_TRUE(r.Evidence.ends_with("\nmtd7: 00a00000 00020000 \"reserve2\"")) << r.Evidence;
}

TEST(Sim, ReadMTD) {
    Sim sim("unknown-uboot");
    sim.ReadDelay = std::chrono::nanoseconds(0);
    auto a = sim.ReadMTD("mtd0");
    ASSERT_TRUE(a) << a.error().message();
    // An image is a 64th of the partition's size: 5242880 / 64 is 81920.
    ASSERT_EQ(a->size(), 81920u);
    EXPECT_TRUE(a->starts_with("U-Boot 2013.01-SIM (Sim Build)"));

    // Byte i past the text is digest[i mod 32] xor (i / 256).
    unsigned char d[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest("mtd0", 4, d, &len, EVP_sha256(), nullptr), 1);
    // The text fills bytes 0 to 29, so 30 is the first computed byte, and i counts from the start
    // of the image. At 256 the digest index is back at 0 and the xor value is 1. The last byte,
    // 81919, has 319 for i / 256, which wraps to 63.
    for (size_t i : {30u, 31u, 255u, 256u, 1000u, 81919u}) {
        EXPECT_EQ(static_cast<unsigned char>((*a)[i]), d[i % 32] ^ static_cast<unsigned char>((i / 256) % 256)) << i;
    }

    auto again = sim.ReadMTD("mtd0");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);

    auto other = sim.ReadMTD("mtd5");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->size(), 20971520u / 64);
    // Starts at byte 30, past mtd0's text, so the difference has to come from the bytes derived
    // from the name.
    EXPECT_NE(other->substr(30, 1000), a->substr(30, 1000));

    // The table ends at mtd7. An unknown name gives an error that names it, not an empty image.
    auto missing = sim.ReadMTD("mtd9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such partition mtd9");

    // A simulator from NewSim waits 150 ms, which is why the tests that read flash set the delay
    // to zero first.
    EXPECT_EQ(NewSim("")->ReadDelay, std::chrono::milliseconds(150));
}

// The live values move, so only their limits can be checked: the CPU temperature stays within 3
// degrees of 52, used memory within 20000000 bytes of 412000000. The disk temperatures stand
// still, in line with the 36 and 37 degrees that Disks() reports.
TEST(Sim, LiveValuesStayInTheirBands) {
    Sim sim("");
    for (int i = 0; i < 200; ++i) {
        const double w = wobble(0.01, 3);  // a short period walks the whole swing
        EXPECT_GE(w, -3);
        EXPECT_LE(w, 3);

        auto temps = sim.Temperatures();
        ASSERT_EQ(temps.size(), 3u);
        EXPECT_EQ(temps.at("sda"), 36);
        EXPECT_EQ(temps.at("sdb"), 37);
        EXPECT_GE(temps.at("cpu"), 49);
        EXPECT_LE(temps.at("cpu"), 55);

        const double load = sim.CPULoad();
        EXPECT_GE(load, 8);
        EXPECT_LT(load, 32);

        auto [used, total] = sim.MemUsed();
        EXPECT_EQ(total, 1033781248);
        EXPECT_GE(used, 392000000);
        EXPECT_LE(used, 432000000);

        auto [rx, tx] = sim.NetRates();
        EXPECT_GE(rx, 1.8e7);
        EXPECT_LE(rx, 5.8e7);
        EXPECT_GE(tx, 2e6);
        EXPECT_LE(tx, 6e6);
    }
}

TEST(Sim, ConcurrentCalls) {
    Sim sim("degraded-raid");
    // Set before any thread starts, as the threads read it without a lock. At 150 ms a read, the
    // 50 reads of each thread would take 7.5 seconds.
    sim.ReadDelay = std::chrono::nanoseconds(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                EXPECT_GE(sim.CPULoad(), 0);
                EXPECT_EQ(sim.RAID().first.size(), 2u);
                EXPECT_EQ(sim.ReadMTD("mtd1")->size(), 81920u);
            }
        });
    }
    // The threads use the simulator by reference, so it must outlive them.
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace pelrin::hw
