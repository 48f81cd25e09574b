// The zip writer and the walk behind zip downloads, on real folders; the
// archives are read back by Python's zipfile.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/runner.h"
#include "files/zip.h"
#include "share_fixture.h"

namespace pelrin::files {
namespace {

// What zipfile makes of the archive: one line per entry, "name size".
std::string readBack(const std::string& path) {
    auto r = base::run(std::chrono::minutes(2),
                       {"python3", "-c",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "print(len(z.infolist()))\n"
                        "for i in z.infolist()[:3]: print(i.filename, i.file_size)\n",
                        path});
    EXPECT_FALSE(r.error) << r.err;
    return r.out;
}

std::string archive(ZipSource& src) {
    std::string out;
    ZipWriter w([&](std::string_view b) {
        out.append(b);
        return true;
    });
    EXPECT_TRUE(WriteZip(src, w));
    return out;
}

TEST(ZipWriter, Crc32MatchesTheCheckValueWholeOrInPieces) {
    const std::string s = "123456789";
    EXPECT_EQ(crc32(0, s.data(), s.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(crc32(0, s.data(), 4), s.data() + 4, 5), 0xCBF43926u);
    std::string big(100003, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    uint32_t pieces = 0;
    for (size_t i = 0; i < big.size(); i += 777) pieces = crc32(pieces, big.data() + i, std::min<size_t>(777, big.size() - i));
    EXPECT_EQ(pieces, crc32(0, big.data(), big.size()));
}

// More than 65,534 entries need the ZIP64 end records.
TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
    test::TempDir tmp;
    const std::string path = tmp.path() + "/many.zip";
    std::ofstream f(path, std::ios::binary);
    ZipWriter w([&](std::string_view b) {
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
        return true;
    });
    for (int i = 0; i < 70000; ++i) ASSERT_TRUE(w.AddFolder("d" + std::to_string(i), 1700000000, 040755));
    ASSERT_TRUE(w.BeginFile("last.txt", 1700000000, 0100644, 2));
    size_t room = 0;
    char* p = w.Space(room);
    ASSERT_GE(room, 2u);
    p[0] = 'h';
    p[1] = 'i';
    ASSERT_TRUE(w.Commit(2));
    ASSERT_TRUE(w.EndFile());
    ASSERT_TRUE(w.Finish());
    f.close();
    EXPECT_TRUE(readBack(path).starts_with("70001\nd0/ 0\n")) << readBack(path);
}

TEST(ZipWriter, StopsWhenTheSinkGivesUp) {
    int calls = 0;
    ZipWriter w([&](std::string_view) { return ++calls < 2; }, 128 * 1024);
    bool ok = true;
    for (int i = 0; i < 100000 && ok; ++i) ok = w.AddFolder(std::string(200, 'x'), 0, 040755);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(w.Finish());
    EXPECT_EQ(calls, 2);
}

class ZipWalkTest : public ShareTest {};

TEST_P(ZipWalkTest, CountsUnderTheBoundBeforeAnythingIsSent) {
    put("a/1.txt", "1");
    put("a/2.txt", "2");
    put("a/b/3.txt", "3");
    // a, a/1.txt, a/2.txt, a/b, a/b/3.txt
    auto fits = OpenZip(fs, "Photos", "a", {}, 5);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->Entries, 5);
    auto over = OpenZip(fs, "Photos", "a", {}, 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "too many files for one download (at most 4 files and folders)");
}

TEST_P(ZipWalkTest, RefusesFoldersNestedTooDeeply) {
    std::string deep = "d";
    for (int i = 0; i < kZipDepthLimit + 1; ++i) deep += "/d";
    std::filesystem::create_directories(at(deep));
    auto r = OpenZip(fs, "Photos", "d", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "folders nested too deeply for one download");
}

// Pipes are passed over inside a folder and refused by name; opening one
// would block the download for good.
TEST_P(ZipWalkTest, LeavesOutPipesAndNeverBlocksOnThem) {
    put("p/file.txt", "contents");
    ASSERT_EQ(mkfifo(at("p/pipe").c_str(), 0644), 0);
    auto src = OpenZip(fs, "Photos", "p", {});
    ASSERT_TRUE(src) << src.error().message();
    const std::string zip = archive(*src);
    EXPECT_NE(zip.find("p/file.txt"), std::string::npos);
    EXPECT_EQ(zip.find("p/pipe"), std::string::npos);
    auto named = OpenZip(fs, "Photos", "p", {"pipe"});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message(), "open " + at("p/pipe") + ": not a file or folder");
}

// A folder that becomes a link out of the share after the archive was
// opened is passed over: the walk never follows a name.
TEST_P(ZipWalkTest, AFolderSwappedForALinkIsPassedOver) {
    put("s/inner/file.txt", "mine");
    auto src = OpenZip(fs, "Photos", "s", {});
    ASSERT_TRUE(src);
    std::filesystem::rename(at("s/inner"), at("moved"));
    link(outside, "s/inner");
    const std::string zip = archive(*src);
    EXPECT_EQ(zip.find("SECRET"), std::string::npos);
    EXPECT_EQ(zip.find("secret.txt"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ZipWalkTest, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         resolverName);

}  // namespace
}  // namespace pelrin::files
