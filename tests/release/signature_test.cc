// Release signatures: strict base64, plain Ed25519 over the exact manifest
// bytes, the trusted key list and the development key.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/state_file.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "release_fixture.h"
#include "support/temp_dir.h"

namespace pelrin::release {
namespace {

// The fixture tests start from a temporary folder holding a manifest signed with the development
// key, then change the signature file, the manifest bytes or the key list and look at the
// resulting check. The signature is read from the folder while the manifest bytes and keys are
// passed in, so one can be altered without the others. The Base64 tests pin down the codec with
// which the other tests build their signature files. Failure texts are compared word for word, so
// rewording a message breaks these tests.
constexpr const char* kNotBase64 = "signature is not a base64 ed25519 signature";

TEST(Base64, EncodesAndDecodesStandardVectors) {
    // Covers two, one and no padding characters: "f" is 0x66, whose six-bit groups are 25 and 32,
    // so it becomes "Zg" plus two padding characters. The last entry has the top bit set in every
    // byte, which would expose sign extension.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [raw, text] : vectors) {
        EXPECT_EQ(encodeBase64(raw), text);
        auto back = decodeBase64(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, raw);
    }
}

TEST(Base64, RefusesEverythingButCanonicalText) {
    // The unused-bits entries would decode to a valid byte if those bits were ignored: g is 32 and
    // h is 33, so "Zg==" and "Zh==" differ only in the four bits that carry no data.
    const char* bad[] = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Zg===",     // extra padding
        "Zm9v====",  // a whole group of padding
        "Zh==",      // unused bits set
        "Zm9=",      // unused bits set
        "Zm 9v",     // white space inside
        "Zm9v\nZm9v",
        "Z=g=",      // padding in the middle
        "Zg==Zm9v",  // data after padding
        "Zm9v!",     // outside the alphabet
        "Zm-_",      // URL alphabet
    };
    for (const char* t : bad) EXPECT_FALSE(decodeBase64(t)) << t;
}

class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto other = keyFromSeed(std::string(32, '\x07'));
        ASSERT_TRUE(other);
        otherKey = *other;
        // A fatal failure inside the helper also counts against SetUp, and the test body is then
        // not run.
        testing::writeSigned(dir.path(), manifest, DevKey());
    }
    void writeSig(const std::string& text) {
        ASSERT_TRUE(base::writeStateFile(base::joinPath(dir.path(), "manifest.json.sig"), text));
    }
    // Ed25519 is deterministic, so this gives the same bytes that SetUp wrote to the file. It uses
    // EXPECT because a fatal assertion cannot be used in a function that returns a value.
    std::string devSignature() {
        auto s = signEd25519(DevKey(), manifest);
        EXPECT_TRUE(s);
        return *s;
    }

    test::TempDir dir;
    std::string manifest = "{\n  \"product\": \"Pelrin OS\",\n  \"version\": \"1.0\"\n}";
    std::string otherKey;
    std::vector<std::string> devKeys = {DevKeyPublic()};
};

TEST_F(SignatureTest, ValidSignatureNamesTheKey) {
    SignatureCheck c = VerifySignature(dir.path(), manifest, devKeys);
    const std::string id = KeyID(*decodeBase64(DevKeyPublic()));
    EXPECT_TRUE(c.Valid);
    EXPECT_EQ(c.KeyID, id);
    EXPECT_EQ(c.Detail, "ed25519 signature valid\nkey id " + id + "\nmanifest " + std::to_string(manifest.size()) +
                            " bytes");
}

TEST_F(SignatureTest, SurroundingWhiteSpaceOfTheSignatureFileIsIgnored) {
    const std::string b64 = encodeBase64(devSignature());
    for (const std::string& text : {b64, b64 + "\n", b64 + "\r\n", "  " + b64 + "\n\n", "\t" + b64}) {
        writeSig(text);
        EXPECT_TRUE(VerifySignature(dir.path(), manifest, devKeys).Valid) << text;
    }
}

TEST_F(SignatureTest, TamperingFailsToMatch) {
    // A trailing space leaves the JSON meaning unchanged, yet the check must fail because the
    // signature covers bytes and not parsed content.
    std::string changed = manifest + " ";
    SignatureCheck c = VerifySignature(dir.path(), changed, devKeys);
    EXPECT_FALSE(c.Valid);
    EXPECT_EQ(c.Detail, "signature does not match any of 1 trusted key(s)");
    EXPECT_TRUE(c.KeyID.empty());

    std::string flipped = manifest;
    // Index 5 is the p of "product"; flipping its lowest bit gives q, so the length stays the
    // same.
    flipped[5] ^= 0x01;
    EXPECT_FALSE(VerifySignature(dir.path(), flipped, devKeys).Valid);

    std::string sig = devSignature();
    // The damaged signature still has 64 bytes and encodes cleanly, so it must be reported as a
    // mismatch and not as malformed text.
    sig[10] ^= 0x20;
    writeSig(encodeBase64(sig) + "\n");
    c = VerifySignature(dir.path(), manifest, devKeys);
    EXPECT_FALSE(c.Valid);
    EXPECT_EQ(c.Detail, "signature does not match any of 1 trusted key(s)");
}

