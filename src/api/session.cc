// Sessions, first-run setup and sign-in.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

#include "api/records.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/setup_host.h"
#include "base/random.h"

namespace pelrin::api {
namespace {

using namespace std::chrono_literals;

// The same 12 hours twice: kSessionLife sets the expiry kept on the server, kSessionMaxAge the
// cookie's age in seconds (12 * 3600 = 43200). Change both together, or the browser and the
// session table disagree about when a sign-in ends.
constexpr auto kSessionLife = 12h;
constexpr int64_t kSessionMaxAge = 43200;

bool privateIPv4(uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

base::Json userJSON(const users::User& u) {
    base::Json j = u;
    return j;
}

}  // namespace

// Adds the Set-Cookie header, so callers run it before writeJSON, which sends the headers. The
// table keeps only the user's ID, not a copy of the record.
void Server::startSession(http::ResponseWriter& w, const http::Request& req, const users::User& u) {
    std::string token = base::randomHex(32);
    {
        // The lock covers just the insert; the token is made before it and the cookie written
        // after it.
        std::lock_guard lock(mu_);
        sessions_[token] = Session{u.ID, Now() + kSessionLife};
    }
    http::SetCookie c;
    c.name = kSessionCookie;
    c.value = token;
    c.path = "/";
    c.maxAge = kSessionMaxAge;
    c.httpOnly = true;
    // Follows the connection: a browser would not send a Secure cookie back over plain HTTP, and
    // sign-in there would not last.
    c.secure = req.tls;
    c.sameSite = "Strict";
    w.setCookie(c);
}

// A keepToken that matches no session ends them all. Pending sign-ins go regardless of keepToken,
// so one waiting for its code cannot become a session afterwards.
void Server::endSessions(const std::string& userID, const std::string& keepToken) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [&](const auto& s) { return s.second.UserID == userID && s.first != keepToken; });
    std::erase_if(pending_, [&](const auto& p) { return p.second.UserID == userID; });
}

// Returns the first private IPv4 address on an interface that is up and not loopback, or an empty
// string when there is none or the list cannot be read. Callers must handle the empty case, as
// handleSetup does by falling back to the host name.
std::string Server::lanIP() {
    if (Sim) return "192.168.1.50";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    // getifaddrs lists every address of an interface together, interfaces
    // in the kernel's order.
    for (ifaddrs* ifa = list; ifa && found.empty(); ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        uint32_t addr = 0;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            addr = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            // An IPv4 address can appear in mapped form, such as ::ffff:192.168.1.20. Its last
            // four bytes, from index 12, are the IPv4 address in network order, hence the ntohl
            // after the copy.
            if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
            std::memcpy(&addr, &a6->s6_addr[12], 4);
            addr = ntohl(addr);
        } else {
            continue;
        }
        if (!privateIPv4(addr)) continue;
        in_addr out{htonl(addr)};
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &out, text, sizeof text)) found = text;
    }
    // The loop ends through its found.empty() condition rather than a return, so the list is freed
    // on every path after getifaddrs succeeds.
    freeifaddrs(list);
    return found;
}

// Answers with or without a signed-in user: "user" is present only when current() finds one, and
// "readOnly" only when it is true.
void Server::handleSession(http::ResponseWriter& w, http::Request& req) {
    auto user = current(req);
    bool readOnly = Probe->Volume(DataPath).first.ReadOnly;
    // Keys in ascending order; the user record keeps its field order.
    base::Json j;
    j["hostname"] = Probe->Hostname();
    j["ip"] = lanIP();
    j["needsSetup"] = Users->NeedsSetup();
    j["platform"] = Platform;
    if (readOnly) j["readOnly"] = true;
    j["sim"] = Sim;
    if (user) j["user"] = userJSON(*user);
    j["version"] = Version;
    writeJSON(w, 200, j);
}

