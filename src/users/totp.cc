/*
 * Computes and checks time-based one-time codes and converts their secrets to and from base32.
 * totpStep turns a time into a step number, totpCode derives the code of one step from the raw key
 * bytes, and matchTotp tries the steps around the present one. The functions keep no state: the
 * caller passes in the last step used and has to store the one that matchTotp returns, or a code
 * could be used twice.
 */
#include "users/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>

#include "base/text.h"

namespace pelrin::users {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The inverse of kAlphabet, accepting lower case too: letters give 0 to 25, '2' to '7' give 26 to
// 31, and anything else gives -1.
int base32Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// Runs over the whole length, so the time taken tells nothing about how
// many leading digits of a guess were right.
bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string percentEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is undefined for isalnum and would index before
    // the start of hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Emits a character for every 5 bits and fills the last group with zero bits, without '=' padding.
// The byte 0x66 is 01100 110: 12 gives 'M', then 11000 is 24 and gives 'Y', so the result is "MY".
std::string base32Encode(std::string_view bytes) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Old bits fall off the top of the buffer harmlessly, as at most 12 are pending at a time.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// Spaces and trailing '=' are ignored, and any other foreign character gives nullopt. Leftover
// bits are dropped: "MY" carries 10 bits, which give one byte and 2 spare. Empty text gives an
// empty string, not nullopt.
std::optional<std::string> base32Decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == ' ') continue;
        int v = base32Value(c);
        if (v < 0) return std::nullopt;
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
            bits -= 8;
        }
    }
    return out;
}

// With 30-second steps, 59 gives step 1 and 60 gives step 2, while -1 gives -((1 + 29) / 30),
// which is -1.
int64_t totpStep(const base::Time& t) {
    int64_t s = t.unixSeconds();
    // Floor division: times before 1970 never occur, but must not wrap.
    return s >= 0 ? s / kTotpStepSeconds : -((-s + kTotpStepSeconds - 1) / kTotpStepSeconds);
}

std::string totpCode(std::string_view key, int64_t step, int digits) {
    std::array<unsigned char, 8> msg{};
    auto counter = static_cast<uint64_t>(step);
    // The counter is hashed as 8 bytes with the highest first, whatever the byte order of the
    // machine.
    for (int i = 7; i >= 0; --i) {
        msg[static_cast<size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac, &macLen) == nullptr ||
        macLen < 20)
        return "";  // never equal to a code of the right length
    // Dynamic truncation (RFC 4226, section 5.3).
    const unsigned offset = mac[macLen - 1] & 0x0f;
    // The offset is at most 15, so the four bytes end at index 18 at the latest, inside the 20
    // checked above. Masking the top bit leaves a 31-bit number.
    const uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                         (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
    // At most 9 digits are possible, since 10 to the power of 10 overflows 32 bits.
    uint32_t mod = 1;
    for (int i = 0; i < digits; ++i) mod *= 10;
    std::string code = std::to_string(bin % mod);
    // Leading zeros belong to the code: 1234 becomes "001234" with 6 digits.
    if (code.size() < static_cast<size_t>(digits)) code.insert(0, static_cast<size_t>(digits) - code.size(), '0');
    return code;
}

std::optional<int64_t> matchTotp(std::string_view key, std::string_view code, const base::Time& now, int64_t lastUsed) {
    if (code.size() != static_cast<size_t>(kTotpDigits)) return std::nullopt;
    const int64_t step = totpStep(now);
    std::optional<int64_t> found;
    // All three steps are computed whatever matches, for even timing.
    for (int64_t s = step - 1; s <= step + 1; ++s) {
        bool same = equalConstantTime(totpCode(key, s), code);
        // Steps up to lastUsed are spent. At step 100 with lastUsed 100, the codes of 99 and 100
        // are refused and only that of 101 still counts.
        if (same && s > lastUsed && !found) found = s;
    }
    return found;
}

// The secret goes in unencoded, as base32 characters need no escaping. The digits and period are
// fixed text and must agree with kTotpDigits and kTotpStepSeconds.
std::string otpauthURI(std::string_view issuer, std::string_view account, std::string_view base32Secret) {
    const std::string is = percentEncode(issuer);
    return "otpauth://totp/" + is + ":" + percentEncode(account) + "?secret=" + std::string(base32Secret) +
           "&issuer=" + is + "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace pelrin::users
