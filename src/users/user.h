#pragma once
// User accounts and shares as the store keeps them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelrin::users {

// A right on one share: "rw" or "ro"; "none" is what AccessTo gives for no entry.
using Access = std::string;
using AccessMap = std::map<std::string, Access>;

struct User {
    std::string ID;
    std::string Username;
    std::string FullName;
    std::string Email;
    std::string Role;   // "admin" or "member"
    std::string Hash;   // bcrypt; empty in the public form
    AccessMap Access;
    int32_t QuotaGB = 0;
    bool Disabled = false;
    base::Time CreatedAt;
    base::Time LastLogin;
    // Two-step sign-in. Only Totp is public; the secret, the last step
    // used and the recovery-code hashes never leave the store.
    bool Totp = false;
    std::string TotpSecret;                   // base32
    int64_t TotpStep = 0;                     // last step whose code was accepted
    std::vector<std::string> RecoveryHashes;  // SHA-256 of the unused recovery codes

    // "rw" for an admin, else the entry for exactly that share name, else "none".
    std::string AccessTo(const std::string& share) const;
    User Public() const;
};

struct Share {
    std::string Name;
    std::string Description;
    std::string Tone;
    base::Time CreatedAt;
};

struct NewUser {
    std::string Username;
    std::string FullName;
    std::string Email;
    std::string Role;
    std::string Password;
    AccessMap Access;
    int32_t QuotaGB = 0;
};

struct Patch {
    std::optional<std::string> FullName;
    std::optional<std::string> Email;
    std::optional<std::string> Role;
    std::optional<std::string> Password;
    std::optional<AccessMap> Access;
    std::optional<int32_t> QuotaGB;
    std::optional<bool> Disabled;
};

// JSON in field order; "hash" and the second step's secrets left out when empty.
void to_json(base::Json& j, const User& u);
void to_json(base::Json& j, const Share& s);
// State-file decoding (exceptions from the JSON library are caught by the store).
void from_json(const base::Json& j, User& u);
void from_json(const base::Json& j, Share& s);

}  // namespace pelrin::users