// The Host check comes first, so a refused name learns nothing about whether setup is still open
// and its body is never read.
void Server::handleSetup(http::ResponseWriter& w, http::Request& req) {
    if (!setupHostAllowed(req.headers.get("Host"), Probe->Hostname())) {
        const std::string ip = lanIP();
        return writeErr(w, 403, "Set up the NAS from its own address (http://" + (ip.empty() ? Probe->Hostname() : ip) +
                                    ") or its local name, not through another web address.");
    }
    // An early answer that saves reading the body. CreateFirst below still makes the binding
    // decision, and its Conflict error also becomes 409.
    if (!Users->NeedsSetup()) return writeErr(w, 409, users::kErrSetUp);
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    Members m(*body);
    users::NewUser n = readNewUser(m);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    // Set after the body is decoded, so a role sent by the client has no effect.
    n.Role = "admin";
    // Creating the first user is one step of the store, so two setups
    // racing each other cannot both create an admin.
    auto created = Users->CreateFirst(std::move(n));
    if (created.error) {
        return writeErr(w, created.error->kind() == base::ErrorKind::Conflict ? 409 : 400, *created.error);
    }
    startSession(w, req, *created.value);
    writeJSON(w, 200, userJSON(*created.value));
}

// On success the reservation stays counted against the client, and the caller must Forgive it once
// the attempt proves right. On nullopt the caller just returns, because the reply is already
// written.
std::optional<Server::Attempt> Server::beginAttempt(http::ResponseWriter& w, http::Request& req,
                                                    const std::function<void(base::JsonReader&)>& read) {
    Attempt a{clientKey(req.remoteAddr), {}};
    // Reserved before anything is compared, in the step that counts:
    // parallel attempts cannot all pass the count.
    auto reserved = throttle_.Reserve(a.key, Now());
    if (!reserved) {
        writeErr(w, 429, kTooManyAttempts);
        return std::nullopt;
    }
    a.reserved = *reserved;
    auto body = readJSON(req);
    base::Status st = body ? base::Status() : base::Status(body.error());
    if (body) {
        Members m(*body);
        read(m);
        st = m.status();
    }
    if (!st) {
        throttle_.Forgive(a.key, a.reserved);  // an unreadable body is no attempt
        writeErr(w, 400, st.error());
        return std::nullopt;
    }
    return a;
}

void Server::handleLogin(http::ResponseWriter& w, http::Request& req) {
    std::string username, password;
    auto attempt = beginAttempt(w, req, [&](Members& m) {
        m.get("username", username);
        m.get("password", password);
    });
    if (!attempt) return;

    auto user = CheckPassword ? CheckPassword(username, password) : Users->Authenticate(username, password);
    if (!user) {
        // History is kept by user ID, so a name that matches no user leaves no entry. The reply is
        // the same 401 for an unknown name, a disabled account and a wrong password.
        if (auto id = Users->IDOf(username)) {
            auto known = Users->Get(*id);
            record(*id, req, known && known->Disabled ? "account disabled" : "wrong password");
        }
        return writeErr(w, 401, "wrong username or password");
    }
    // Reached only with a right password. A failed one returned above with its reservation still
    // counted.
    throttle_.Forgive(attempt->key, attempt->reserved);
    // Branches off before startSession, so no session cookie is issued on the password alone.
    if (user->Totp) return askForCode(w, attempt->key, *user);
    startSession(w, req, *user);
    record(user->ID, req, "signed in");
    writeJSON(w, 200, userJSON(*user));
}

// Succeeds without a cookie or with an unknown token too, since erasing a missing key does
// nothing.
void Server::handleLogout(http::ResponseWriter& w, http::Request& req) {
    if (auto token = req.cookie(kSessionCookie)) {
        std::lock_guard lock(mu_);
        sessions_.erase(*token);
    }
    http::SetCookie c;
    c.name = kSessionCookie;
    // Must equal the path set in startSession: browsers treat the same name under another path as
    // a different cookie.
    c.path = "/";
    c.maxAge = 0;
    w.setCookie(c);
    base::Json j;
    j["ok"] = true;
    writeJSON(w, 200, j);
}

}  // namespace pelrin::api
