// Disks, md arrays, the data volume and the UPS, over fixture trees and
// fake tools.

#include <sys/statfs.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text.h"
#include "hw/linux.h"
#include "tree.h"

namespace pelrin::hw {
namespace {

using testing::PathGuard;
using testing::Tree;

// ---- mdstat ----

TEST(ParseMdstat, HealthyMirror) {
    // The sample lists md1 before md0 and gives their members in different slot orders, so the
    // checks below can tell file order from sorted order.
    auto arrays = ParseMdstat(
        "Personalities : [linear] [raid0] [raid1] [raid10] [raid6] [raid5] [raid4]\n"
        "md1 : active raid1 sda2[0] sdb2[1]\n"
        "      3902886912 blocks super 1.0 [2/2] [UU]\n"
        "      bitmap: 0/30 pages [0KB], 65536KB chunk\n"
        "\n"
        "md0 : active raid1 sdb1[1] sda1[0]\n"
        "      2097088 blocks [2/2] [UU]\n"
        "\n"
        "unused devices: <none>\n");
    ASSERT_EQ(arrays.size(), 2u);
    EXPECT_EQ(arrays[0].Name, "md1");
    EXPECT_EQ(arrays[0].Level, "raid1");
    // Members is the tail of the header line after the level, with slot numbers kept and nothing
    // reordered. For md0 that leaves sdb1[1] in front of sda1[0].
    EXPECT_EQ(arrays[0].Members, "sda2[0] sdb2[1]");
    // Two bracket groups end the blocks line. The letter map [UU] is the state, not the count
    // [2/2], and the [0KB] of the bitmap line below must not replace it.
    EXPECT_EQ(arrays[0].State, "[UU]");
    EXPECT_TRUE(arrays[0].Clean);
    EXPECT_EQ(arrays[0].Activity, "");
    EXPECT_FALSE(arrays[0].ReadOnly);
    EXPECT_EQ(arrays[1].Name, "md0");
    EXPECT_EQ(arrays[1].Members, "sdb1[1] sda1[0]");
    EXPECT_TRUE(arrays[1].Clean);
}

// The progress bar also sits in square brackets and comes after the member map, so a parser that
// took the last bracket group of an array would lose [U_].
TEST(ParseMdstat, DegradedAndRecovering) {
    auto arrays = ParseMdstat(
        "Personalities : [raid1]\n"
        "md1 : active raid1 sda2[0] sdb2[1]\n"
        "      3902886912 blocks super 1.0 [2/1] [U_]\n"
        "      [=====>...............]  recovery = 27.4% (1069391360/3902886912) finish=412.6min "
        "speed=114432K/sec\n"
        "\n"
        "md0 : active raid1 sdb1[1] sda1[0]\n"
        "      2097088 blocks [2/2] [UU]\n");
    ASSERT_EQ(arrays.size(), 2u);
    const RAIDArray& md1 = arrays[0];
    EXPECT_EQ(md1.Name, "md1");
    EXPECT_EQ(md1.Level, "raid1");
    EXPECT_EQ(md1.Members, "sda2[0] sdb2[1]");
    EXPECT_EQ(md1.State, "[U_]");
    // Two things make md1 not clean here, the gap in [U_] and the running recovery. This sample
    // does not tell them apart; md4 in the next test covers work on a full mirror.
    EXPECT_FALSE(md1.Clean);
    EXPECT_EQ(md1.Activity, "recovery");
    // md0 follows the recovering array, so this shows that a new header starts with fresh fields
    // and inherits neither the activity nor the unclean mark.
    EXPECT_TRUE(arrays[1].Clean);
    EXPECT_EQ(arrays[1].Activity, "");
}

// Covers the header forms that differ from "active <level> <members>": a bracketed read-only word
// before the level, the word inactive with and without a level, and detail lines that name
// background work.
TEST(ParseMdstat, ReadOnlyInactiveAndBackgroundWork) {
    auto arrays = ParseMdstat(
        "Personalities : [raid1]\n"
        "md0 : active (auto-read-only) raid1 sdb1[1] sda1[0]\n"
        "      2097088 blocks [2/2] [UU]\n"
        "\n"
        "md2 : active (read-only) raid0 sdc1[0] sdd1[1]\n"
        "      7813774336 blocks super 1.2 512k chunks\n"
        "\n"
        "md3 : inactive raid1 sdc2[0]\n"
        "\n"
        "md127 : inactive sdb3[1](S) sda3[0](S)\n"
        "      1953381376 blocks super 1.2\n"
        "\n"
        "md4 : active raid1 sda4[0] sdb4[1]\n"
        "      976630464 blocks super 1.2 [2/2] [UU]\n"
        "      [>....................]  check =  0.1% (1234/976630464) finish=100.0min speed=100000K/sec\n"
        "\n"
        "md5 : active raid1 sda5[0] sdb5[1]\n"
        "      resync=DELAYED\n"
        "\n"
        "unused devices: <none>\n");
    ASSERT_EQ(arrays.size(), 6u);

    EXPECT_EQ(arrays[0].Name, "md0");
    // Both "(auto-read-only)" here and "(read-only)" on md2 set the flag, and neither counts
    // against Clean.
    EXPECT_TRUE(arrays[0].ReadOnly);
    EXPECT_EQ(arrays[0].State, "[UU]");
    EXPECT_TRUE(arrays[0].Clean);
    EXPECT_EQ(arrays[0].Activity, "");

    // The bracketed word stands where the level would otherwise be, so it has to be stepped over:
    // "active (read-only) raid0" must give raid0.
    EXPECT_EQ(arrays[1].Level, "raid0");
    EXPECT_TRUE(arrays[1].ReadOnly);
    EXPECT_EQ(arrays[1].State, "");  // no member map line
    // raid0 has no redundancy and prints no map. An empty State therefore must not be read as a
    // degraded array.
    EXPECT_TRUE(arrays[1].Clean);

    EXPECT_EQ(arrays[2].Name, "md3");
    EXPECT_EQ(arrays[2].Level, "raid1");
    EXPECT_FALSE(arrays[2].Clean);
    // An array that is not running reports the word inactive as its activity, so a reader of
    // Activity sees why Clean is false even without a member map.
    EXPECT_EQ(arrays[2].Activity, "inactive");

    // The kernel's own form of an array it could not start has no level.
    EXPECT_EQ(arrays[3].Name, "md127");
    // After "inactive" comes sdb3[1](S) at once. A word with a slot number is a member, not a
    // level, so Level stays empty and both words land in Members.
    EXPECT_EQ(arrays[3].Level, "");
    EXPECT_EQ(arrays[3].Members, "sdb3[1](S) sda3[0](S)");
    EXPECT_FALSE(arrays[3].Clean);
    EXPECT_EQ(arrays[3].Activity, "inactive");

    EXPECT_EQ(arrays[4].Activity, "check");
    // The mirror is complete, [UU], yet a check in progress is enough to make it not clean. Clean
    // means a full array with no background work.
    EXPECT_FALSE(arrays[4].Clean);
    EXPECT_EQ(arrays[4].State, "[UU]");

    // "resync=DELAYED" has no bar, no percentage and no spaces around the equals sign, but waiting
    // work must count just like running work.
    EXPECT_EQ(arrays[5].Activity, "resync");
    EXPECT_FALSE(arrays[5].Clean);
}

// With names=yes in mdadm.conf the arrays carry their names.
TEST(ParseMdstat, ArraysNamedByMdadm) {
    // The names hold an underscore and a dot, so a header cannot be recognised by "md" followed by
    // digits alone. The unusual names also come with a recovery and an inactive array, to show
    // that the detail lines still attach to them.
    auto arrays = ParseMdstat(
        "Personalities : [raid1] [linear]\n"
        "md0 : active raid1 sdb1[1] sda1[0]\n"
        "      2097088 blocks [2/2] [UU]\n"
        "\n"
        "md_data : active raid1 sdb2[1] sda2[0]\n"
        "      3902886912 blocks super 1.2 [2/1] [U_]\n"
        "      [==>..................]  recovery = 12.6% (491872256/3902886912) finish=498.1min speed=114112K/sec\n"
        "      bitmap: 2/30 pages [8KB], 65536KB chunk\n"
        "\n"
        "md_backup.usb : inactive sdc1[0](S)\n"
        "      976630488 blocks super 1.2\n"
        "\n"
        "unused devices: <none>\n");
    // Each array's fields in order: name, level, members, state, clean, activity.
    std::vector<std::string> got;
    // One joined string per array lets a single comparison cover all these fields, and a mismatch
    // prints the whole list. ReadOnly is not part of it.
    for (const RAIDArray& a : arrays)
        got.push_back(a.Name + " | " + a.Level + " | " + a.Members + " | " + a.State + " | " +
                      (a.Clean ? "clean" : "not clean") + " | " + a.Activity);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "md0 | raid1 | sdb1[1] sda1[0] | [UU] | clean | ",
                       "md_data | raid1 | sdb2[1] sda2[0] | [U_] | not clean | recovery",
                       "md_backup.usb |  | sdc1[0](S) |  | not clean | inactive",
                   }));
}

