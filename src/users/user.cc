/*
 * Answers which right a user has on a share, strips a user down to what may leave the store, and
 * turns users and shares into JSON and back. Public() works by emptying the secret members, and
 * to_json leaves out empty ones, so one encoder serves both the stored and the public form. Keys
 * written by to_json must be the ones from_json reads, or a value is lost on the next load.
 */
#include "users/user.h"

#include "base/json_read.h"

#include <limits>
#include <stdexcept>

namespace pelrin::users {

std::string User::AccessTo(const std::string& share) const {
    // The role wins over the map: an admin gets "rw" even where Access says "ro" for the share.
    if (Role == "admin") return "rw";
    auto it = Access.find(share);
    if (it == Access.end()) return "none";
    return it->second;
}

// Works on a copy, so the stored user keeps its secrets. Totp is left as it is, so the public form
// still tells whether the second step is on. A new secret member has to be cleared here too.
User User::Public() const {
    User u = *this;
    u.Hash.clear();
    u.TotpSecret.clear();
    u.TotpStep = 0;
    u.RecoveryHashes.clear();
    return u;
}

void to_json(base::Json& j, const User& u) {
    j = base::Json::object();
    j["id"] = u.ID;
    j["username"] = u.Username;
    j["fullName"] = u.FullName;
    j["email"] = u.Email;
    j["role"] = u.Role;
    if (!u.Hash.empty()) j["hash"] = u.Hash;
    base::Json access = base::Json::object();
    for (const auto& [share, right] : u.Access) access[share] = right;  // std::map: sorted keys
    j["access"] = std::move(access);
    j["quotaGB"] = u.QuotaGB;
    j["disabled"] = u.Disabled;
    j["createdAt"] = base::formatRFC3339(u.CreatedAt);
    j["lastLogin"] = base::formatRFC3339(u.LastLogin);
    if (u.Totp) j["totp"] = true;  // absent while off, as in files from before
    if (!u.TotpSecret.empty()) j["totpSecret"] = u.TotpSecret;
    // 0 stands for no step used yet, which is also the member's default, so leaving it out loses
    // nothing on reading back.
    if (u.TotpStep != 0) j["totpStep"] = u.TotpStep;
    if (!u.RecoveryHashes.empty()) j["recoveryHashes"] = u.RecoveryHashes;
}

void to_json(base::Json& j, const Share& s) {
    j = base::Json::object();
    j["name"] = s.Name;
    j["description"] = s.Description;
    j["tone"] = s.Tone;
    j["createdAt"] = base::formatRFC3339(s.CreatedAt);
}


// Decoding follows the state file's own rules (base::JsonReader); a member
// of the wrong type makes the file corrupt.
void from_json(const base::Json& j, User& u) {
    // The reader collects one member after another into u, and check() comes last, once all of
    // them have been asked for.
    base::JsonReader r(j, "user");
    r.get("id", u.ID);
    r.get("username", u.Username);
    r.get("fullName", u.FullName);
    r.get("email", u.Email);
    r.get("role", u.Role);
    r.get("hash", u.Hash);
    r.get("access", u.Access);
    r.get("quotaGB", u.QuotaGB);
    r.get("disabled", u.Disabled);
    r.get("createdAt", u.CreatedAt);
    r.get("lastLogin", u.LastLogin);
    // Files written before the second step existed have none of these.
    r.get("totp", u.Totp);
    r.get("totpSecret", u.TotpSecret);
    r.get("totpStep", u.TotpStep);
    r.get("recoveryHashes", u.RecoveryHashes);
    r.check();
}

void from_json(const base::Json& j, Share& s) {
    base::JsonReader r(j, "share");
    r.get("name", s.Name);
    r.get("description", s.Description);
    r.get("tone", s.Tone);
    r.get("createdAt", s.CreatedAt);
    r.check();
}

}  // namespace pelrin::users
