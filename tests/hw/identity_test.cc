// Identity and boot-flash readings of the Linux probe over fixture trees
// shaped like a WD My Cloud EX2 Ultra (Armada 385).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "hw/linux.h"
#include "tree.h"

namespace pelrin::hw {
namespace {

using testing::PathGuard;
using testing::Tree;
using namespace std::string_literals;

// Builds a small Tree of kernel files, points Linux at its root and checks the Reading that comes
// back: Value is the result, Source the file or command it came from, Evidence the text behind it
// and Err the reason for a failure. Source gives paths as on the device, without the tree's root.
// Tests of readings that can come from fw_printenv set a PathGuard on t.bin() before the probe
// runs, so the tool is either the test's own script or absent. The two tables here are shared by
// the memory, partition and U-Boot tests.
constexpr const char* kProcMtd =
    "dev:    size   erasesize  name\n"
    "mtd0: 00500000 00020000 \"U-Boot\"\n"
    "mtd1: 00500000 00020000 \"uImage\"\n"
    "mtd2: 00500000 00020000 \"uRamdisk\"\n"
    "mtd3: 00b00000 00020000 \"image.cfs\"\n"
    "mtd4: 00a00000 00020000 \"rescue fw\"\n"
    "mtd5: 01400000 00020000 \"config\"\n"
    "mtd6: 00a00000 00020000 \"reserve1\"\n"
    "mtd7: 00a00000 00020000 \"reserve2\"\n";

// MemTotal is the line MemoryBytes uses: 1009552 kB * 1024 = 1033781248 bytes.
constexpr const char* kMeminfo =
    "MemTotal:        1009552 kB\n"
    "MemFree:          484120 kB\n"
    "MemAvailable:     731460 kB\n"
    "Buffers:           20816 kB\n"
    "Cached:           260532 kB\n"
    "SwapCached:            0 kB\n"
    "Active:           197548 kB\n";

// The order matters: in the first file the NULs stand after the space and newline, so trimming
// white space first would stop at the NULs and leave both behind. A NUL inside the text is kept.
// The s suffix gives the literals their full length; without it they would end at the first NUL.
TEST(ReadTrim, RemovesTrailingNulsThenWhiteSpace) {
    Tree t;
    t.write("a", "  WD My Cloud EX2 Ultra \n\0\0"s);
    t.write("b", "x\0y\0"s);
    EXPECT_EQ(readTrim(t.path("a")).value(), "WD My Cloud EX2 Ultra");
    EXPECT_EQ(readTrim(t.path("b")).value(), "x\0y"s);
    auto missing = readTrim(t.path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
}

// The cap applies to the text alone. The marker is added after the 4000 bytes, so a clipped result
// is longer than 4000, while a text of exactly 4000 bytes comes back unchanged.
TEST(Clip, CapsAtFourThousandBytes) {
    const std::string exact(4000, 'a');
    EXPECT_EQ(clip(exact), exact);
    const std::string over = exact + "b";
    EXPECT_EQ(clip(over), exact + "\n\u2026 (truncated)");
    EXPECT_EQ(clip(""), "");
}

// Readable sources are all reported, not just the first: values are joined with " | " and their
// paths with ", ", in the same order. A file that is empty once trimmed adds neither a value nor a
// path. With no source left, Source still names the device tree, so the failed reading says where
// it looked.
TEST(Model, SourcesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string value, source, err;
    };
    const std::vector<Case> cases = {
        {"device tree with NUL", {{"proc/device-tree/model", "WD My Cloud EX2 Ultra\0"s}},
         "WD My Cloud EX2 Ultra", "/proc/device-tree/model", ""},
        {"device tree and /etc/model",
         {{"etc/model", "MyCloudEX2Ultra\n"}, {"proc/device-tree/model", "WD My Cloud EX2 Ultra\0"s}},
         "WD My Cloud EX2 Ultra | MyCloudEX2Ultra", "/proc/device-tree/model, /etc/model", ""},
        {"all three",
         {{"proc/device-tree/model", "WD My Cloud EX2 Ultra\0"s},
          {"etc/model", "MyCloudEX2Ultra"},
          {"usr/local/config/model", "WDMyCloudEX2Ultra\n"}},
         "WD My Cloud EX2 Ultra | MyCloudEX2Ultra | WDMyCloudEX2Ultra",
         "/proc/device-tree/model, /etc/model, /usr/local/config/model", ""},
        {"empty device tree skipped",
         {{"proc/device-tree/model", "\0"s}, {"usr/local/config/model", "MyCloudEX2Ultra"}}, "MyCloudEX2Ultra",
         "/usr/local/config/model", ""},
        {"nothing readable", {}, "", "/proc/device-tree/model", "no model source readable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        for (const auto& [path, content] : c.files) t.write(path, content);
        Reading r = Linux(t.root()).Model();
        EXPECT_EQ(r.Value, c.value);
        EXPECT_EQ(r.Source, c.source);
        EXPECT_EQ(r.Evidence, c.value);
        EXPECT_EQ(r.Err, c.err);
    }
}

// The entries contain commas themselves, so only the NUL separates them. The first entry becomes
// Value, and Evidence lists them all joined with ", ". The NUL that ends the last entry must not
// produce an empty fourth one.
TEST(BoardRevision, CompatibleSplitAtNul) {
    Tree t;
    PathGuard path(t.bin());
    t.write("proc/device-tree/compatible", "wd,mcex2u\0marvell,armada385\0marvell,armada380\0"s);
    Reading r = Linux(t.root()).BoardRevision();
    EXPECT_EQ(r.Value, "wd,mcex2u");
    EXPECT_EQ(r.Evidence, "wd,mcex2u, marvell,armada385, marvell,armada380");
    EXPECT_EQ(r.Source, "/proc/device-tree/compatible");
    EXPECT_FALSE(r.failed());
}

// The tree has no compatible file, so the probe has to ask the tool. The script fails for any
// arguments other than -n board_rev, which pins the command line, and the spaces around A2 check
// that its output is trimmed.
TEST(BoardRevision, FallsBackToUBootEnvironment) {
    Tree t;
    PathGuard path(t.bin());
    t.tool("fw_printenv", R"([ "$1" = "-n" ] && [ "$2" = "board_rev" ] || exit 1
echo "  A2 ")");
    Reading r = Linux(t.root()).BoardRevision();
    EXPECT_EQ(r.Value, "A2");
    EXPECT_EQ(r.Evidence, "A2");
    EXPECT_EQ(r.Source, "fw_printenv board_rev");
    EXPECT_FALSE(r.failed());
}

// A missing tool, a failing one and one that succeeds without output all end in the same error.
// Source then names the device tree file, not the tool that was tried after it. What a failing
// tool printed is not taken as a revision.
TEST(BoardRevision, NotReadable) {
    struct Case {
        const char* name;
        const char* script;  // nullptr: no fw_printenv at all
    };
    for (const Case& c : {Case{"tool missing", nullptr}, Case{"tool fails", "echo 'Cannot parse config file'; exit 1"},
                          Case{"prints nothing", "exit 0"}}) {
        SCOPED_TRACE(c.name);
        Tree t;
        PathGuard path(t.bin());
        if (c.script) t.tool("fw_printenv", c.script);
        Reading r = Linux(t.root()).BoardRevision();
        EXPECT_EQ(r.Err, "board revision not readable");
        EXPECT_EQ(r.Source, "/proc/device-tree/compatible");
        EXPECT_EQ(r.Value, "");
    }
}

TEST(MemoryBytes, FirstLineOfMeminfo) {
    Tree t;
    t.write("proc/meminfo", kMeminfo);
    auto [bytes, r] = Linux(t.root()).MemoryBytes();
    EXPECT_EQ(bytes, 1033781248);
    EXPECT_EQ(r.Value, "1033781248");
    EXPECT_EQ(r.Source, "/proc/meminfo");
    EXPECT_EQ(r.Evidence, "MemTotal:        1009552 kB");
    EXPECT_FALSE(r.failed());
}

TEST(MemoryBytes, Failures) {
    {
        Tree t;
        auto [bytes, r] = Linux(t.root()).MemoryBytes();
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(r.Source, "/proc/meminfo");
        EXPECT_NE(r.Err.find("no such file or directory"), std::string::npos) << r.Err;
    }
    {
        Tree t;
        // The label is there but no figure follows it. This is an error, and the offending line is
        // kept as Evidence.
        t.write("proc/meminfo", "MemTotal:\nMemFree: 1 kB\n");
        auto [bytes, r] = Linux(t.root()).MemoryBytes();
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(r.Evidence, "MemTotal:");
        EXPECT_EQ(r.Err, "unparseable");
    }
    {
        Tree t;
        // A word where the figure belongs is treated differently from a missing one: it reads as 0
        // and the reading does not count as failed. Callers that need a real size must check for 0
        // as well as for Err.
        t.write("proc/meminfo", "MemTotal: lots kB\n");
        auto [bytes, r] = Linux(t.root()).MemoryBytes();
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(r.Value, "0");
        EXPECT_FALSE(r.failed());
    }
}

// Sizes in the table are hexadecimal byte counts: 00500000 is 5 * 2^20 = 5242880, and 01400000 is
// 20971520. The header line is not counted, and a quoted name may contain a space.
TEST(MTDPartitions, KernelTable) {
    Tree t;
    t.write("proc/mtd", kProcMtd);
    auto [parts, r] = Linux(t.root()).MTDPartitions();
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[0].Dev, "mtd0");
    EXPECT_EQ(parts[0].Name, "U-Boot");
    EXPECT_EQ(parts[0].Size, 5242880);
    EXPECT_EQ(parts[4].Dev, "mtd4");
    EXPECT_EQ(parts[4].Name, "rescue fw");
    EXPECT_EQ(parts[4].Size, 10485760);
    EXPECT_EQ(parts[5].Size, 20971520);
    EXPECT_EQ(r.Value, "8");
    EXPECT_EQ(r.Source, "/proc/mtd");
    // The expected text is the whole table without its final newline.
    EXPECT_EQ(r.Evidence, std::string(kProcMtd, std::string(kProcMtd).size() - 1));
    EXPECT_FALSE(r.failed());
}

// Three of the five rows survive. A size that is not hexadecimal gives 0 but keeps the row, and
// the colon after the device and the quotes around the name are optional. A row without a name, or
// whose device is not an mtd, is dropped.
TEST(MTDPartitions, OddRows) {
    Tree t;
    t.write("proc/mtd",
            "dev:    size   erasesize  name\n"
            "mtd0: 00100000 00010000 \"spi  boot\"\n"  // label with two spaces: fields joined by one
            "mtd1: zz 00010000 \"bad size\"\n"
            "mtd2 00200000 00010000 plain\n"
            "mtd3: 00100000 00010000\n"                 // too few fields
            "ubi0: 00100000 00010000 \"not mtd\"\n");
    auto [parts, r] = Linux(t.root()).MTDPartitions();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].Name, "spi boot");
    EXPECT_EQ(parts[1].Size, 0);
    EXPECT_EQ(parts[2].Dev, "mtd2");
    EXPECT_EQ(parts[2].Name, "plain");
    EXPECT_EQ(r.Value, "3");
}

