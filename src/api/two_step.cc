// Two-step sign-in: the code after a right password, setting the second
// step up and turning it off, and the sign-in history.

#include <algorithm>
#include <chrono>
#include <limits>

#include "api/reply.h"
#include "api/server.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "users/totp.h"

namespace pelrin::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kPendingLife = 5min;
constexpr auto kEnrolmentLife = 10min;
// Upper bound on sign-ins waiting for a code, kept by askForCode.
constexpr size_t kMaxPending = 256;
constexpr size_t kSecretBytes = 20;  // 160 bits, the HMAC-SHA-1 block the apps expect
constexpr const char* kIssuer = "Pelrin OS";

constexpr const char* kWrongCode = "wrong code: enter the code your app shows now, or an unused recovery code";
constexpr const char* kSignInExpired = "the sign-in has expired: enter your password again";
constexpr const char* kEnrolmentExpired = "the set-up has expired: start it again";
constexpr const char* kOwnerOnly = "only the account's owner can set up two-step sign-in";

// The "code" member of a body, or the error to answer with.
base::Result<std::string> readCode(http::Request& req) {
    // Hands errors back without writing a reply, so the caller picks the status. Sign-in and
    // turning off take their code through beginAttempt instead, which also reserves an attempt.
    auto body = readJSON(req);
    if (!body) return base::fail(body.error());
    std::string code;
    Members m(*body);
    m.get("code", code);
    if (auto st = m.status(); !st) return base::fail(st.error());
    return code;
}

}  // namespace

// Answers a right password with a token in place of a session. The token is tied to the user and
// to the client key, and handleLoginCode checks both before it signs anyone in.
void Server::askForCode(http::ResponseWriter& w, const std::string& key, const users::User& u) {
    std::string token = base::randomHex(32);
    {
        std::lock_guard lock(mu_);
        const base::Time now = Now();
        // Expired entries go first, so that a live sign-in is pushed out only when the table is
        // full of live ones.
        std::erase_if(pending_, [&](const auto& p) { return now > p.second.Expires; });
        // Only clients that know a password get here, but the table is bounded all the same.
        while (pending_.size() >= kMaxPending) {
            // Each entry gets the same lifetime, so the earliest expiry is the oldest sign-in. At
            // 256 entries one is dropped, and the insert below brings the table back to 256.
            auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.Expires < b.second.Expires;
            });
            pending_.erase(oldest);
        }
        pending_[token] = PendingSignIn{u.ID, key, now + kPendingLife};
    }
    base::Json j;
    j["token"] = token;
    j["totp"] = true;
    writeJSON(w, 200, j);
}

// Second half of a sign-in: reserve an attempt, look the token up, check the code, use the token
// up, then start the session. The reservation is given back only on full success, so a stale token
// or a wrong code counts against the client.
void Server::handleLoginCode(http::ResponseWriter& w, http::Request& req) {
    std::string token, code;
    auto attempt = beginAttempt(w, req, [&](Members& m) {
        m.get("token", token);
        m.get("code", code);
    });
    if (!attempt) return;
    const std::string& key = attempt->key;

    std::string userID;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(token);
        if (it != pending_.end() && Now() > it->second.Expires) {
            // Erasing invalidates the iterator, so it is set to end() for the test that follows.
            pending_.erase(it);
            it = pending_.end();
        }
        // A token shown to one client is worth nothing to another.
        if (it != pending_.end() && it->second.ClientKey == key) userID = it->second.UserID;
    }
    // Unknown, expired and foreign tokens get the same answer, so the reply does not tell which it
    // was.
    if (userID.empty()) return writeErr(w, 401, kSignInExpired);

    // Runs without mu_, so two requests with one token can both get this far; the erase below lets
    // just one through.
    const users::CodeCheck check = Users->CheckSecondStep(userID, code, Now(), true);
    // The token stays in pending_, so the user can try another code without entering the password
    // again.
    if (check == users::CodeCheck::Wrong) {
        record(userID, req, "wrong code");
        return writeErr(w, 401, kWrongCode);
    }
    {
        std::lock_guard lock(mu_);
        // Used once: a second request with the same token finds nothing.
        if (pending_.erase(token) == 0) return writeErr(w, 401, kSignInExpired);
    }
    auto user = check == users::CodeCheck::Refused ? std::nullopt : Users->Get(userID);
    if (!user) return writeErr(w, 401, kSignInExpired);  // deleted, disabled or turned off meanwhile
    throttle_.Forgive(key, attempt->reserved);
    startSession(w, req, *user);
    record(user->ID, req, check == users::CodeCheck::Recovery ? "signed in with a recovery code" : "signed in");
    base::Json j = *user;
    writeJSON(w, 200, j);
}

