// Loading manifests and hashing the files they list.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/state_file.h"
#include "release/manifest.h"
#include "release_fixture.h"
#include "support/temp_dir.h"

namespace pelrin::release {
namespace {

// Tests LoadManifest on manifest.json texts written to a temporary directory, then VerifyHashes
// and hashFile on a small release directory. The hash tests mostly get a matching entry from
// writeReleaseFile, then alter the entry or the file to provoke one outcome. A manifest that
// cannot be loaded or lists no files fails the whole call, while trouble with one file is reported
// in that file's own result and the rest are still checked.
void writeManifest(const std::string& dir, const std::string& text) {
    ASSERT_TRUE(base::writeStateFile(base::joinPath(dir, "manifest.json"), text));
}

TEST(LoadManifest, ReadsKeysIgnoringCaseAndKeepsTheRawBytes) {
    test::TempDir dir;
    // Mixed-case keys, an unknown key and a space after the closing brace: parsing must cope with
    // them, and Raw must still hold each byte.
    const std::string text =
        R"({"Product":"Pelrin OS","VERSION":"1.2","boards":["ex2-ultra"],"builtAt":"2026-12-01T00:00:00Z",)"
        R"("minFreeMB":4096,"extra":{"x":1},"files":[{"name":"zImage","role":"kernel","size":5,"SHA256":"AB"}]} )";
    writeManifest(dir.path(), text);
    auto m = LoadManifest(dir.path());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Raw, text);
    EXPECT_EQ(m->Manifest.Product, "Pelrin OS");
    EXPECT_EQ(m->Manifest.Version, "1.2");
    EXPECT_EQ(m->Manifest.Boards, std::vector<std::string>{"ex2-ultra"});
    EXPECT_EQ(m->Manifest.MinFreeMB, 4096);
    ASSERT_EQ(m->Manifest.Files.size(), 1u);
    EXPECT_EQ(m->Manifest.Files[0].Name, "zImage");
    EXPECT_EQ(m->Manifest.Files[0].Size, 5);
    // Loading keeps the digest's case; it is VerifyHashes that lower-cases it.
    EXPECT_EQ(m->Manifest.Files[0].SHA256, "AB");
}

TEST(LoadManifest, MissingKeysLeaveZeroValues) {
    test::TempDir dir;
    writeManifest(dir.path(), R"({"version":"1"})");
    auto m = LoadManifest(dir.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Manifest.MinFreeMB, 0);
    EXPECT_TRUE(m->Manifest.Files.empty());
    EXPECT_TRUE(m->Manifest.Boards.empty());
}

TEST(LoadManifest, Errors) {
    test::TempDir dir;
    auto missing = LoadManifest(base::joinPath(dir.path(), "nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no such file"), std::string::npos) << missing.error().message();
    // The prefix marks a file that was read but has bad content, so a failed open must not carry
    // it.
    EXPECT_FALSE(missing.error().message().starts_with("manifest.json: "));

    // Cut-off or non-JSON text, wrong types at several depths, and a list at the top. A fraction
    // such as 1.5 must be an error, not rounded to a whole number.
    const char* broken[] = {
        "not json",
        R"({"version":)",
        R"({"version":5})",
        R"({"minFreeMB":"lots"})",
        R"({"minFreeMB":1.5})",
        R"({"files":{}})",
        R"({"files":[{"size":"big"}]})",
        R"({"files":["zImage"]})",
        R"(["a list"])",
    };
    for (const char* text : broken) {
        writeManifest(dir.path(), text);
        auto m = LoadManifest(dir.path());
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().message().starts_with("manifest.json: ")) << text << ": " << m.error().message();
    }
}

class HashTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Built from dir, so it must be declared after it. Being a subdirectory leaves room for a test
    // to put files beside the release.
    std::string release = base::joinPath(dir.path(), "release");
};