// A header line is what opens an array. Without one there is nothing for the details to attach to,
// and the result is an empty list rather than an error.
TEST(ParseMdstat, NoArrays) {
    EXPECT_TRUE(ParseMdstat("Personalities : \nunused devices: <none>\n").empty());
    EXPECT_TRUE(ParseMdstat("").empty());
    // Detail-looking lines before any header change nothing.
    EXPECT_TRUE(ParseMdstat("      100 blocks [2/1] [U_]\n  recovery = 1.0%\n").empty());
}

TEST(RAID, ReadsProcMdstat) {
    Tree t;
    t.write("proc/mdstat",
            "Personalities : [raid1]\nmd0 : active raid1 sdb1[1] sda1[0]\n      2097088 blocks [2/2] [UU]\n\n"
            "unused devices: <none>\n");
    // The probe takes a root folder and reads proc/mdstat below it, while Source still names the
    // path as the box itself would show it.
    auto [arrays, r] = Linux(t.root()).RAID();
    ASSERT_EQ(arrays.size(), 1u);
    EXPECT_EQ(arrays[0].Name, "md0");
    // The arrays carry the result, so the reading's own Value stays empty even on success.
    EXPECT_EQ(r.Value, "");
    EXPECT_EQ(r.Source, "/proc/mdstat");
    EXPECT_EQ(r.Evidence,
              "Personalities : [raid1]\nmd0 : active raid1 sdb1[1] sda1[0]\n      2097088 blocks [2/2] [UU]\n\n"
              "unused devices: <none>");
    EXPECT_FALSE(r.failed());

    t.write("proc/mdstat", "Personalities : \nunused devices: <none>\n");
    auto [none, r2] = Linux(t.root()).RAID();
    EXPECT_TRUE(none.empty());
    // A readable file that lists no arrays is a good reading. Only a file that cannot be read, as
    // in the next test, makes it fail.
    EXPECT_FALSE(r2.failed());
}