void Server::handleTotpStart(http::ResponseWriter& w, http::Request& req, const users::User& me) {
    // There is no exception for admins: the secret is shown in the reply, so only the account's
    // owner may start a set-up.
    if (req.pathValue("id") != me.ID) return writeErr(w, 403, kOwnerOnly);
    if (me.Totp) return writeErr(w, 409, "two-step sign-in is already on; turn it off first to set it up again");
    std::string raw(kSecretBytes, '\0');
    base::randomBytes(raw.data(), raw.size());
    // 20 bytes are 160 bits, which at 5 bits a character make 32 base32 characters with no
    // padding.
    const std::string secret = users::base32Encode(raw);
    {
        std::lock_guard lock(mu_);
        // Starting again replaces an unfinished set-up, so only the newest secret can be
        // confirmed. Nothing reaches the account until handleTotpConfirm.
        enrolments_[me.ID] = Enrolment{secret, Now() + kEnrolmentLife};
    }
    base::Json j;
    j["secret"] = secret;
    j["uri"] = users::otpauthURI(kIssuer, me.Username + "@" + Probe->Hostname(), secret);
    writeJSON(w, 200, j);
}

void Server::handleTotpConfirm(http::ResponseWriter& w, http::Request& req, const users::User& me) {
    if (req.pathValue("id") != me.ID) return writeErr(w, 403, kOwnerOnly);
    auto code = readCode(req);
    if (!code) return writeErr(w, 400, code.error());
    std::string secret;
    {
        std::lock_guard lock(mu_);
        auto it = enrolments_.find(me.ID);
        if (it != enrolments_.end() && Now() > it->second.Expires) {
            enrolments_.erase(it);
            it = enrolments_.end();
        }
        // Copied out so that the code check and the save run without mu_. The entry stays in
        // place, and a mistyped code can be corrected until the set-up expires.
        if (it != enrolments_.end()) secret = it->second.Secret;
    }
    if (secret.empty()) return writeErr(w, 409, kEnrolmentExpired);
    auto key = users::base32Decode(secret);
    auto step = users::matchTotp(key.value_or(""), base::trimSpace(*code), Now(), std::numeric_limits<int64_t>::min());
    if (!step) return writeErr(w, 400, "wrong code: enter the code your app shows now");

    const std::vector<std::string> codes = users::makeRecoveryCodes();
    // No value means the account could not be changed (404). A value together with an error means
    // the change was made but something failed, and it is undone below.
    auto saved = Users->EnableSecondStep(me.ID, secret, *step, codes);
    if (!saved.value) return writeErr(w, 404, *saved.error);
    if (saved.error) {
        // Codes nobody saw must not guard the account: back to off.
        (void)Users->DisableSecondStep(me.ID);
        return writeErr(w, 400, *saved.error);
    }
    {
        // Removed only after success, so a failed save leaves the set-up open for another try.
        std::lock_guard lock(mu_);
        enrolments_.erase(me.ID);
    }
    base::Json j;
    j["recoveryCodes"] = codes;  // shown this once; only their hashes are kept
    j["user"] = *saved.value;
    writeJSON(w, 200, j);
}

void Server::handleTotpOff(http::ResponseWriter& w, http::Request& req, const users::User& me) {
    const std::string id(req.pathValue("id"));
    // Tested before the role, so an admin too needs a code for their own account; for other
    // accounts an admin needs none.
    if (id == me.ID) {
        // One's own second step goes only with a current code: a stolen
        // session alone cannot remove it. Wrong codes count like sign-ins.
        std::string code;
        auto attempt = beginAttempt(w, req, [&](Members& m) { m.get("code", code); });
        if (!attempt) return;
        switch (Users->CheckSecondStep(id, code, Now(), false)) {
            case users::CodeCheck::Refused:
                // Nothing was guessed, as there is no second step to check, so the attempt is
                // given back.
                throttle_.Forgive(attempt->key, attempt->reserved);
                return writeErr(w, 409, "two-step sign-in is already off");
            // The reservation is kept here, which is what makes wrong codes use up the limit.
            case users::CodeCheck::Wrong:
                return writeErr(w, 400, kWrongCode);
            default:
                throttle_.Forgive(attempt->key, attempt->reserved);
        }
    } else if (me.Role != "admin") {
        return writeErr(w, 403, "admins only");
    }
    auto saved = Users->DisableSecondStep(id);
    if (!saved.value) return writeErr(w, 404, *saved.error);
    if (saved.error) return writeErr(w, 400, *saved.error);
    base::Json j = *saved.value;
    writeJSON(w, 200, j);
}

void Server::handleHistory(http::ResponseWriter& w, http::Request& req, const users::User& me) {
    const std::string id(req.pathValue("id"));
    // The right is tested before the account is looked up, so a member gets 403 for any other id,
    // whether it exists or not.
    if (id != me.ID && me.Role != "admin") return writeErr(w, 403, "admins only");
    if (!Users->Get(id)) return writeErr(w, 404, users::kErrNotFound);
    base::Json rows = base::Json::array();
    // Without a history store the answer is an empty array, not an error.
    if (History) {
        for (const auto& e : History->Of(id))
            rows.push_back({{"time", base::formatRFC3339(e.Time)}, {"address", e.Address}, {"result", e.Result}});
    }
    writeJSON(w, 200, rows);
}

void Server::record(const std::string& userID, const http::Request& req, std::string result) {
    if (!History) return;
    // A failed write is only logged; the sign-in or refusal it describes goes ahead.
    if (auto r = History->Add(userID, {Now(), clientKey(req.remoteAddr), std::move(result)}); !r)
        base::logLine("sign-in history: " + r.error().message());
}

}  // namespace pelrin::api
