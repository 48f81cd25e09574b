// The request frame: security headers, the X-Pelrin rule, the route table
// and the access wrappers.

#include <string_view>

#include "api/reply.h"
#include "api/server.h"
#include "base/log.h"
#include "base/text.h"

namespace pelrin::api {

// Builds the function that answers every HTTP request, and resets the server's in-memory state
// while doing so: sessions, pending logins, enrolments and the throttle are emptied, and the
// resumable uploads are created and loaded before any route is registered. A request then passes
// the security headers, the TLS redirect and the X-Pelrin check before it reaches the router.
// Routes wrapped by auth look up the session cookie through current and hand the user found to the
// endpoint. The session map is shared between requests and is touched only under mu_.
http::Handler Server::Handler() {
    {
        std::lock_guard lock(mu_);
        sessions_.clear();
        pending_.clear();
        enrolments_.clear();
    }
    throttle_.Clear();
    uploads_ = std::make_unique<files::Resumables>(&Files, [this] { return Now(); }, UploadsState);
    // A failed load is logged and startup goes on, so unreadable upload state does not keep the
    // rest of the server from answering.
    if (auto st = uploads_->Load(); !st) base::logf("resumable uploads: {}", st.error().message());
    auto router = std::make_shared<http::Router>();
    routes(*router);
    return [this, router](http::ResponseWriter& w, http::Request& req) {
        // Set before anything can answer, so that the redirect and the 403 below carry these
        // headers too.
        for (const auto& [name, value] : SecurityHeaders()) w.header().set(name, value);
        if (Tls && redirectToTls(w, req)) return;
        // Every changing API call must carry the header: a page of another
        // site cannot add it to a cross-site form post.
        if (req.method != "GET" && req.method != "HEAD" && base::startsWith(req.path, "/api/") &&
            req.headers.get("X-Pelrin") != "1") {
            writeErr(w, 403, "missing X-Pelrin header");
            return;
        }
        router->serve(w, req);
    };
}

const std::vector<std::pair<std::string, std::string>>& Server::SecurityHeaders() {
    // Built once on first use and kept until the process ends, so callers may hold the returned
    // reference.
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
    };
    return fields;
}

http::ServerOptions Server::HttpOptions(http::ServerOptions base) {
    base.layerHeaders = SecurityHeaders();
    return base;
}

void Server::routes(http::Router& r) {
    // Adds no sign-in check: routes registered through bind are reachable without a session, as
    // signing in itself has to be.
    auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
        return [this, fn](http::ResponseWriter& w, http::Request& req) { (this->*fn)(w, req); };
    };
    r.handle("GET /api/session", bind(&Server::handleSession));
    r.handle("POST /api/setup", bind(&Server::handleSetup));
    r.handle("POST /api/login", bind(&Server::handleLogin));
    r.handle("POST /api/logout", bind(&Server::handleLogout));
    r.handle("POST /api/login/code", bind(&Server::handleLoginCode));

    auto member = [this](AuthedMethod fn) { return auth(authed(fn), false); };
    auto admin = [this](AuthedMethod fn) { return auth(authed(fn), true); };
    r.handle("GET /api/system", member(&Server::handleSystem));
    r.handle("POST /api/system/power", admin(&Server::handlePower));
    // auth is the outer wrapper, so a caller who is not an admin gets 401 or 403 before the
    // platform is looked at.
    auto replacement = [this](AuthedMethod fn) { return auth(replacementOnly(authed(fn)), true); };
    r.handle("GET /api/installer", admin(&Server::handleInstallerState));
    r.handle("POST /api/installer/checks", replacement(&Server::handleInstallerChecks));
    r.handle("POST /api/installer/backup", replacement(&Server::handleInstallerBackup));
    r.handle("POST /api/installer/ack", replacement(&Server::handleInstallerAck));
    r.handle("POST /api/installer/practice", replacement(&Server::handleInstallerPractice));
    r.handle("POST /api/installer/install", replacement(&Server::handleInstallerInstall));
    r.handle("GET /api/shares", member(&Server::handleShares));
    r.handle("POST /api/shares", admin(&Server::handleCreateShare));
    r.handle("GET /api/files", member(&Server::handleList));
    r.handle("GET /api/files/download", member(&Server::handleDownload));
    r.handle("POST /api/files/mkdir", member(&Server::handleMkdir));
    r.handle("POST /api/files/rename", member(&Server::handleRename));
    r.handle("POST /api/files/delete", member(&Server::handleDelete));
    r.handle("POST /api/files/upload", member(&Server::handleUpload));
    routesFileTools(r);
    r.handle("GET /api/files/zip", member(&Server::handleZip));
    routesTus(r);
    r.handle("GET /api/users", admin(&Server::handleUsers));
    r.handle("POST /api/users", admin(&Server::handleCreateUser));
    // Open to any signed-in user, unlike the admin routes beside it, so the table does not settle
    // whose account may be changed. The same holds for the totp and history routes below.
    r.handle("PATCH /api/users/{id}", member(&Server::handleUpdateUser));
    r.handle("DELETE /api/users/{id}", admin(&Server::handleDeleteUser));
    r.handle("POST /api/users/{id}/totp", member(&Server::handleTotpStart));
    r.handle("POST /api/users/{id}/totp/confirm", member(&Server::handleTotpConfirm));
    r.handle("POST /api/users/{id}/totp/off", member(&Server::handleTotpOff));
    r.handle("GET /api/users/{id}/history", member(&Server::handleHistory));
    routesAppsBackup(r);
    routesMonitor(r);
    routesTls(r);
    r.fallback(bind(&Server::handleUI));
}

