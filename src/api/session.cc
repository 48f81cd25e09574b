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
#include "base/random.h"

namespace pelrin::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kSessionLife = 12h;
constexpr int64_t kSessionMaxAge = 43200;
constexpr auto kThrottleWindow = 10min;
constexpr size_t kThrottleLimit = 8;

bool privateIPv4(uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

base::Json userJSON(const users::User& u) {
    base::Json j = u;
    return j;
}

}  // namespace

void Server::startSession(http::ResponseWriter& w, const http::Request& req, const users::User& u) {
    std::string token = base::randomHex(32);
    {
        std::lock_guard lock(mu_);
        sessions_[token] = Session{u.ID, Now() + kSessionLife};
    }
    http::SetCookie c;
    c.name = kSessionCookie;
    c.value = token;
    c.path = "/";
    c.maxAge = kSessionMaxAge;
    c.httpOnly = true;
    c.secure = req.tls;
    c.sameSite = "Strict";
    w.setCookie(c);
}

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
    freeifaddrs(list);
    return found;
}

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

void Server::handleSetup(http::ResponseWriter& w, http::Request& req) {
    if (!Users->NeedsSetup()) return writeErr(w, 409, users::kErrSetUp);
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    Members m(*body);
    users::NewUser n = readNewUser(m);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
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

void Server::handleLogin(http::ResponseWriter& w, http::Request& req) {
    const std::string key = clientKey(req.remoteAddr);
    size_t recent = 0;
    {
        std::lock_guard lock(mu_);
        auto& list = fails_[key];
        const base::Time cutoff = Now() - kThrottleWindow;
        std::erase_if(list, [&](const base::Time& t) { return !(t > cutoff); });
        recent = list.size();
    }
    if (recent >= kThrottleLimit) return writeErr(w, 429, "too many attempts, wait 10 minutes");

    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    std::string username, password;
    Members m(*body);
    m.get("username", username);
    m.get("password", password);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());

    auto user = Users->Authenticate(username, password);
    if (!user) {
        {
            std::lock_guard lock(mu_);
            fails_[key].push_back(Now());
        }
        return writeErr(w, 401, "wrong username or password");
    }
    startSession(w, req, *user);
    writeJSON(w, 200, userJSON(*user));
}

void Server::handleLogout(http::ResponseWriter& w, http::Request& req) {
    if (auto token = req.cookie(kSessionCookie)) {
        std::lock_guard lock(mu_);
        sessions_.erase(*token);
    }
    http::SetCookie c;
    c.name = kSessionCookie;
    c.path = "/";
    c.maxAge = 0;
    w.setCookie(c);
    base::Json j;
    j["ok"] = true;
    writeJSON(w, 200, j);
}

}  // namespace pelrin::api
