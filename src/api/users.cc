// User administration: admins manage every account, everyone their own
// name, e-mail address and password.

#include "api/records.h"
#include "api/reply.h"
#include "api/server.h"

namespace pelrin::api {
namespace {


users::Patch readPatch(Members& m) {
    users::Patch p;
    m.get("fullName", p.FullName);
    m.get("email", p.Email);
    m.get("role", p.Role);
    m.get("password", p.Password);
    m.get("access", p.Access);
    m.get("quotaGB", p.QuotaGB);
    m.get("disabled", p.Disabled);
    return p;
}

}  // namespace

users::NewUser readNewUser(Members& m) {
    users::NewUser n;
    m.get("username", n.Username);
    m.get("fullName", n.FullName);
    m.get("email", n.Email);
    m.get("role", n.Role);
    m.get("password", n.Password);
    m.get("access", n.Access);
    m.get("quotaGB", n.QuotaGB);
    return n;
}

void Server::handleUsers(http::ResponseWriter& w, http::Request&, const users::User&) {
    base::Json rows = base::Json::array();
    for (const auto& u : Users->List()) {
        base::Json row = u;
        // The home share is "home-" + name; the agent never creates it.
        row["usedBytes"] = Files.ShareStats("home-" + u.Username, kStatsLimit).Bytes;
        rows.push_back(std::move(row));
    }
    writeJSON(w, 200, rows);
}

void Server::handleCreateUser(http::ResponseWriter& w, http::Request& req, const users::User&) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    Members m(*body);
    users::NewUser n = readNewUser(m);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    auto created = Users->Create(std::move(n));
    if (created.error) return writeErr(w, 400, *created.error);
    writeJSON(w, 201, *created.value);
}

void Server::handleUpdateUser(http::ResponseWriter& w, http::Request& req, const users::User& me) {
    const std::string id(req.pathValue("id"));
    // The body is read before any right is tested.
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    Members m(*body);
    users::Patch p = readPatch(m);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    if (me.Role != "admin") {
        if (id != me.ID) return writeErr(w, 403, "admins only");
        // Members change their own name, e-mail and password only.
        p.Role.reset();
        p.Access.reset();
        p.QuotaGB.reset();
        p.Disabled.reset();
    }
    auto changed = Users->Update(id, p);
    // A new password or a disabled account ends the user's other sessions
    // (a stolen cookie must not outlive the password); whoever changed
    // their own password keeps the session they did it with.
    const bool newPassword = p.Password && !p.Password->empty();
    const bool disabled = p.Disabled.value_or(false);
    if (changed.value && (newPassword || disabled)) {
        const bool keepOwn = id == me.ID && !disabled;
        endSessions(id, keepOwn ? req.cookie(kSessionCookie).value_or("") : "");
    }
    if (changed.error) {
        if (!changed.value && changed.error->kind() == base::ErrorKind::NotFound)
            return writeErr(w, 404, *changed.error);
        return writeErr(w, 400, *changed.error);
    }
    writeJSON(w, 200, *changed.value);
}

void Server::handleDeleteUser(http::ResponseWriter& w, http::Request& req, const users::User& me) {
    const std::string id(req.pathValue("id"));
    if (id == me.ID) return writeErr(w, 400, "you cannot delete your own account");
    auto err = Users->Delete(id);
    if (!Users->Get(id)) {
        // Gone, even when only the save failed: its sessions and history go too.
        endSessions(id, "");
        if (History) (void)History->Forget(id);
    }
    if (err) return writeErr(w, 400, *err);
    base::Json ok;
    ok["ok"] = true;
    writeJSON(w, 200, ok);
}

}  // namespace pelrin::api