TEST(RAID, MissingMdstat) {
    Tree t;
    auto [arrays, r] = Linux(t.root()).RAID();
    EXPECT_TRUE(arrays.empty());
    EXPECT_EQ(r.Source, "/proc/mdstat");
    // An empty list alone would look the same as a box without arrays, so the error text is what
    // tells the two apart.
    EXPECT_NE(r.Err.find("no such file or directory"), std::string::npos) << r.Err;
}

// ---- disks ----

// smartctl 7.3's -j -H -A -i report of a WD Red, with the attribute table
// laid out one entry per line. The whole report is longer than the
// evidence cap, and attribute 197 lies beyond it.
std::string smartReport(const std::string& dev, const std::string& serial, int realloc, int pending, int temp,
                        int hours) {
    // The attribute rows are built apart from the rest because four of their raw values come from
    // the arguments. Hours and temperature are also written into fields of their own further down,
    // so both places in the report agree.
    std::string attrs;
    struct Attr {
        int id;
        const char* name;
        int value, worst, thresh, flags;
        const char* fstr;
        long long raw;
    };
    const Attr table[] = {
        {1, "Raw_Read_Error_Rate", 200, 200, 51, 47, "POSR-K ", 0},
        {3, "Spin_Up_Time", 167, 165, 21, 39, "POS--K ", 6633},
        {4, "Start_Stop_Count", 100, 100, 0, 50, "-O--CK ", 131},
        {5, "Reallocated_Sector_Ct", 200, 200, 140, 51, "PO--CK ", realloc},
        {7, "Seek_Error_Rate", 200, 200, 0, 46, "-OSR-K ", 0},
        {9, "Power_On_Hours", 75, 75, 0, 50, "-O--CK ", hours},
        {10, "Spin_Retry_Count", 100, 253, 0, 50, "-O--CK ", 0},
        {11, "Calibration_Retry_Count", 100, 253, 0, 50, "-O--CK ", 0},
        {12, "Power_Cycle_Count", 100, 100, 0, 50, "-O--CK ", 112},
        {192, "Power-Off_Retract_Count", 200, 200, 0, 50, "-O--CK ", 64},
        {193, "Load_Cycle_Count", 200, 200, 0, 50, "-O--CK ", 1460},
        {194, "Temperature_Celsius", 116, 104, 0, 34, "-O---K ", temp},
        {196, "Reallocated_Event_Count", 200, 200, 0, 50, "-O--CK ", 0},
        {197, "Current_Pending_Sector", 200, 200, 0, 50, "-O--CK ", pending},
        {198, "Offline_Uncorrectable", 100, 253, 0, 48, "----CK ", 0},
        {199, "UDMA_CRC_Error_Count", 200, 200, 0, 50, "-O--CK ", 0},
        {200, "Multi_Zone_Error_Rate", 100, 253, 0, 8, "---R-- ", 0},
    };
    // Commas go in front of every row but the first, since JSON allows none after the last.
    bool first = true;
    for (const Attr& a : table) {
        if (!first) attrs += ",\n";
        first = false;
        // The true and false fields are worked out from the flag number, so they cannot disagree
        // with it. For example 51 is 32+16+2+1: prefailure, updated_online, event_count and
        // auto_keep are true, which matches the letters "PO--CK".
        const int f = a.flags;
        attrs += "      {\"id\": " + std::to_string(a.id) + ", \"name\": \"" + a.name +
                 "\", \"value\": " + std::to_string(a.value) + ", \"worst\": " + std::to_string(a.worst) +
                 ", \"thresh\": " + std::to_string(a.thresh) + ", \"when_failed\": \"\", \"flags\": {\"value\": " +
                 std::to_string(f) + ", \"string\": \"" + a.fstr + "\", \"prefailure\": " +
                 ((f & 1) ? "true" : "false") + ", \"updated_online\": " + ((f & 2) ? "true" : "false") +
                 ", \"performance\": " + ((f & 4) ? "true" : "false") + ", \"error_rate\": " +
                 ((f & 8) ? "true" : "false") + ", \"event_count\": " + ((f & 16) ? "true" : "false") +
                 ", \"auto_keep\": " + ((f & 32) ? "true" : "false") + "}, \"raw\": {\"value\": " +
                 std::to_string(a.raw) + ", \"string\": \"" + std::to_string(a.raw) + "\"}}";
    }
    // The raw strings need the J delimiter because the text itself contains a closing bracket
    // followed by a quote, in "(local build)", which would end a plain raw string. The exit_status
    // inside stays 0 whatever status the fake tool exits with.
    return R"J({
  "json_format_version": [1, 0],
  "smartctl": {
    "version": [7, 3],
    "svn_revision": "5338",
    "platform_info": "armv7l-linux-5.15.0-pelrin",
    "build_info": "(local build)",
    "argv": ["smartctl", "-j", "-H", "-A", "-i", ")J" +
           dev + R"J("],
    "exit_status": 0
  },
  "device": {"name": ")J" +
           dev + R"J(", "info_name": ")J" + dev + R"J( [SAT]", "type": "sat", "protocol": "ATA"},
  "model_family": "Western Digital Red",
  "model_name": "WDC WD40EFZX-68AWUN0",
  "serial_number": ")J" +
           serial + R"J(",
  "wwn": {"naa": 5, "oui": 3274, "id": 11395846411},
  "firmware_version": "81.00B81",
  "user_capacity": {"blocks": 7814037168, "bytes": 4000787030016},
  "logical_block_size": 512,
  "physical_block_size": 4096,
  "rotation_rate": 5400,
  "form_factor": {"ata_value": 2, "name": "3.5 inches"},
  "trim": {"supported": false},
  "in_smartctl_database": false,
  "ata_version": {"string": "ACS-3 T13/2161-D revision 5", "major_value": 2046, "minor_value": 109},
  "sata_version": {"string": "SATA 3.1", "value": 127},
  "interface_speed": {"max": {"sata_value": 14, "string": "6.0 Gb/s", "units_per_second": 60, "bits_per_unit": 100000000},
                      "current": {"sata_value": 3, "string": "6.0 Gb/s", "units_per_second": 60, "bits_per_unit": 100000000}},
  "local_time": {"time_t": 1718003600, "asctime": "Mon Jun 10 07:13:20 2024 UTC"},
  "smart_support": {"available": true, "enabled": true},
  "smart_status": {"passed": true},
  "ata_smart_attributes": {
    "revision": 16,
    "table": [
)J" + attrs + R"J(
    ]
  },
  "power_on_time": {"hours": )J" +
           std::to_string(hours) + R"J(},
  "power_cycle_count": 112,
  "temperature": {"current": )J" +
           std::to_string(temp) + R"J(}
}
)J";
}

