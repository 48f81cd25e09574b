// Apps and backups, for admins. Every changing call answers with the whole
// view of its GET.

#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"

namespace pelrin::api {

// Registers the app and backup routes and answers them in JSON. Each route is wrapped by auth
// before its handler runs. Handlers that change something call Apps or Backup first; on failure
// they write an error and stop, and on success they call handleApps or handleBackups, so the reply
// shows the state read after the change. Request bodies are read through readJSON and Members, and
// a bad one is answered with 400 before anything is changed.
void Server::routesAppsBackup(http::Router& r) {
    auto admin = [this](Authed a) { return auth(std::move(a), true); };
    r.handle("GET /api/apps", admin(authed(&Server::handleApps)));
    r.handle("POST /api/apps/{id}/install", admin(appAction([this](const std::string& id) { return Apps->Install(id); })));
    r.handle("POST /api/apps/{id}/remove", admin(appAction([this](const std::string& id) { return Apps->Remove(id); })));
    r.handle("POST /api/apps/{id}/start",
             admin(appAction([this](const std::string& id) { return Apps->SetRunning(id, true); })));
    r.handle("POST /api/apps/{id}/stop",
             admin(appAction([this](const std::string& id) { return Apps->SetRunning(id, false); })));
    r.handle("POST /api/apps/{id}/restart", admin(appAction([this](const std::string& id) { return Apps->Restart(id); })));
    r.handle("POST /api/apps/{id}/update", admin(appAction([this](const std::string& id) { return Apps->Update(id); })));
    r.handle("GET /api/apps/{id}/logs", admin(authed(&Server::handleAppLogs)));
    r.handle("GET /api/backups", admin(authed(&Server::handleBackups)));
    r.handle("POST /api/backups", admin(authed(&Server::handleCreateBackup)));
    r.handle("POST /api/backups/{id}/run", admin(authed(&Server::handleRunBackup)));
    r.handle("POST /api/backups/{id}/enabled", admin(authed(&Server::handleEnableBackup)));
    r.handle("DELETE /api/backups/{id}", admin(authed(&Server::handleDeleteBackup)));
}

// Turns an operation on an app id into a handler. The operation is moved into the returned lambda
// because that lambda is called long after this function has returned. An error gives 409 and
// skips the listing, so only one reply is written.
Server::Authed Server::appAction(std::function<base::Status(const std::string& id)> op) {
    return [this, op = std::move(op)](http::ResponseWriter& w, http::Request& req, const users::User& u) {
        if (auto r = op(std::string(req.pathValue("id"))); !r) return writeErr(w, 409, r.error());
        handleApps(w, req, u);
    };
}

void Server::handleApps(http::ResponseWriter& w, http::Request&, const users::User&) {
    auto availability = Apps->Available();
    base::Json j;
    // Set explicitly so that a box with no apps answers with [] and not null.
    j["apps"] = base::Json::array();
    for (const auto& v : Apps->List()) j["apps"].push_back(v);
    j["available"] = availability.Available;
    j["budget"] = Apps->Budget();
    j["dataDir"] = Apps->DataDir();
    j["unavailableReason"] = availability.Reason;
    writeJSON(w, 200, j);
}

void Server::handleAppLogs(http::ResponseWriter& w, http::Request& req, const users::User&) {
    // Passes 50 as the limit for the log lines; an error from Logs becomes a 409.
    auto lines = Apps->Logs(std::string(req.pathValue("id")), 50);
    if (!lines) return writeErr(w, 409, lines.error());
    base::Json j;
    j["lines"] = *lines;
    writeJSON(w, 200, j);
}

// In Sim mode the list is fixed and Backup is not asked.
std::vector<std::string> Server::usbDrives() {
    if (Sim) return {"/media/T7-Shield", "/media/WD-Elements"};
    return Backup->USBDrives();
}

void Server::handleBackups(http::ResponseWriter& w, http::Request&, const users::User&) {
    auto listing = Backup->List();
    // RAID() returns a pair; only the arrays in its first half go into the reply.
    auto raid = Probe->RAID().first;
    auto drives = usbDrives();
    base::Json j;
    j["jobs"] = base::Json::array();
    for (const auto& v : listing.jobs) j["jobs"].push_back(v);
    j["raid"] = base::Json::array();
    for (const auto& a : raid) j["raid"].push_back(a);
    j["recent"] = base::Json::array();
    for (const auto& r : listing.recent) j["recent"].push_back(r);
    // No drives gives null here, unlike the three lists above, which stay empty arrays. Clients
    // have to accept both forms.
    j["usbDrives"] = drives.empty() ? base::Json() : base::Json(drives);
    writeJSON(w, 200, j);
}

void Server::handleCreateBackup(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    backup::Job job;
    Members m(*body, "job");
    m.get("name", job.Name);
    m.get("kind", job.Kind);
    m.get("shares", job.Shares);
    m.get("target", job.Target);
    m.get("schedule", job.Schedule);
    m.get("hour", job.Hour);
    m.get("keep", job.Keep);
    // Members gathers errors across the get calls, so one test after the last of them covers every
    // field. It must come before job is used.
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    // Shares are matched without regard to letter case; the job keeps each
    // share's own name, since the runner copies that folder.
    const auto shares = Users->Shares();
    // A request for "photos" becomes "Photos" if that is the share's name. A name that matches no
    // share stays as sent and is left to the check passed to Create. This has to happen before job
    // is moved away below.
    for (auto& name : job.Shares)
        for (const auto& s : shares)
            if (base::equalFoldASCII(s.Name, name)) name = s.Name;
    auto created = Backup->Create(std::move(job), [this](const std::string& name) { return shareExists(name); });
    if (!created) return writeErr(w, 400, created.error());
    handleBackups(w, req, u);
}

void Server::handleRunBackup(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    // Any failure to start the job, whatever its kind, is answered with 409.
    if (auto r = Backup->RunNow(std::string(req.pathValue("id"))); !r) return writeErr(w, 409, r.error());
    handleBackups(w, req, u);
}

void Server::handleEnableBackup(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    bool enabled = false;
    Members m(*body);
    m.get("enabled", enabled);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    // A missing job is 404; a failed save of the change is the agent's fault.
    if (auto r = Backup->SetEnabled(std::string(req.pathValue("id")), enabled); !r)
        return writeErr(w, r.error().kind() == base::ErrorKind::NotFound ? 404 : 500, r.error());
    // Reached only once the change was accepted, so the listing is read after it.
    handleBackups(w, req, u);
}

void Server::handleDeleteBackup(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    // Unlike the enabled switch, this does not look at the error's kind: every failed delete is a
    // 409.
    if (auto r = Backup->Delete(std::string(req.pathValue("id"))); !r) return writeErr(w, 409, r.error());
    handleBackups(w, req, u);
}

}  // namespace pelrin::api
