/*
 * Checks a release's detached Ed25519 signature against a list of public keys, and makes such
 * signatures with the development key. VerifySignature reads and decodes the signature text, then
 * tries the keys that TrustedKeys or another caller supplies, through verifyEd25519. For signing,
 * DevKey hashes the built-in phrase to a seed, keyFromSeed expands it to seed plus public key, and
 * signEd25519 signs with the first half. Keys and signatures travel as raw bytes held in strings;
 * base64 is used for the signature file and the trusted key lists.
 */
#include "release/signature.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/state_file.h"
#include "base/text.h"
#include "release/manifest.h"

#ifndef PELRIN_RELEASE_KEY
#define PELRIN_RELEASE_KEY ""
#endif
#ifndef PELRIN_DEV_KEY_PHRASE
#error "PELRIN_DEV_KEY_PHRASE must be set by the build"
#endif

namespace pelrin::release {
namespace {

constexpr char kDevPhrase[] = PELRIN_DEV_KEY_PHRASE;
// sizeof counts the terminating NUL, hence the minus one here and in DevKey. A phrase of another
// length stops the build, but a different phrase of 55 bytes passes and changes the development
// key.
static_assert(sizeof kDevPhrase - 1 == 55, "the development key phrase must be 55 bytes");

constexpr size_t kSigBytes = 64;
// Seed and public key have the same length, so a private key in the seed-plus-public form is 2 *
// kKeyBytes.
constexpr size_t kKeyBytes = 32;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The result is not NUL-terminated and is valid only while the viewed bytes live, so callers pass
// the size along with it.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A malformed key, an OpenSSL failure and a plain mismatch all give false, so the caller can
// simply move on to its next key.
bool verifyEd25519(std::string_view publicKey, std::string_view sig, std::string_view message) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // separate digest for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Ed25519 works only through the one-shot call, not through update and final. The result can
    // be negative as well as 0, so it is compared with 1 and not used as a truth value.
    return EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(message), message.size()) == 1;
}

}  // namespace

std::string encodeBase64(std::string_view data) {
    std::string out;
    // The exact output length, rounding up to whole groups: 64 bytes give 66 / 3 * 4 = 88
    // characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte such as 0xff would otherwise be
        // sign-extended and overwrite the other bits. "Man" becomes 0x4d616e, split into 19, 22,
        // 5, 46, which is "TWFu".
        uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    // One leftover byte fills two characters, two fill three, with the missing low bits zero: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // Counts at most two padding characters. In "====" the first two are therefore treated as data
    // and refused in the loop below.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const size_t data = last ? 4 - pad : 4;
        int s[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < data; ++k) {
            s[k] = base::base64Value(text[i + k]);
            if (s[k] < 0) return std::nullopt;  // also any '=' before the final padding
        }
        const uint32_t v = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
        out += char((v >> 16) & 0xff);
        if (data >= 3) out += char((v >> 8) & 0xff);
        if (data == 4) out += char(v & 0xff);
        // Bits the padding leaves unused must be zero, so every byte string
        // has exactly one accepted text.
        if (data == 2 && (v & 0xffff) != 0) return std::nullopt;
        // "TWE=" decodes to "Ma", but "TWF=" leaves 0x40 in the low byte and is refused.
        if (data == 3 && (v & 0xff) != 0) return std::nullopt;
    }
    return out;
}

std::string KeyID(std::string_view publicKey) { return sha256Hex(publicKey).substr(0, 16); }

SignatureCheck VerifySignature(const std::string& dir, std::string_view manifestBytes,
                               const std::vector<std::string>& keys) {
    auto text = base::readFile(base::joinPath(dir, "manifest.json.sig"));
    if (!text) return {.Detail = "manifest.json.sig: " + text.error().message()};
    // decodeBase64 accepts no white space, so the line end that makeSimRelease writes has to be
    // trimmed first. Key texts below are not trimmed.
    auto sig = decodeBase64(base::trimSpace(*text));
    if (!sig || sig->size() != kSigBytes) return {.Detail = "signature is not a base64 ed25519 signature"};
    if (keys.empty()) return {.Detail = "no trusted release key compiled into this build"};
    for (const std::string& k : keys) {
        auto pub = decodeBase64(k);
        if (!pub || pub->size() != kKeyBytes) continue;
        if (!verifyEd25519(*pub, *sig, manifestBytes)) continue;
        const std::string id = KeyID(*pub);
        return {.Valid = true,
                .KeyID = id,
                .Detail = fmt::format("ed25519 signature valid\nkey id {}\nmanifest {} bytes", id, manifestBytes.size())};
    }
    // The count is the length of the list, so keys skipped as undecodable or of the wrong size are
    // included.
    return {.Detail = fmt::format("signature does not match any of {} trusted key(s)", keys.size())};
}

std::string ReleaseKey() { return PELRIN_RELEASE_KEY; }

std::vector<std::string> TrustedKeys(bool sim) {
    std::vector<std::string> keys;
    if (std::string k = ReleaseKey(); !k.empty()) keys.push_back(std::move(k));
    // Should DevKeyPublic fail, its empty text is still added; VerifySignature then skips it
    // because it does not decode to 32 bytes.
    if (sim) keys.push_back(DevKeyPublic());
    return keys;
}

base::Result<std::string> keyFromSeed(std::string_view seed) {
    if (seed.size() != kKeyBytes) return base::fail("ed25519: seed must be 32 bytes");
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
    if (!key) return base::fail("ed25519: cannot expand the seed");
    std::array<unsigned char, kKeyBytes> pub{};
    // Holds the buffer capacity going in and the number of bytes written coming out, so it is
    // checked again after the call.
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kKeyBytes)
        return base::fail("ed25519: cannot derive the public key");
    std::string out(seed);
    out.append(reinterpret_cast<const char*>(pub.data()), len);
    return out;
}

base::Result<std::string> signEd25519(std::string_view privateKey, std::string_view message) {
    if (privateKey.size() != 2 * kKeyBytes) return base::fail("ed25519: private key must be 64 bytes");
    // Only the seed half goes to OpenSSL, which derives the public key from it again.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), kKeyBytes));
    if (!key) return base::fail("ed25519: bad private key");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return base::fail("ed25519: cannot start signing");
    std::string sig(kSigBytes, '\0');
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                       message.size()) != 1 ||
        len != kSigBytes)
        return base::fail("ed25519: signing failed");
    return sig;
}

// SHA-256 yields the 32 bytes keyFromSeed needs. A failure there becomes an empty string, which
// signEd25519 and DevKeyPublic both reject by its size.
std::string DevKey() {
    const std::string seed = [] {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(kDevPhrase, sizeof kDevPhrase - 1, md, &len, EVP_sha256(), nullptr);
        return std::string(reinterpret_cast<const char*>(md), len);
    }();
    auto key = keyFromSeed(seed);
    return key ? *key : std::string();
}

std::string DevKeyPublic() {
    const std::string key = DevKey();
    if (key.size() != 2 * kKeyBytes) return {};
    return encodeBase64(std::string_view(key).substr(kKeyBytes));
}

}  // namespace pelrin::release