// A box with two disks (sda, sdb) and the block devices that must not be
// listed as disks.
void twoDiskTree(const Tree& t) {
    // sdb is made before sda, so a sorted result cannot come from creation order. sdaa is among
    // the names expected to be left out: the tests that use this tree want single-letter sd disks
    // only.
    for (const char* d : {"sdb", "sda", "md0", "md1", "mtdblock0", "loop0", "sdaa", "ram0"}) {
        t.mkdir(std::string("sys/block/") + d);
    }
}

TEST(Disks, FromSmartctlReports) {
    Tree t;
    // PATH becomes the fake tools' folder alone. The smartctl found is then the script written
    // below, and that script has to call cat by its full path.
    PathGuard path(t.bin());
    twoDiskTree(t);
    // The helper makes only sda and sdb, and this test needs a third disk that cannot be opened.
    t.mkdir("sys/block/sdc");
    t.write("smart/sda.json", smartReport("/dev/sda", "WD-WX12D80A1234", 0, 0, 36, 18234));
    t.write("smart/sdb.json", smartReport("/dev/sdb", "WD-WX12D80A5678", 112, 8, 37, 18229));
    // Plain text instead of JSON, to show what is reported when the output cannot be parsed and
    // the exit status says the device did not open.
    t.write("smart/sdc.json", "Smartctl open device: /dev/sdc failed: No such device\n");
    // Exit status 64 on sdb: its error log has entries, the report still
    // valid; 2 on sdc: the device could not be opened.
    t.tool("smartctl", "[ \"$1 $2 $3 $4\" = \"-j -H -A -i\" ] || exit 1\n"
                       "/bin/cat " + t.path("smart") + "/${5##*/}.json\n"
                       "case \"$5\" in /dev/sdb) exit 64;; /dev/sdc) exit 2;; esac");
    auto disks = Linux(t.root()).Disks();
    ASSERT_EQ(disks.size(), 3u);

    const DiskHealth& a = disks[0];
    EXPECT_EQ(a.Dev, "/dev/sda");
    EXPECT_EQ(a.Model, "WDC WD40EFZX-68AWUN0");
    EXPECT_EQ(a.Serial, "WD-WX12D80A1234");
    EXPECT_EQ(a.SizeBytes, 4000787030016);
    EXPECT_TRUE(a.Passed);
    EXPECT_EQ(a.Reallocated, 0);
    EXPECT_EQ(a.Pending, 0);
    EXPECT_EQ(a.TempC, 36);
    EXPECT_EQ(a.PowerOnHrs, 18234);
    EXPECT_FALSE(a.SmartUnavailable);
    EXPECT_EQ(a.Err, "");
    // Evidence is capped; the report was parsed whole.
    const std::string full = smartReport("/dev/sda", "WD-WX12D80A1234", 0, 0, 36, 18234);
    // Guards the fixture itself. If the report shrank until attribute 197 lay within the first
    // 4000 characters, sdb's Pending of 8 below would no longer show that parsing comes before
    // clipping.
    ASSERT_GT(full.find("\"id\": 197"), 4000u);
    // The order is trim, then clip. The other way round, leading white space would use up part of
    // the cap.
    EXPECT_EQ(a.Evidence, clip(std::string(base::trimSpace(full))));

    const DiskHealth& b = disks[1];
    EXPECT_EQ(b.Dev, "/dev/sdb");
    EXPECT_EQ(b.Reallocated, 112);
    EXPECT_EQ(b.Pending, 8);
    EXPECT_EQ(b.TempC, 37);
    EXPECT_EQ(b.Err, "");  // non-zero exit, valid report

    const DiskHealth& c = disks[2];
    EXPECT_EQ(c.Dev, "/dev/sdc");
    // The output holds no JSON message to quote, so the error uses a general sentence for the
    // status. Where the report does carry a message, as in the exit status test below, that text
    // is quoted instead.
    EXPECT_EQ(c.Err, "smartctl: SMART unavailable: the device could not be opened (exit status 2)");
    EXPECT_EQ(c.Evidence, "Smartctl open device: /dev/sdc failed: No such device");
    EXPECT_EQ(c.Model, "");
    EXPECT_FALSE(c.Passed);
    // Passed is false for a disk that failed and for one that could not be asked. This flag
    // separates the two, so Passed must not be read without it.
    EXPECT_TRUE(c.SmartUnavailable);
}

