// The boot-flash backup against the simulated box and small fake probes.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/state_file.h"
#include "checks/backup.h"
#include "hw/sim.h"
#include "support/fake_probe.h"
#include "support/temp_dir.h"

namespace pelrin::checks {
namespace {

using namespace std::chrono_literals;

// Saves each flash partition to its own file and checks what the backup reports about it.
// BackupFlash reads the partition table, creates the folder, reads each partition twice, writes
// the image when both reads agree and compares the file with the flash. It then leaves the boot
// environment and the record itself beside the images. The tests follow this path once with a
// healthy simulated box, and then with a probe that breaks it at chosen points: no table, no
// folder, failed reads and reads that differ. Two small stat helpers look at the files left
// behind.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Unlike modeOf, a path that cannot be examined is an ordinary answer here and not a test failure,
// so this can be used to show that a file was not written.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

TEST(SafeName, Table) {
    // Each unsuitable character becomes one underscore and runs are not merged: "../x" gives
    // three. The two UTF-8 bytes of "Ü" also give a single underscore, so characters are counted
    // and not bytes.
    const std::pair<const char*, const char*> cases[] = {
        {"U-Boot", "u-boot"}, {"rescue fw", "rescue_fw"}, {"image.cfs", "image_cfs"}, {"reserve1", "reserve1"},
        {"../x", "___x"},     {"a/b", "a_b"},             {"", ""},                   {"Über", "_ber"},
    };
    for (const auto& [label, want] : cases) EXPECT_EQ(safeName(label), want) << label;
}

TEST(ShortText, FirstSixteenBytes) {
    EXPECT_EQ(shortText("0123456789abcdef0123"), "0123456789abcdef");
    EXPECT_EQ(shortText("abc"), "abc");
    EXPECT_EQ(shortText(""), "");
}

TEST(WriteSync, CreatesPrivateFilesAndTruncates) {
    test::TempDir tmp;
    const std::string path = base::joinPath(tmp.path(), "img.bin");
    ASSERT_TRUE(writeSync(path, "a longer first content"));
    EXPECT_EQ(modeOf(path), 0600u);
    // The second content is shorter on purpose: without truncation the file would read "shortger
    // first content".
    ASSERT_TRUE(writeSync(path, "short"));
    EXPECT_EQ(*base::readFile(path), "short");
    // Parent folders are not created by writeSync; the caller must have made them.
    auto missing = writeSync(base::joinPath(tmp.path(), "no/such/dir/f"), "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
}

TEST(BackupRecord, TotalBytesAndEvidenceLayout) {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    BackupRecord r{.Dir = "/state/backups/flash-1"};
    // One good part, one whose two reads differ, and one whose file differs from the flash. The
    // last also has a label and a size wider than their columns, which push the line wider and are
    // not cut.
    r.Parts = {
        BackupPart{.Dev = "mtd0", .Name = "U-Boot", .Bytes = 5242880, .Read1 = a, .Read2 = a, .OnDisk = a, .OK = true},
        BackupPart{.Dev = "mtd3", .Name = "image.cfs", .Bytes = 11534336, .Read1 = a, .Read2 = b,
                   .Err = "two reads differ: flash is unstable, do not continue"},
        BackupPart{.Dev = "mtd10", .Name = "averylonglabel", .Bytes = 1234567890, .Read1 = a, .Read2 = a, .OnDisk = c,
                   .Err = "file on disk does not match flash"},
    };
    EXPECT_EQ(r.TotalBytes(), 5242880 + 11534336 + 1234567890);
    // Failed parts count too: 5242880 + 11534336 = 16777216, although the second part is not OK.
    EXPECT_EQ((BackupRecord{.Parts = {r.Parts[0], r.Parts[1]}}).TotalBytes(), 16777216);
    // The device is padded to 5 characters, the label to 10, and the size is right-aligned in 9.
    // The second digest appears only where it differs from the first, and an empty OnDisk prints
    // no file digest.
    EXPECT_EQ(r.Evidence(),
              "backup dir /state/backups/flash-1\n"
              "OK  mtd0  U-Boot       5242880 B  sha256 aaaaaaaaaaaaaaaa\n"
              "BAD mtd3  image.cfs   11534336 B  sha256 aaaaaaaaaaaaaaaa ≠ bbbbbbbbbbbbbbbb"
              " (two reads differ: flash is unstable, do not continue)\n"
              "BAD mtd10 averylonglabel 1234567890 B  sha256 aaaaaaaaaaaaaaaa file ≠ cccccccccccccccc"
              " (file on disk does not match flash)");
    // With no digests at all, both reads are equal and empty, so no "≠" appears and two spaces
    // remain before the error.
    BackupRecord failed{.Dir = "/x", .Parts = {BackupPart{.Dev = "-", .Err = "no flash partitions: gone"}}};
    EXPECT_EQ(failed.Evidence(), "backup dir /x\nBAD -     " + std::string(10, ' ') +
                                     "         0 B  sha256  (no flash partitions: gone)");
}

TEST(BackupFlash, SimulatedFlashIsSavedAndVerified) {
    test::TempDir tmp;
    hw::Sim sim("");
    // Without this the simulated reads would take time.
    sim.ReadDelay = 0ns;
    // Neither "backups" nor the folder below it exists yet, so the backup has to create the
    // parents as well.
    const std::string dir = base::joinPath(tmp.path(), "backups/flash-20261216-035812");
    std::vector<std::tuple<int, int, std::string>> calls;
    const base::Time before = base::Time::now();
    BackupRecord r = BackupFlash(sim, dir, [&](int i, int n, const std::string& dev) { calls.emplace_back(i, n, dev); });

    EXPECT_TRUE(r.OK) << r.Evidence();
    EXPECT_EQ(r.Dir, dir);
    EXPECT_GE(r.At, before);
    EXPECT_EQ(modeOf(dir), 0700u);
    const char* files[] = {"mtd0-u-boot.bin",  "mtd1-uimage.bin",   "mtd2-uramdisk.bin", "mtd3-image_cfs.bin",
                           "mtd4-rescue_fw.bin", "mtd5-config.bin", "mtd6-reserve1.bin", "mtd7-reserve2.bin"};
    auto [table, reading] = sim.MTDPartitions();
    ASSERT_EQ(r.Parts.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const BackupPart& p = r.Parts[i];
        EXPECT_TRUE(p.OK) << p.Dev << ": " << p.Err;
        EXPECT_EQ(p.Dev, table[i].Dev);
        EXPECT_EQ(p.Name, table[i].Name);
        // The simulation serves one byte for each 64 of the partition's size: mtd0's image has
        // 81920 bytes, as the evidence below shows, for a partition of 5 MiB.
        EXPECT_EQ(p.Bytes, table[i].Size / 64);
        EXPECT_EQ(p.File, base::joinPath(dir, files[i]));
        auto content = base::readFile(p.File);
        ASSERT_TRUE(content);
        EXPECT_EQ(*content, *sim.ReadMTD(p.Dev));
        // The digests of both reads and of the file on disk must all agree with a digest computed
        // here from the saved content.
        EXPECT_EQ(p.Read1, sum(*content));
        EXPECT_EQ(p.Read2, p.Read1);
        EXPECT_EQ(p.OnDisk, p.Read1);
        EXPECT_TRUE(p.Err.empty());
        EXPECT_EQ(modeOf(p.File), 0600u);
    }
    EXPECT_EQ(r.TotalBytes(), 1245184);

    EXPECT_EQ(r.Env, sim.UBootEnv().Evidence);
    // The file ends with a newline that the record's Env does not have.
    EXPECT_EQ(*base::readFile(base::joinPath(dir, "uboot-env.txt")), r.Env + "\n");
    EXPECT_EQ(modeOf(base::joinPath(dir, "uboot-env.txt")), 0600u);

    const std::string jsonPath = base::joinPath(dir, "backup.json");
    EXPECT_EQ(modeOf(jsonPath), 0600u);
    auto saved = base::readFile(jsonPath);
    ASSERT_TRUE(saved);
    // The file is the returned record itself, dumped with an indent of 2, so it can be compared as
    // text.
    EXPECT_EQ(*saved, base::dumpJSON(base::Json(r), 2));
    base::Json j = base::Json::parse(*saved);
    EXPECT_EQ(j["parts"][0]["file"], r.Parts[0].File);
    EXPECT_FALSE(j["parts"][0].contains("error"));
    EXPECT_EQ(j["ubootEnv"], r.Env);
    EXPECT_TRUE(j["ok"].get<bool>());

    // One call for each partition with its zero-based index, then a closing call whose index
    // equals the count and whose device is empty: 8 + 1 = 9.
    ASSERT_EQ(calls.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(calls[i], std::make_tuple(i, 8, table[i].Dev));
    EXPECT_EQ(calls[8], std::make_tuple(8, 8, std::string()));

    EXPECT_TRUE(r.Evidence().starts_with("backup dir " + dir + "\nOK  mtd0  U-Boot         81920 B  sha256 " +
                                         shortText(r.Parts[0].Read1) + "\n"));
}

// A flash of three partitions with chosen faults.
class FlakyProbe : public test::FakeProbe {
public:
    // Counts the reads of each device. The faults below depend on it, and the tests use it to show
    // which reads were never tried.
    std::map<std::string, int> reads;
    hw::Reading tableReading{"3", "/proc/mtd", "", ""};
    std::vector<hw::MTDPartition> table = {
        {"mtd0", "U-Boot", 1024}, {"mtd3", "image.cfs", 2048}, {"mtd4", "rescue fw", 1024}, {"mtd5", "config", 512}};

    std::pair<std::vector<hw::MTDPartition>, hw::Reading> MTDPartitions() override { return {table, tableReading}; }
    base::Result<std::string> ReadMTD(const std::string& dev) override {
        // A new map entry starts at 0, so the first read of a device has n = 1.
        const int n = ++reads[dev];
        // The length stays 2048, so only the content can reveal the difference.
        if (dev == "mtd3" && n == 2) return std::string(2048, 'y');  // the flash gives different bytes
        if (dev == "mtd4") return base::fail("input/output error");
        if (dev == "mtd5" && n == 2) return base::fail("device busy");
        for (const auto& p : table)
            if (p.Dev == dev) return std::string(static_cast<size_t>(p.Size), 'x');
        return base::fail("no such partition " + dev);
    }
};

TEST(BackupFlash, FaultyPartitionsAreReportedAndTheRestIsSaved) {
    test::TempDir tmp;
    FlakyProbe probe;
    const std::string dir = base::joinPath(tmp.path(), "b");
    BackupRecord r = BackupFlash(probe, dir);
    EXPECT_FALSE(r.OK);
    // A fault in one partition does not end the run: all four have an entry.
    ASSERT_EQ(r.Parts.size(), 4u);

    const BackupPart& ok = r.Parts[0];
    EXPECT_TRUE(ok.OK);
    EXPECT_TRUE(exists(base::joinPath(dir, "mtd0-u-boot.bin")));

    const BackupPart& unstable = r.Parts[1];
    EXPECT_FALSE(unstable.OK);
    EXPECT_EQ(unstable.Err, "two reads differ: flash is unstable, do not continue");
    EXPECT_EQ(unstable.Read1, sum(std::string(2048, 'x')));
    EXPECT_EQ(unstable.Read2, sum(std::string(2048, 'y')));
    EXPECT_EQ(unstable.Bytes, 2048);
    // When the reads differ nothing is written, so there is no file name and no digest of a file.
    // Both read digests are kept as evidence.
    EXPECT_TRUE(unstable.File.empty());
    EXPECT_TRUE(unstable.OnDisk.empty());
    EXPECT_FALSE(exists(base::joinPath(dir, "mtd3-image_cfs.bin")));

    const BackupPart& unreadable = r.Parts[2];
    EXPECT_EQ(unreadable.Err, "read 1: input/output error");
    EXPECT_EQ(probe.reads["mtd4"], 1) << "no second read after a failed first one";
    EXPECT_EQ(unreadable.Bytes, 0);

    EXPECT_EQ(r.Parts[3].Err, "read 2: device busy");
    // The first read worked, but its digest is not recorded when the second one fails.
    EXPECT_TRUE(r.Parts[3].Read1.empty());

    // The fake's environment is empty: the file still holds one newline.
    EXPECT_EQ(*base::readFile(base::joinPath(dir, "uboot-env.txt")), "\n");
    // The record is saved for a failed backup too, with "ok" false.
    auto saved = base::readFile(base::joinPath(dir, "backup.json"));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(base::Json::parse(*saved)["ok"].get<bool>());

    const std::string evidence = r.Evidence();
    const std::string line = "BAD mtd3  image.cfs       2048 B  sha256 " + shortText(unstable.Read1) + " ≠ " +
                             shortText(unstable.Read2) + " (two reads differ: flash is unstable, do not continue)";
    // The newlines on both sides make sure that the whole line matches and not just a part of it.
    EXPECT_NE(evidence.find("\n" + line + "\n"), std::string::npos) << evidence;
}

TEST(BackupFlash, NoPartitionTableWritesNothing) {
    test::TempDir tmp;
    const std::string dir = base::joinPath(tmp.path(), "b");
    FlakyProbe probe;
    probe.table.clear();
    BackupRecord empty = BackupFlash(probe, dir);
    EXPECT_FALSE(empty.OK);
    ASSERT_EQ(empty.Parts.size(), 1u);
    EXPECT_EQ(empty.Parts[0].Dev, "-");
    // The table is empty but its reading has no error, so nothing follows the colon.
    EXPECT_EQ(empty.Parts[0].Err, "no flash partitions: ");
    EXPECT_FALSE(exists(dir));

    // Now the table has an entry but its reading failed: the error alone is enough to stop before
    // the folder is made.
    probe.tableReading = {"", "/proc/mtd", "", "open /proc/mtd: permission denied"};
    probe.table = {{"mtd0", "U-Boot", 1024}};
    int calls = 0;
    BackupRecord failed = BackupFlash(probe, dir, [&](int, int, const std::string&) { ++calls; });
    ASSERT_EQ(failed.Parts.size(), 1u);
    EXPECT_EQ(failed.Parts[0].Err, "no flash partitions: open /proc/mtd: permission denied");
    EXPECT_FALSE(exists(dir));
    // Not even the closing progress call is made when the backup stops this early.
    EXPECT_EQ(calls, 0);
    // The probe is shared by both runs, so this covers the first one as well.
    EXPECT_TRUE(probe.reads.empty());
}

TEST(BackupFlash, FolderThatCannotBeCreated) {
    test::TempDir tmp;
    // A regular file stands where a parent folder is needed, so the folder cannot be made. That is
    // tried before the first flash read.
    tmp.write("file", "x");
    FlakyProbe probe;
    BackupRecord r = BackupFlash(probe, base::joinPath(tmp.path(), "file/b"));
    EXPECT_FALSE(r.OK);
    ASSERT_EQ(r.Parts.size(), 1u);
    EXPECT_EQ(r.Parts[0].Dev, "-");
    EXPECT_FALSE(r.Parts[0].Err.empty());
    EXPECT_TRUE(probe.reads.empty());
}

}  // namespace
}  // namespace pelrin::checks