// Value stays empty instead of "0", which keeps an unreadable table apart from one that lists no
// partitions.
TEST(MTDPartitions, Missing) {
    Tree t;
    auto [parts, r] = Linux(t.root()).MTDPartitions();
    EXPECT_TRUE(parts.empty());
    EXPECT_EQ(r.Source, "/proc/mtd");
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.Value, "");
}

TEST(ReadMTD, RefusesBadNamesWithoutOpening) {
    Tree t;
    // Every name below would open something if it were used as a path.
    t.write("x", "secret");
    t.write("dev/mtd", "flash");
    t.write("dev/mtd0a", "flash");
    t.write("dev/mtd0", "flash");
    t.write("dev/mtd0\n", "flash");
    Linux probe(t.root());
    // The s suffix matters for "mtd0\0": as a C string it would shrink to the valid name mtd0, and
    // the test would no longer cover a name with a NUL in it.
    for (const std::string& name : {"../x"s, "mtd"s, "mtd0a"s, "mtd0/../../x"s, ""s, "mtd0\n"s, "/dev/mtd0"s,
                                    "mtd0\0"s, "MTD0"s, " mtd0"s}) {
        SCOPED_TRACE(name);
        auto r = probe.ReadMTD(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "bad mtd device " + base::quote(name));
    }
    // The loop builds its expected text with base::quote; this spells one message out in full.
    EXPECT_EQ(probe.ReadMTD("mtd0a").error().message(), "bad mtd device \"mtd0a\"");
}

