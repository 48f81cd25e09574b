// Figures in kernel files and tool reports that no real box writes, as a
// fuzzer found them: each reads as unreadable (0), never as an overflowed
// or wrapped number.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/linux.h"
#include "tree.h"

namespace pelrin::hw {
namespace {

using testing::Tree;

// Feeds the probe and the smartctl parser numbers that parse but do not fit, and expects 0 for
// each such figure. The tests write one kernel file into a fresh Tree and read it through Linux,
// or pass a JSON report to smartDisk. Ordinary values beside the bad ones show that the range
// checks leave good input alone.
TEST(HostileValues, MeminfoPastInt64) {
    struct Case {
        const char* meminfo;
        // Sizes in kB are multiplied by 1024: 9007199254740992 is 2^53, so the product is 2^63,
        // one past the int64 maximum. A negative MemAvailable counts as nothing available, so all
        // of the 1048576 bytes are used.
        int64_t memoryBytes, used, total;
    } cases[] = {
        {"MemTotal: 9223372036854775807 kB\nMemAvailable: 1 kB\n", 0, 0, 0},
        {"MemTotal: 9007199254740992 kB\nMemAvailable: 9007199254740992 kB\n", 0, 0, 0},
        {"MemTotal: 1024 kB\nMemAvailable: -9223372036854775807 kB\n", 1024 * 1024, 1024 * 1024, 1024 * 1024},
        {"MemTotal: -4 kB\n", 0, 0, 0},
    };
    for (const auto& c : cases) {
        Tree t;
        t.write("proc/meminfo", c.meminfo);
        Linux probe(t.root());
        EXPECT_EQ(probe.MemoryBytes().first, c.memoryBytes) << c.meminfo;
        EXPECT_EQ(probe.MemUsed(), std::make_pair(c.used, c.total)) << c.meminfo;
    }
}

TEST(HostileValues, UptimeThatIsNoDuration) {
    // 9.3e9 seconds would be 9.3e18 nanoseconds, just above the int64 limit of about 9.22e18.
    for (const char* text : {"inf 1", "nan 1", "1e300 1", "-5 1", "9.3e9 1"}) {
        Tree t;
        t.write("proc/uptime", text);
        EXPECT_EQ(Linux(t.root()).Uptime(), std::chrono::nanoseconds(0)) << text;
    }
    Tree t;
    t.write("proc/uptime", "12.5 3");
    EXPECT_EQ(Linux(t.root()).Uptime(), std::chrono::milliseconds(12500));
}

TEST(HostileValues, SysfsSizePastInt64) {
    Tree t;
    t.write("sys/block/sda/size", "36028797018963968\n");  // 2^55 sectors
    EXPECT_EQ(Linux(t.root()).sysfsDisk("/sys/block/sda").SizeBytes, 0);
    t.write("sys/block/sda/size", "7814037168\n");
    EXPECT_EQ(Linux(t.root()).sysfsDisk("/sys/block/sda").SizeBytes, 7814037168LL * 512);
}

TEST(HostileValues, SmartctlFloatsAndHugeIntegers) {
    const std::string report = R"({
        "model_name": "WDC WD40EFRX",
        "user_capacity": {"bytes": -1e300},
        "temperature": {"current": 1e300},
        "power_on_time": {"hours": 18446744073709551615},
        "smart_status": {"passed": true},
        "ata_smart_attributes": {"table": [
            {"id": 5, "raw": {"value": 5.5e40}},
            {"id": 197, "raw": {"value": 3}}
        ]}
    })";
    // A bad figure zeroes only its own field: Err stays empty and attribute 197 is still read
    // after the oversized attribute 5. The hours value is 2^64 - 1, which a plain cast to int64
    // would turn into -1.
    DiskHealth d = smartDisk("/dev/sda", report, nullptr);
    EXPECT_EQ(d.Err, "");
    EXPECT_EQ(d.Model, "WDC WD40EFRX");
    EXPECT_EQ(d.SizeBytes, 0);
    EXPECT_EQ(d.TempC, 0);
    EXPECT_EQ(d.PowerOnHrs, 0);
    EXPECT_EQ(d.Reallocated, 0);
    EXPECT_EQ(d.Pending, 3);
    EXPECT_TRUE(d.Passed);
}

}  // namespace
}  // namespace pelrin::hw