TEST_F(HashTest, MatchingChangedAndMissingFiles) {
    Manifest m;
    m.Files.push_back(testing::writeReleaseFile(release, "zImage", "kernel bytes"));
    File upper = testing::writeReleaseFile(release, "initrd.img", "initrd bytes", "initrd");
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m.Files.push_back(upper);
    File changed = testing::writeReleaseFile(release, "rootfs.tar.zst", "rootfs", "rootfs");
    // The entry keeps the digest of the first content, so overwriting the file now makes the two
    // differ.
    ASSERT_TRUE(base::writeStateFile(base::joinPath(release, "rootfs.tar.zst"), "rootfs, changed"));
    m.Files.push_back(changed);
    m.Files.push_back(File{.Name = "missing.dtb", .SHA256 = std::string(64, '0')});

    auto res = VerifyHashes(release, m);
    ASSERT_TRUE(res);
    // One result for each entry, in manifest order; the indexes below rely on it.
    ASSERT_EQ(res->size(), 4u);
    EXPECT_TRUE((*res)[0].OK);
    EXPECT_EQ((*res)[0].Actual, (*res)[0].Expected);

    EXPECT_TRUE((*res)[1].OK) << "upper-case digests match";
    EXPECT_EQ((*res)[1].Expected, sha256Hex("initrd bytes")) << "expected is lower-cased";

    EXPECT_FALSE((*res)[2].OK);
    EXPECT_EQ((*res)[2].Actual, sha256Hex("rootfs, changed"));

    EXPECT_FALSE((*res)[3].OK);
    EXPECT_EQ((*res)[3].Name, "missing.dtb");
    // When the file cannot be opened, Actual carries the error text in place of a digest.
    EXPECT_TRUE((*res)[3].Actual.starts_with("error: open ")) << (*res)[3].Actual;
    EXPECT_NE((*res)[3].Actual.find("no such file or directory"), std::string::npos);
}

TEST_F(HashTest, NamesThatAreNotPlainAreRefusedWithoutBeingRead) {
    // Each refused name points at a real file whose digest would match, so a
    // refusal cannot come from a failed read.
    const std::string secret = "outside the release";
    const std::string digest = sha256Hex(secret);
    ASSERT_TRUE(base::writeStateFile(base::joinPath(dir.path(), "outside"), secret));
    ASSERT_TRUE(base::writeStateFile(base::joinPath(release, "sub/inner"), secret));
    ASSERT_TRUE(base::writeStateFile(base::joinPath(release, ".hidden"), secret));
    Manifest m;
    // In turn: a parent path, a subdirectory, a leading dot, an empty name, an absolute path and
    // the parent directory itself.
    for (std::string name : {std::string("../outside"), std::string("sub/inner"), std::string(".hidden"),
                             std::string(""), base::joinPath(dir.path(), "outside"), std::string("..")})
        m.Files.push_back(File{.Name = name, .SHA256 = digest});
    // The length is given because a plain C string would end at the zero byte and leave just
    // "zImage": 6 characters, the zero byte and 10 more make 17.
    m.Files.push_back(File{.Name = std::string("zImage\0../outside", 17), .SHA256 = digest});
    m.Files.push_back(testing::writeReleaseFile(release, "zImage", "kernel"));

    auto res = VerifyHashes(release, m);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->size(), m.Files.size());
    // Stops before the last entry, the one valid name, which is checked after the loop.
    for (size_t i = 0; i + 1 < res->size(); ++i) {
        EXPECT_FALSE((*res)[i].OK) << (*res)[i].Name;
        // The exact text matters: a failed read or a digest mismatch would also leave OK false.
        EXPECT_EQ((*res)[i].Actual, "refused: file name must be a plain name") << (*res)[i].Name;
        EXPECT_EQ((*res)[i].Expected, digest);
    }
    EXPECT_TRUE(res->back().OK) << "the other files are still hashed";
}

TEST_F(HashTest, AManifestWithoutFilesIsAnError) {
    auto res = VerifyHashes(release, Manifest{});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "manifest lists no files");
}

TEST_F(HashTest, HashFileStreamsLargeFiles) {
    // Larger than the read buffer and not a multiple of it.
    std::string big(3 * 65536 + 17, '\0');
    // The content varies from byte to byte, and the size is 196625 bytes, so losing the 17 bytes
    // after the last full block would change the digest.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(base::writeStateFile(base::joinPath(release, "big"), big));
    auto d = hashFile(base::joinPath(release, "big"));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, sha256Hex(big));
    // The check above only shows that the two functions agree; this known SHA-256 digest of empty
    // input ties sha256Hex to the standard.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pelrin::release
