// The simulator's demo release: its files, manifest and signature.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/state_file.h"
#include "base/time.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "release/sim_release.h"
#include "support/temp_dir.h"

namespace pelrin::release {
namespace {

// Builds the simulator's release in a temporary folder and checks the manifest fields, each file's
// size and sampled bytes, the signature and the hashes. File contents repeat the 32-byte SHA-256
// digest of the file's own name up to the full size, and the helper turns the hex digest into
// those raw bytes, two digits at a time. The signature is checked against the manifest bytes
// exactly as they were loaded, so loading comes first.
std::string rawDigest(std::string_view s) {
    const std::string hexText = sha256Hex(s);
    std::string out;
    for (size_t i = 0; i < hexText.size(); i += 2) out += static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16));
    return out;
}

TEST(SimRelease, WritesASignedReleaseThatVerifies) {
    test::TempDir tmp;
    const std::string dir = base::joinPath(tmp.path(), "state/release");
    ASSERT_TRUE(makeSimRelease(dir));

    auto loaded = LoadManifest(dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    const Manifest& m = loaded->Manifest;
    EXPECT_EQ(m.Product, "Pelrin OS");
    EXPECT_EQ(m.Version, PELRIN_VERSION);
    EXPECT_EQ(m.Boards, std::vector<std::string>{"ex2-ultra"});
    EXPECT_EQ(m.MinFreeMB, 4096);
    auto built = base::parseRFC3339(m.BuiltAt);
    ASSERT_TRUE(built) << m.BuiltAt;
    EXPECT_TRUE(m.BuiltAt.ends_with("Z"));
    EXPECT_EQ(m.BuiltAt.find('.'), std::string::npos) << "whole seconds";

    // The manifest is two-space indented, keys in order, no trailing newline.
    EXPECT_TRUE(loaded->Raw.starts_with("{\n  \"product\": \"Pelrin OS\",\n  \"version\": ")) << loaded->Raw;
    EXPECT_NE(loaded->Raw.back(), '\n');

    struct Want {
        const char* name;
        const char* role;
        int64_t size;
    };
    const Want want[] = {{"zImage", "kernel", 4194304},
                         {"armada-385-ex2-ultra.dtb", "dtb", 24576},
                         {"initrd.img", "initrd", 524288},
                         {"rootfs.tar.zst", "rootfs", 8388608}};
    // Stops here on a wrong count, because the loop indexes the list directly and also expects
    // this order.
    ASSERT_EQ(m.Files.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.Files[i].Name, want[i].name);
        EXPECT_EQ(m.Files[i].Role, want[i].role);
        EXPECT_EQ(m.Files[i].Size, want[i].size);
        auto content = base::readFile(base::joinPath(dir, want[i].name));
        ASSERT_TRUE(content);
        ASSERT_EQ(static_cast<int64_t>(content->size()), want[i].size);
        const std::string d = rawDigest(want[i].name);
        // Offsets 31 to 33 straddle the first repeat: 32 % 32 is 0 and 33 % 32 is 1. The sizes are
        // multiples of 32, so the last byte is digest byte 31.
        for (size_t k : {size_t{0}, size_t{31}, size_t{32}, size_t{33}, content->size() - 1})
            EXPECT_EQ((*content)[k], d[k % 32]) << want[i].name << " byte " << k;
        EXPECT_EQ(m.Files[i].SHA256, sha256Hex(*content));
        struct stat st{};
        ASSERT_EQ(::stat(base::joinPath(dir, want[i].name).c_str(), &st), 0);
        // Only the owner's read and write bits are required, which leaves the group and other bits
        // to the umask.
        EXPECT_EQ(st.st_mode & 0600, 0600u);
    }

    auto sigText = base::readFile(base::joinPath(dir, "manifest.json.sig"));
    ASSERT_TRUE(sigText);
    EXPECT_EQ(sigText->size(), 89u) << "88 base64 characters and one newline";
    EXPECT_EQ(sigText->back(), '\n');

    SignatureCheck sig = VerifySignature(dir, loaded->Raw, {DevKeyPublic()});
    EXPECT_TRUE(sig.Valid) << sig.Detail;
    EXPECT_EQ(sig.KeyID, KeyID(*decodeBase64(DevKeyPublic())));
    EXPECT_TRUE(VerifySignature(dir, loaded->Raw, TrustedKeys(true)).Valid);

    auto hashes = VerifyHashes(dir, m);
    ASSERT_TRUE(hashes);
    ASSERT_EQ(hashes->size(), 4u);
    for (const auto& h : *hashes) EXPECT_TRUE(h.OK) << h.Name << ": " << h.Actual;
}

TEST(SimRelease, ReportsAFolderThatCannotBeCreated) {
    test::TempDir tmp;
    // A regular file stands where a parent folder is needed, so creation fails even for root,
    // which a permission-based setup would not ensure.
    tmp.write("file", "x");
    EXPECT_FALSE(makeSimRelease(base::joinPath(tmp.path(), "file/release")));
}

}  // namespace
}  // namespace pelrin::release