TEST_F(SignatureTest, MalformedSignatureTextIsRefused) {
    const std::string sig = devSignature();
    const std::string b64 = encodeBase64(sig);
    // 64 bytes are 21 groups of three plus one byte: 84 characters, then two more and two of
    // padding. The slices below rely on this layout.
    ASSERT_EQ(b64.size(), 88u);
    ASSERT_EQ(b64.substr(86), "==");
    // Some of these are valid base64 of the wrong length: 63 bytes, 65 bytes, and 128 hex digits,
    // which decode to 96 bytes.
    const std::pair<const char*, std::string> cases[] = {
        {"missing padding", b64.substr(0, 86)},
        {"extra padding", b64 + "=="},
        {"trailing garbage", b64 + "AAAA"},
        {"trailing garbage, not base64", b64 + "#"},
        {"63 bytes", encodeBase64(sig.substr(0, 63))},
        {"65 bytes", encodeBase64(sig + "x")},
        {"space inside", b64.substr(0, 40) + " " + b64.substr(40)},
        {"newline inside", b64.substr(0, 44) + "\n" + b64.substr(44)},
        {"empty", ""},
        {"only white space", " \n"},
        {"hex instead of base64", std::string(128, 'a')},
    };
    for (const auto& [name, text] : cases) {
        writeSig(text);
        SignatureCheck c = VerifySignature(dir.path(), manifest, devKeys);
        EXPECT_FALSE(c.Valid) << name;
        EXPECT_EQ(c.Detail, kNotBase64) << name;
    }
    // 86 characters carry 516 bits for 512 bits of signature: the last four
    // must be zero, or two texts would give the same signature.
    std::string unusedBits = b64;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // In canonical text this character's index is 0, 16, 32 or 48, so setting the lowest bit
    // always picks the next letter, such as A to B.
    unusedBits[85] = alphabet[alphabet.find(b64[85]) | 1];
    writeSig(unusedBits);
    EXPECT_EQ(VerifySignature(dir.path(), manifest, devKeys).Detail, kNotBase64);
}

TEST_F(SignatureTest, MissingSignatureFileIsReported) {
    ASSERT_EQ(::unlink(base::joinPath(dir.path(), "manifest.json.sig").c_str()), 0);
    SignatureCheck c = VerifySignature(dir.path(), manifest, devKeys);
    EXPECT_FALSE(c.Valid);
    EXPECT_TRUE(c.Detail.starts_with("manifest.json.sig: ")) << c.Detail;
    EXPECT_NE(c.Detail.find("no such file"), std::string::npos) << c.Detail;
}

TEST_F(SignatureTest, KeyListRules) {
    EXPECT_EQ(VerifySignature(dir.path(), manifest, {}).Detail, "no trusted release key compiled into this build");

    // The 64-byte private key is the 32-byte seed followed by the public key, so the second half
    // is what a key list holds.
    const std::string otherPub = encodeBase64(otherKey.substr(32));
    // Unusable keys are skipped, and every entry counts in the failure text.
    const std::vector<std::string> noMatch = {"not base64!", encodeBase64(std::string(31, 'k')), otherPub};
    EXPECT_EQ(VerifySignature(dir.path(), manifest, noMatch).Detail,
              "signature does not match any of 3 trusted key(s)");

    // The matching key comes last, so the search must go on past an entry that cannot be decoded
    // and one that does not match.
    const std::vector<std::string> laterMatch = {"not base64!", otherPub, DevKeyPublic()};
    SignatureCheck c = VerifySignature(dir.path(), manifest, laterMatch);
    EXPECT_TRUE(c.Valid);
    EXPECT_EQ(c.KeyID, KeyID(*decodeBase64(DevKeyPublic())));
}

TEST(Keys, KeyIDIsTheStartOfTheKeyDigest) {
    const std::string pub(32, '\x01');
    EXPECT_EQ(KeyID(pub), sha256Hex(pub).substr(0, 16));
    EXPECT_EQ(KeyID(pub).size(), 16u);
}

TEST(Keys, DevKeyIsStableAndItsPublicHalfMatches) {
    const std::string key = DevKey();
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(DevKey(), key);
    auto again = keyFromSeed(key.substr(0, 32));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, key);
    auto pub = decodeBase64(DevKeyPublic());
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub, key.substr(32));
}

TEST(Keys, TrustedKeysFollowTheBuildSettingAndTheMode) {
    if (!ReleaseKey().empty()) GTEST_SKIP() << "this build trusts a release key";
    EXPECT_TRUE(TrustedKeys(false).empty());
    EXPECT_EQ(TrustedKeys(true), std::vector<std::string>{DevKeyPublic()});
}

TEST(Keys, SigningRefusesBadKeys) {
    EXPECT_FALSE(keyFromSeed("short"));
    // 32 bytes is the length of a seed; signing wants the full 64-byte key.
    EXPECT_FALSE(signEd25519(std::string(32, 'x'), "m"));
}

}  // namespace
}  // namespace pelrin::release
