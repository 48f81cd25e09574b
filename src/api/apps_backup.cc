// Apps and backups, for admins. Every changing call answers with the whole
// view of its GET.

#include "api/reply.h"
#include "api/server.h"

namespace pelrin::api {

void Server::routesAppsBackup(http::Router& r) {
    auto admin = [this](Authed a) { return auth(std::move(a), true); };
    auto bindAuthed = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, const users::User&)) -> Authed {
        return [this, fn](http::ResponseWriter& w, http::Request& req, const users::User& u) { (this->*fn)(w, req, u); };
    };
    r.handle("GET /api/apps", admin(bindAuthed(&Server::handleApps)));
    r.handle("POST /api/apps/{id}/install", admin(appAction([this](const std::string& id) { return Apps->Install(id); })));
    r.handle("POST /api/apps/{id}/remove", admin(appAction([this](const std::string& id) { return Apps->Remove(id); })));
    r.handle("POST /api/apps/{id}/start",
             admin(appAction([this](const std::string& id) { return Apps->SetRunning(id, true); })));
    r.handle("POST /api/apps/{id}/stop",
             admin(appAction([this](const std::string& id) { return Apps->SetRunning(id, false); })));
    r.handle("POST /api/apps/{id}/restart", admin(appAction([this](const std::string& id) { return Apps->Restart(id); })));
    r.handle("POST /api/apps/{id}/update", admin(appAction([this](const std::string& id) { return Apps->Update(id); })));
    r.handle("GET /api/apps/{id}/logs", admin(bindAuthed(&Server::handleAppLogs)));
}

Server::Authed Server::appAction(std::function<base::Status(const std::string& id)> op) {
    return [this, op = std::move(op)](http::ResponseWriter& w, http::Request& req, const users::User& u) {
        if (auto r = op(std::string(req.pathValue("id"))); !r) return writeErr(w, 409, r.error());
        handleApps(w, req, u);
    };
}

void Server::handleApps(http::ResponseWriter& w, http::Request&, const users::User&) {
    auto availability = Apps->Available();
    base::Json j;
    j["apps"] = base::Json::array();
    for (const auto& v : Apps->List()) j["apps"].push_back(v);
    j["available"] = availability.Available;
    j["budget"] = Apps->Budget();
    j["dataDir"] = Apps->DataDir();
    j["unavailableReason"] = availability.Reason;
    writeJSON(w, 200, j);
}

void Server::handleAppLogs(http::ResponseWriter& w, http::Request& req, const users::User&) {
    auto lines = Apps->Logs(std::string(req.pathValue("id")), 50);
    if (!lines) return writeErr(w, 409, lines.error());
    base::Json j;
    j["lines"] = *lines;
    writeJSON(w, 200, j);
}

}  // namespace pelrin::api