TEST(Disks, SmallReports) {
    struct Case {
        const char* name;
        const char* report;
        int64_t realloc, pending;
        bool passed;
        std::string errPrefix;  // empty: no error
    };
    // In "later id wins" attribute 5 appears with raw 1 and then raw 3, so Reallocated is 3; 197
    // gives Pending 2, and the 99 of attribute 198 goes into neither. An absent or mistyped
    // smart_status reads as not passed but is no error, while output that is not JSON is one.
    const Case cases[] = {
        {"empty object", "{}", 0, 0, false, ""},
        {"later id wins",
         R"({"smart_status": {"passed": true}, "ata_smart_attributes": {"table": [
             {"id": 5, "raw": {"value": 1}}, {"id": 197, "raw": {"value": 2}}, {"id": 5, "raw": {"value": 3}},
             {"id": 198, "raw": {"value": 99}}]}})",
         3, 2, true, ""},
        {"failed health", R"({"smart_status": {"passed": false}})", 0, 0, false, ""},
        {"wrong types count as missing", R"({"model_name": 7, "smart_status": "yes", "ata_smart_attributes": []})", 0,
         0, false, ""},
        {"not json, exit 0", "smartctl: unknown option", 0, 0, false, "smartctl: [json.exception.parse_error"},
        {"empty output", "", 0, 0, false, "smartctl: [json.exception.parse_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        PathGuard path(t.bin());
        t.mkdir("sys/block/sda");
        t.write("report", c.report);
        // The report goes through a file so that its quotes need no shell escaping, and exec makes
        // cat's exit status, 0, the script's own.
        t.tool("smartctl", "exec /bin/cat " + t.path("report"));
        auto disks = Linux(t.root()).Disks();
        ASSERT_EQ(disks.size(), 1u);
        EXPECT_EQ(disks[0].Reallocated, c.realloc);
        EXPECT_EQ(disks[0].Pending, c.pending);
        EXPECT_EQ(disks[0].Passed, c.passed);
        if (c.errPrefix.empty()) {
            EXPECT_EQ(disks[0].Err, "");
        } else {
            // Only the start is compared, because the rest of the message is the JSON library's
            // own wording and position.
            EXPECT_TRUE(base::startsWith(disks[0].Err, c.errPrefix)) << disks[0].Err;
        }
    }
}

