// The store's part of two-step sign-in: the confirmed secret, spending
// codes once, and recovery codes kept only as hashes.

#include <openssl/evp.h>

#include <mutex>

#include "base/random.h"
#include "base/text.h"
#include "users/store.h"
#include "users/totp.h"

namespace pelrin::users {
namespace {

constexpr int kRecoveryCodes = 10;
// Two halves of 5 with a dash between make codes of 11 characters. CheckSecondStep tells recovery
// codes from app codes by length, so a code must stay longer than kTotpDigits.
constexpr size_t kRecoveryHalf = 5;

// Drops dashes and spaces and lower-cases the rest, so "ABCDE-FGH23" and "abcde fgh23" give the
// same hash.
std::string normalRecovery(std::string_view code) {
    std::string out;
    for (char c : code)
        if (c != '-' && c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Looks at every byte even after a difference, so the time taken does not tell how much of the
// hash matched. The volatile keeps the compiler from adding an early exit.
bool sameHash(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::vector<std::string> makeRecoveryCodes() {
    std::vector<std::string> codes;
    for (int i = 0; i < kRecoveryCodes; ++i) {
        unsigned char raw[2 * kRecoveryHalf];
        base::randomBytes(raw, sizeof raw);
        std::string code;
        // 5 bits per character: 50 random bits per code.
        for (size_t j = 0; j < sizeof raw; ++j) {
            if (j == kRecoveryHalf) code += '-';
            // 256 is a multiple of 32, so masking a random byte to its low 5 bits picks each
            // letter equally often.
            code += "abcdefghijklmnopqrstuvwxyz234567"[raw[j] & 31];
        }
        codes.push_back(std::move(code));
    }
    return codes;
}

// Both storing and checking go through here, so a change to the normal form or the digest makes
// the stored hashes unmatchable.
std::string recoveryHash(std::string_view code) {
    // A fast hash is enough: the codes are random, not chosen by people.
    const std::string normal = normalRecovery(code);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(normal.data(), normal.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

Saved<User> Store::EnableSecondStep(const std::string& id, const std::string& base32Secret, int64_t confirmedStep,
                                    const std::vector<std::string>& recoveryCodes) {
    std::vector<std::string> hashes;
    // Hashed before the lock is taken, so other users of the store do not wait for it.
    for (const auto& c : recoveryCodes) hashes.push_back(recoveryHash(c));
    std::unique_lock lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return {std::nullopt, base::Error(base::ErrorKind::NotFound, kErrNotFound)};
    User& u = users_[static_cast<size_t>(i)];
    u.Totp = true;
    u.TotpSecret = base32Secret;
    // Keeping the step that confirmed the setup spends its code: matchTotp only looks at later
    // steps, so the same code cannot sign in afterwards.
    u.TotpStep = confirmedStep;
    u.RecoveryHashes = std::move(hashes);
    // Copied while the lock is held, because u refers into users_, which others may change once it
    // is released.
    User out = u.Public();
    const uint64_t ticket = stageLocked();
    lock.unlock();
    return {std::move(out), commit(ticket)};
}

Saved<User> Store::DisableSecondStep(const std::string& id) {
    std::unique_lock lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return {std::nullopt, base::Error(base::ErrorKind::NotFound, kErrNotFound)};
    User& u = users_[static_cast<size_t>(i)];
    u.Totp = false;
    u.TotpSecret.clear();
    u.TotpStep = 0;
    u.RecoveryHashes.clear();
    User out = u.Public();
    const uint64_t ticket = stageLocked();
    lock.unlock();
    return {std::move(out), commit(ticket)};
}

// Tries the app code first, then the recovery codes, and spends whichever matched under the same
// lock, so two requests cannot both use one code.
CodeCheck Store::CheckSecondStep(const std::string& id, std::string_view code, const base::Time& now, bool signIn) {
    const std::string_view typed = base::trimSpace(code);
    std::unique_lock lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return CodeCheck::Refused;
    User& u = users_[static_cast<size_t>(i)];
    if (u.Disabled || !u.Totp) return CodeCheck::Refused;

    CodeCheck outcome = CodeCheck::Wrong;
    auto key = base32Decode(u.TotpSecret);
    // A secret that does not decode, or decodes to nothing, skips the app code but leaves the
    // recovery codes usable.
    if (key && !key->empty()) {
        if (auto step = matchTotp(*key, typed, now, u.TotpStep)) {
            u.TotpStep = *step;
            outcome = CodeCheck::App;
        }
    }
    // Text of six characters or fewer cannot be a recovery code, so a mistyped app code costs no
    // hashing or search.
    if (outcome == CodeCheck::Wrong && typed.size() > static_cast<size_t>(kTotpDigits)) {
        const std::string h = recoveryHash(typed);
        for (auto it = u.RecoveryHashes.begin(); it != u.RecoveryHashes.end(); ++it) {
            if (sameHash(*it, h)) {
                // Erasing invalidates the iterator, so the loop has to end here.
                u.RecoveryHashes.erase(it);
                outcome = CodeCheck::Recovery;
                break;
            }
        }
    }
    // Nothing has changed at this point, so a wrong code causes no save.
    if (outcome == CodeCheck::Wrong) return outcome;
    if (signIn) u.LastLogin = base::Time::now();
    // A spent code must stay spent after a restart; a failed write still
    // leaves it spent in memory, and the next save carries it.
    const uint64_t ticket = stageLocked();
    lock.unlock();
    (void)commit(ticket);
    return outcome;
}

}  // namespace pelrin::users