TEST(ReadMTD, ReadsWholeDevice) {
    Tree t;
    // The image is larger than 64 KiB, so a read that stopped after one block of that size would
    // come back short. The bytes put in at offset 100 include a NUL, which must not end the data.
    std::string image(70000, '\xff');
    image.replace(100, 5, "\0\1\2\3\4"s);
    t.write("dev/mtd12", image);
    Linux probe(t.root());
    EXPECT_EQ(probe.ReadMTD("mtd12").value(), image);
    // A well-formed name without a device gives the system's error, unlike the refused names
    // above.
    auto missing = probe.ReadMTD("mtd9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
}

// Flash images with binary junk, including bytes that are not UTF-8, around
// the version text.
std::string flashImage(const std::string& text) {
    // The false start has no digits after "20", so the scan has to move on past it to reach the
    // real text.
    std::string img = "\x00\x00\xea\x1f\x80\xfe\xc3\x28 U-Boot 20xx.\n"s;  // invalid UTF-8, a false start
    img += std::string(512, '\xa5');
    img += text;
    // The NUL ends the version text. The complete version that follows it must not be appended to
    // the result, nor win over the first one.
    img += std::string(1, '\0');
    img += "U-Boot 2099.99 later\n"s + std::string(256, '\xff');
    return img;
}

TEST(UBootVersion, ScansFlashWhenToolMissing) {
    Tree t;
    PathGuard path(t.bin());
    t.write("proc/mtd", kProcMtd);
    t.write("dev/mtd0", flashImage("U-Boot 2013.01-SIM (Sim Build)"));
    Reading r = Linux(t.root()).UBootVersion();
    EXPECT_EQ(r.Value, "U-Boot 2013.01-SIM (Sim Build)");
    EXPECT_EQ(r.Evidence, "U-Boot 2013.01-SIM (Sim Build)");
    EXPECT_EQ(r.Source, "/dev/mtd0 (strings)");
    EXPECT_FALSE(r.failed());
}

// Partitions are chosen by name without regard to case, as "SecondBOOT" shows, and the search goes
// on past one without a match or one that cannot be read. The rootfs image holds a valid version
// ahead of the right one, so searching it would give the wrong answer.
TEST(UBootVersion, SearchesOnlyBootPartitionsInOrder) {
    Tree t;
    PathGuard path(t.bin());
    // Text printed by a tool that then fails is not used as the version.
    t.tool("fw_printenv", "echo 'Cannot read environment, using default'; exit 1");
    t.write("proc/mtd",
            "dev:    size   erasesize  name\n"
            "mtd0: 00100000 00010000 \"spi-env\"\n"
            "mtd1: 00100000 00010000 \"rootfs\"\n"
            "mtd2: 00100000 00010000 \"SecondBOOT\"\n"
            "mtd3: 00100000 00010000 \"u-boot-backup\"\n");
    t.write("dev/mtd0", std::string(4096, '\xff'));          // searched, nothing there
    t.write("dev/mtd1", flashImage("U-Boot 2020.04 rootfs"));  // not searched
    // mtd2 cannot be read: skipped
    // A byte that is not UTF-8 (Latin-1 copyright sign) belongs to the text.
    t.write("dev/mtd3", flashImage("U-Boot 2013.01 (Jul 15 2016 - 16:02:29) \xa9 Marvell\t  "));
    Reading r = Linux(t.root()).UBootVersion();
    EXPECT_EQ(r.Value, "U-Boot 2013.01 (Jul 15 2016 - 16:02:29) \xa9 Marvell");
    EXPECT_EQ(r.Source, "/dev/mtd3 (strings)");
}

// At most 80 bytes are kept after the version number, so 80 of the 200 x's remain. The match also
// starts at the very first byte of the flash.
TEST(UBootVersion, CapsTheTextAfterTheVersion) {
    Tree t;
    PathGuard path(t.bin());
    t.write("proc/mtd", kProcMtd);
    t.write("dev/mtd0", "U-Boot 2013.01" + std::string(200, 'x'));
    Reading r = Linux(t.root()).UBootVersion();
    EXPECT_EQ(r.Value, "U-Boot 2013.01" + std::string(80, 'x'));
}

// Tool and flash hold different versions, which shows that the tool's answer wins and the flash is
// only a fallback.
TEST(UBootVersion, FromTool) {
    Tree t;
    PathGuard path(t.bin());
    t.tool("fw_printenv", R"([ "$1 $2" = "-n ver" ] || exit 1
echo 'U-Boot 2013.01-g3b5c2a1 (Jul 15 2016 - 16:02:29) Marvell version: 2014_T3.0p6')");
    t.write("proc/mtd", kProcMtd);
    t.write("dev/mtd0", flashImage("U-Boot 2013.01-SIM (Sim Build)"));
    Reading r = Linux(t.root()).UBootVersion();
    EXPECT_EQ(r.Value, "U-Boot 2013.01-g3b5c2a1 (Jul 15 2016 - 16:02:29) Marvell version: 2014_T3.0p6");
    EXPECT_EQ(r.Evidence, r.Value);
    EXPECT_EQ(r.Source, "fw_printenv ver");
}

// When both ways fail, Source names the two of them together.
TEST(UBootVersion, NotFound) {
    Tree t;
    PathGuard path(t.bin());
    t.tool("fw_printenv", "exit 0");  // succeeds but prints nothing: the flash is scanned
    t.write("proc/mtd", kProcMtd);
    t.write("dev/mtd0", std::string(8192, '\0'));
    Reading r = Linux(t.root()).UBootVersion();
    EXPECT_EQ(r.Source, "fw_printenv / mtd");
    EXPECT_EQ(r.Err, "U-Boot version not found");
    EXPECT_EQ(r.Value, "");
}

TEST(UBootEnv, CountsLinesOverTheWholeOutput) {
    struct Case {
        size_t lines;
        size_t lineLen;  // bytes per line before the newline
    };
    // Trimmed outputs of 3999 bytes, 4000 exactly, 4001, and well over the cap.
    for (const Case& c : {Case{400, 9}, Case{3, 666}, Case{1, 4001}, Case{500, 30}}) {
        Tree t;
        PathGuard path(t.bin());
        std::string out;
        for (size_t i = 0; i < c.lines; ++i) {
            if (i) out += '\n';
            std::string line = "v" + std::to_string(i) + "=";
            line.resize(c.lineLen, 'x');
            out += line;
        }
        // The extra newlines at both ends must be trimmed before counting, or the count would come
        // out too high.
        t.write("env.txt", "\n" + out + "\n\n");
        // The script refuses any argument, since the whole environment is wanted. cat is called by
        // its full path because the guarded PATH may not contain it.
        t.tool("fw_printenv", "[ $# -eq 0 ] || exit 1\nexec /bin/cat " + t.path("env.txt"));
        SCOPED_TRACE(out.size());
        Reading r = Linux(t.root()).UBootEnv();
        EXPECT_FALSE(r.failed()) << r.Err;
        EXPECT_EQ(r.Value, std::to_string(c.lines));
        EXPECT_EQ(r.Source, "fw_printenv");
        EXPECT_EQ(r.Evidence, clip(out));
        if (out.size() > 4000) {
            // The marker adds 16 bytes, as the ellipsis takes three in UTF-8, for 4016 in all.
            EXPECT_EQ(r.Evidence.size(), 4000 + std::string("\n\u2026 (truncated)").size());
        } else {
            EXPECT_EQ(r.Evidence, out);
        }
    }
}

TEST(UBootEnv, Failures) {
    {
        Tree t;
        PathGuard path(t.bin());
        // Evidence of a failed run holds standard output followed by standard error. Value stays
        // empty, although there are lines that could be counted.
        t.tool("fw_printenv", "echo 'Warning: Bad CRC, using default environment'\necho 'cannot open /dev/mtd1' >&2\nexit 1");
        Reading r = Linux(t.root()).UBootEnv();
        EXPECT_EQ(r.Source, "fw_printenv");
        EXPECT_EQ(r.Evidence, "Warning: Bad CRC, using default environment\ncannot open /dev/mtd1");
        EXPECT_EQ(r.Err, "exit status 1");
        EXPECT_EQ(r.Value, "");
    }
    {
        Tree t;
        PathGuard path(t.bin());
        // Without the tool there is no exit status to report, so Err says that it was not found.
        Reading r = Linux(t.root()).UBootEnv();
        EXPECT_TRUE(r.failed());
        EXPECT_NE(r.Err.find("not found"), std::string::npos) << r.Err;
    }
}

TEST(Name, IsLinux) { EXPECT_EQ(Linux().Name(), "linux"); }

}  // namespace
}  // namespace pelrin::hw