Server::Authed Server::authed(AuthedMethod fn) {
    return [this, fn](http::ResponseWriter& w, http::Request& req, const users::User& u) { (this->*fn)(w, req, u); };
}

// Turns an endpoint that expects a user into a plain handler. The user is looked up again on each
// request, so a changed role counts from the next call on, without a new login.
http::Handler Server::auth(Authed endpoint, bool adminOnly) {
    return [this, endpoint = std::move(endpoint), adminOnly](http::ResponseWriter& w, http::Request& req) {
        auto user = current(req);
        if (!user) return writeErr(w, 401, "sign in first");
        if (adminOnly && user->Role != "admin") return writeErr(w, 403, "admins only");
        endpoint(w, req, *user);
    };
}

Server::Authed Server::replacementOnly(Authed endpoint) {
    return [this, endpoint = std::move(endpoint)](http::ResponseWriter& w, http::Request& req, const users::User& u) {
        // A non-empty Platform refuses with 409 before the endpoint runs, so no installer step
        // behind this wrapper can start there.
        if (!Platform.empty())
            return writeErr(w, 409,
                            "Pelrin is running on top of the NAS's own system; replacing it is not available on "
                            "this model yet");
        endpoint(w, req, u);
    };
}

// Finds the user behind the session cookie. A missing cookie, an unknown or expired session and a
// removed or disabled account all give nullopt, so callers cannot tell these cases apart.
std::optional<users::User> Server::current(const http::Request& req) {
    auto token = req.cookie(kSessionCookie);
    if (!token) return std::nullopt;
    std::string userID;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(*token);
        if (it == sessions_.end()) return std::nullopt;
        // A session still counts at the exact moment of Expires. Expired entries are dropped here,
        // when their token is next presented.
        if (Now() > it->second.Expires) {
            sessions_.erase(it);
            return std::nullopt;
        }
        // Copied while the lock is held, because another request may erase the entry once it is
        // released. The user lookup then runs outside the lock.
        userID = it->second.UserID;
    }
    auto user = Users->Get(userID);
    if (!user || user->Disabled) return std::nullopt;
    return user;
}

// Cuts the port off a peer address, so that connections from one host share a key. The last colon
// is used, since an IPv6 host has colons of its own: host:5123 becomes host. Text without a colon,
// or with its only colon in front, comes back whole.
std::string clientKey(std::string_view addr) {
    auto pos = addr.rfind(':');
    if (pos == std::string_view::npos || pos == 0) return std::string(addr);
    return std::string(addr.substr(0, pos));
}

}  // namespace pelrin::api
