#pragma once
// Time-based one-time codes (HMAC-SHA-1, 30-second steps) and the base32
// text authenticator apps use for their secrets. Pure functions: no lock,
// no state; replay protection is the caller's (the store keeps the last
// step used per user).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace pelrin::users {

inline constexpr int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;

// RFC 4648 base32, upper case, without padding.
std::string base32Encode(std::string_view bytes);
// Accepts upper or lower case, ignores spaces and trailing '='; nullopt
// for any other character.
std::optional<std::string> base32Decode(std::string_view text);

// The step number of a time (seconds since 1970 / 30, rounded down).
int64_t totpStep(const base::Time& t);
// The code of one step: `digits` decimal digits, zero-padded.
std::string totpCode(std::string_view key, int64_t step, int digits = kTotpDigits);

// The step whose code equals `code`, looking one step either side of `now`
// for clock drift, and only at steps after `lastUsed` so that a code is
// never accepted twice.
std::optional<int64_t> matchTotp(std::string_view key, std::string_view code, const base::Time& now, int64_t lastUsed);

// The otpauth:// URI an authenticator app scans.
std::string otpauthURI(std::string_view issuer, std::string_view account, std::string_view base32Secret);

}  // namespace pelrin::users
