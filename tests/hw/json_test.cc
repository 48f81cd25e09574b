// The JSON forms of the probe's records: keys in field order, optional
// members left out when empty or false.

#include <gtest/gtest.h>

#include "base/json.h"
#include "hw/probe.h"

namespace pelrin::hw {
namespace {

// Builds a base::Json from the record and prints it as one string. The tests compare that whole
// string, so a moved key, an extra space or an optional member that should be left out fails them.
std::string dump(const auto& record) { return base::dumpJSON(base::Json(record)); }

// Of the four strings only the error is optional: empty value and evidence keep their keys.
TEST(ProbeJSON, Reading) {
    EXPECT_EQ(dump(Reading{"8", "/proc/mtd", "dev: ...", ""}),
              R"({"value":"8","source":"/proc/mtd","evidence":"dev: ...")" "}");
    EXPECT_EQ(dump(Reading{"", "upsc -l", "", "no UPS detected"}),
              R"({"value":"","source":"upsc -l","evidence":"","error":"no UPS detected"})");
}

TEST(ProbeJSON, MTDPartition) {
    EXPECT_EQ(dump(MTDPartition{"mtd4", "rescue fw", 10485760}), R"({"dev":"mtd4","name":"rescue fw","size":10485760})");
}

TEST(ProbeJSON, DiskHealth) {
    // The initializer goes by position, so reordering DiskHealth's fields shifts these values. The
    // false before the evidence and the last empty string are the two members missing from the
    // output.
    DiskHealth d{"/dev/sda", "WDC WD40EFZX-68AWUN0", "WD-SIMA0001", 4000787030016, true, 5, 6, 36, 18234,
                 false, "smartctl ...", ""};
    EXPECT_EQ(dump(d), R"({"dev":"/dev/sda","model":"WDC WD40EFZX-68AWUN0","serial":"WD-SIMA0001",)"
                       R"("sizeBytes":4000787030016,"passed":true,"reallocated":5,"pending":6,"tempC":36,)"
                       R"("powerOnHours":18234,"evidence":"smartctl ..."})");
    // Zero counters and a false "passed" are still written, so a disk whose SMART data couldn't be
    // read looks like a failed one until "smartUnavailable" is checked.
    DiskHealth s;
    s.Dev = "/dev/sdb";
    s.SmartUnavailable = true;
    s.Evidence = "sysfs";
    s.Err = "smartctl: exit status 2";
    EXPECT_EQ(dump(s), R"({"dev":"/dev/sdb","model":"","serial":"","sizeBytes":0,"passed":false,"reallocated":0,)"
                       R"("pending":0,"tempC":0,"powerOnHours":0,"smartUnavailable":true,"evidence":"sysfs",)"
                       R"("error":"smartctl: exit status 2"})");
}

TEST(ProbeJSON, RAIDArray) {
    // A false "clean" is written, as md1 shows, while a false "readOnly" is left out.
    EXPECT_EQ(dump(RAIDArray{"md0", "raid1", "sdb1[1] sda1[0]", "[UU]", true, "", false}),
              R"({"name":"md0","level":"raid1","members":"sdb1[1] sda1[0]","state":"[UU]","clean":true})");
    EXPECT_EQ(dump(RAIDArray{"md1", "raid1", "sda2[0] sdb2[1]", "[U_]", false, "recovery", true}),
              R"({"name":"md1","level":"raid1","members":"sda2[0] sdb2[1]","state":"[U_]","clean":false,)"
              R"("activity":"recovery","readOnly":true})");
}

// Unlike in RAIDArray, a false "readOnly" is written here.
TEST(ProbeJSON, Volume) {
    EXPECT_EQ(dump(Volume{"/mnt/HD/HD_a2", 3840000000000, 200000000, false}),
              R"({"mount":"/mnt/HD/HD_a2","totalBytes":3840000000000,"freeBytes":200000000,"readOnly":false})");
}

}  // namespace
}  // namespace pelrin::hw