// smartctl's JSON output as it prints it, with the exit status it exits
// with: a health reading only where the status bits say one was made.
TEST(Disks, ExitStatusBitsDecideWhatTheReportMeans) {
    // The recorded outputs are read from the source tree, so the test does not depend on the
    // folder it is run from.
    const std::string recorded = std::string(PELRIN_SOURCE_DIR) + "/tests/hw/smartctl/";
    struct Case {
        const char* name;
        std::string file;  // recorded output, or empty for the healthy report below
        int status;
        std::string err;
        bool passed, unavailable;
        std::string model;
        int64_t realloc, pending;
    };
    // The status is a bit mask. Bits 1, 2 and 4 mean no health reading was made, and 24 is 16+8, a
    // failing disk whose report is still used. Bit 64 only notes old log entries. The last case
    // sets 8 on a report that says passed, and the status wins. With 4 the disk did answer, so its
    // model is kept although its health is unknown.
    const Case cases[] = {
        {"vanished device", "open-failed.json", 2,
         "smartctl: SMART unavailable: Smartctl open device: /dev/sdc failed: No such device (exit status 2)", false,
         true, "", 0, 0},
        {"USB bridge smartctl does not know", "unknown-type.json", 1,
         "smartctl: SMART unavailable: /dev/sdc: Unable to detect device type (exit status 1)", false, true, "", 0, 0},
        {"USB bridge refusing the pass-through", "usb-bridge-refused.json", 2,
         "smartctl: SMART unavailable: Smartctl open device: /dev/sdc [USB JMicron] failed: Inappropriate ioctl for "
         "device (exit status 2)",
         false, true, "", 0, 0},
        {"SMART disabled", "smart-disabled.json", 4,
         "smartctl: SMART unavailable: SMART Disabled. Use option -s with argument 'on' to enable it. (exit status 4)",
         false, true, "ST2000DM008-2FR102", 0, 0},
        {"disk failing", "failing.json", 24, "", false, false, "WDC WD40EFZX-68AWUN0", 4012, 16},
        {"healthy, errors in its log", "", 64, "", true, false, "WDC WD40EFZX-68AWUN0", 0, 0},
        {"report says passed, status says failing", "", 8, "", false, false, "WDC WD40EFZX-68AWUN0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        PathGuard path(t.bin());
        t.mkdir("sys/block/sdc");
        const std::string report = c.file.empty() ? t.path("report.json") : recorded + c.file;
        if (c.file.empty()) t.write("report.json", smartReport("/dev/sdc", "WD-WX12D80A9999", 0, 0, 35, 100));
        // The path is quoted for the shell, and the explicit exit replaces cat's status with the
        // one under test.
        t.tool("smartctl", "/bin/cat '" + report + "'; exit " + std::to_string(c.status));
        auto disks = Linux(t.root()).Disks();
        ASSERT_EQ(disks.size(), 1u);
        const DiskHealth& d = disks[0];
        EXPECT_EQ(d.Dev, "/dev/sdc");
        EXPECT_EQ(d.Err, c.err);
        EXPECT_EQ(d.Passed, c.passed);
        EXPECT_EQ(d.SmartUnavailable, c.unavailable);
        EXPECT_EQ(d.Model, c.model);
        EXPECT_EQ(d.Reallocated, c.realloc);
        EXPECT_EQ(d.Pending, c.pending);
        // The raw output is kept in every case, also when no health could be read from it.
        EXPECT_FALSE(d.Evidence.empty());
    }
    // A run that never exited (killed at its deadline) reads nothing.
    const base::Error killed("timed out after 20s");
    // The output handed in is a complete healthy report, yet the run error takes precedence and
    // the disk does not pass. With -1 there is no exit status to name, so the error lacks the
    // "(exit status ...)" ending seen above.
    DiskHealth d = smartDisk("/dev/sdc", smartReport("/dev/sdc", "X", 0, 0, 35, 100), &killed, -1);
    EXPECT_EQ(d.Err, "smartctl: SMART unavailable: timed out after 20s");
    EXPECT_FALSE(d.Passed);
    EXPECT_TRUE(d.SmartUnavailable);
}

// With no smartctl to run, the disks are described from kernel files. Size, model and temperature
// can be filled in this way, but health and serial number cannot.
TEST(Disks, FromSysfsWithoutSmartctl) {
    Tree t;
    PathGuard path(t.bin());  // no smartctl
    twoDiskTree(t);
    t.write("sys/block/sda/size", "7814037168\n");
    t.write("sys/block/sda/device/vendor", "ATA     \n");
    t.write("sys/block/sda/device/model", "WDC WD40EFZX-68AWUN0\n");
    t.write("sys/block/sdb/device/model", "WDC WD40EFZX-68AWUN0\n");  // no size, no vendor
    // A sensor that belongs to no disk. Its 52000 must not end up as a disk temperature, so the
    // sensor's name has to be checked.
    t.write("sys/class/hwmon/hwmon0/name", "armada_thermal\n");
    t.write("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
    t.write("sys/class/hwmon/hwmon1/name", "drivetemp\n");
    t.write("sys/class/hwmon/hwmon1/temp1_input", "36000\n");
    // This folder ties the sensor to sda. With several drive sensors present, the name drivetemp
    // alone does not say whose temperature it is.
    t.mkdir("sys/class/hwmon/hwmon1/device/block/sda");
    // sdb's drive sensor cannot be read.
    t.write("sys/class/hwmon/hwmon2/name", "drivetemp\n");
    t.mkdir("sys/class/hwmon/hwmon2/device/block/sdb");

    auto disks = Linux(t.root()).Disks();
    ASSERT_EQ(disks.size(), 2u);
    const DiskHealth& a = disks[0];
    EXPECT_EQ(a.Dev, "/dev/sda");
    EXPECT_TRUE(a.SmartUnavailable);
    EXPECT_FALSE(a.Passed);
    // The kernel counts size in 512-byte sectors whatever the disk's own block size: 7814037168 *
    // 512 is 4000787030016, the same figure the smartctl report gives.
    EXPECT_EQ(a.SizeBytes, 7814037168LL * 512);
    EXPECT_EQ(a.Model, "WDC WD40EFZX-68AWUN0");
    // Sensor files hold thousandths of a degree, so 36000 becomes 36.
    EXPECT_EQ(a.TempC, 36);
    EXPECT_EQ(a.Serial, "");
    EXPECT_EQ(a.Err, "");
    // Evidence shows the values as read, before conversion: sectors instead of bytes, and 36000
    // instead of 36. The padded vendor text is not used.
    EXPECT_EQ(a.Evidence,
              "sysfs /sys/block/sda: size=7814037168 sectors, model=WDC WD40EFZX-68AWUN0, drivetemp=36000 "
              "(smartctl not installed: health unknown)");

    const DiskHealth& b = disks[1];
    EXPECT_EQ(b.Dev, "/dev/sdb");
    EXPECT_EQ(b.SizeBytes, 0);
    // Zero stands for "not known" here, for size and temperature alike. The evidence simply leaves
    // those two parts out.
    EXPECT_EQ(b.TempC, 0);
    EXPECT_EQ(b.Evidence, "sysfs /sys/block/sdb: model=WDC WD40EFZX-68AWUN0 (smartctl not installed: health unknown)");
}

TEST(Disks, SysfsDiskWithNothingReadable) {
    Tree t;
    // Calls the fallback directly for a disk with no files at all. The path is given as the box
    // would see it and is looked up below the root.
    DiskHealth d = Linux(t.root()).sysfsDisk("/sys/block/sdz");
    EXPECT_EQ(d.Dev, "/dev/sdz");
    EXPECT_EQ(d.Model, "");
    EXPECT_TRUE(d.SmartUnavailable);
    // The model part is printed even when empty, unlike size and drivetemp, which appear only when
    // they could be read.
    EXPECT_EQ(d.Evidence, "sysfs /sys/block/sdz: model= (smartctl not installed: health unknown)");
}

TEST(Disks, NoDisks) {
    Tree t;
    // The tree has no sys/block folder at all, and the answer is an empty list, not an exception.
    EXPECT_TRUE(Linux(t.root()).Disks().empty());
}

// ---- volume ----

TEST(Volume, OfATemporaryFolder) {
    Tree t;
    auto [v, r] = Linux("/nonexistent-root").Volume(t.root());  // taken as given, not below the root
    EXPECT_EQ(v.Mount, t.root());
    EXPECT_FALSE(r.failed()) << r.Err;
    EXPECT_GT(v.TotalBytes, 0);
    EXPECT_GE(v.FreeBytes, 0);
    // Free space is what an ordinary user may still fill (bavail), so blocks held back for root
    // are not part of it.
    EXPECT_LE(v.FreeBytes, v.TotalBytes);
    EXPECT_EQ(r.Value, std::to_string(v.FreeBytes));
    EXPECT_EQ(r.Source, "statfs");

    std::string blocks, bavail, bsize, flags;
    // This has to be an ASSERT: the captured digits are converted with stoll below, which throws
    // on an empty string.
    ASSERT_TRUE(RE2::FullMatch(r.Evidence, R"(statfs\(.*\): blocks=(\d+) bavail=(\d+) bsize=(\d+) flags=(0x[0-9a-f]+))",
                               &blocks, &bavail, &bsize, &flags))
        << r.Evidence;
    EXPECT_TRUE(base::startsWith(r.Evidence, "statfs(" + t.root() + "): "));
    // The byte counts are checked against the evidence of the same reading. A second statfs call
    // could see other free space if something wrote to the disk in between.
    EXPECT_EQ(std::stoll(blocks) * std::stoll(bsize), v.TotalBytes);
    EXPECT_EQ(std::stoll(bavail) * std::stoll(bsize), v.FreeBytes);

    // A fresh call is good enough for the mount flags, which do not shift from moment to moment as
    // free space does.
    struct statfs st{};
    ASSERT_EQ(::statfs(t.root().c_str(), &st), 0);
    // Bit 1 of the flags is the read-only mark. The evidence prints the flags in hexadecimal, and
    // stoull accepts the 0x prefix in base 16.
    EXPECT_EQ(v.ReadOnly, (st.f_flags & 1) != 0);
    EXPECT_EQ(std::stoull(flags, nullptr, 16) & 1, v.ReadOnly ? 1u : 0u);
}

TEST(Volume, MissingPath) {
    Tree t;
    const std::string gone = t.path("gone");
    auto [v, r] = Linux(t.root()).Volume(gone);
    EXPECT_EQ(v.Mount, gone);
    EXPECT_EQ(v.TotalBytes, 0);
    // On failure Source carries the path, while a good reading has plain "statfs" and puts the
    // path in Evidence. The error text then need not repeat it.
    EXPECT_EQ(r.Source, "statfs(" + gone + ")");
    EXPECT_EQ(r.Err, "no such file or directory");
    EXPECT_EQ(r.Value, "");
}

// ---- UPS ----

TEST(UPS, Readings) {
    struct Case {
        const char* name;
        const char* script;  // nullptr: upsc not installed
        std::string value, evidence;
        bool failed;
    };
    // With two units the first line becomes the value and the evidence keeps both. The scripts use
    // only what the shell has built in, since PATH holds nothing but the fake tools.
    const Case cases[] = {
        {"two units", "[ \"$*\" = \"-l\" ] || exit 1\nprintf 'eaton5e\\nrackups\\n'", "eaton5e", "eaton5e\nrackups",
         false},
        {"no daemon", "echo 'Error: Connection failure: Connection refused'; exit 1", "",
         "Error: Connection failure: Connection refused", true},
        {"no units", "exit 0", "", "", true},
        {"not installed", nullptr, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        PathGuard path(t.bin());
        // Without a script the folder on PATH stays empty, which is how the tool comes to be not
        // installed.
        if (c.script) t.tool("upsc", c.script);
        Reading r = Linux(t.root()).UPS();
        EXPECT_EQ(r.Source, "upsc -l");
        EXPECT_EQ(r.Value, c.value);
        EXPECT_EQ(r.Evidence, c.evidence);
        // All three failures give the same error text. What differs is the evidence: only the "no
        // daemon" case leaves the tool's own message there.
        EXPECT_EQ(r.Err, c.failed ? "no UPS detected" : "");
    }
}

}  // namespace
}  // namespace pelrin::hw
