// The installer, driven by an admin. Every reply is the whole state
// document, so the console can redraw from any answer.

#include "api/reply.h"
#include "api/server.h"

namespace pelrin::api {

void Server::handleInstallerState(http::ResponseWriter& w, http::Request&, const users::User&) {
    writeJSON(w, 200, Install->Snapshot());
}

void Server::handleInstallerChecks(http::ResponseWriter& w, http::Request&, const users::User&) {
    writeJSON(w, 200, Install->RunChecks());
}

void Server::handleInstallerBackup(http::ResponseWriter& w, http::Request&, const users::User&) {
    if (auto r = Install->StartBackup(); !r) return writeErr(w, 409, r.error());
    writeJSON(w, 202, Install->Snapshot());
}

void Server::handleInstallerAck(http::ResponseWriter& w, http::Request& req, const users::User&) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    bool acknowledge = false;
    Members m(*body);
    m.get("acknowledge", acknowledge);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    writeJSON(w, 200, Install->Acknowledge(acknowledge));
}

void Server::handleInstallerPractice(http::ResponseWriter& w, http::Request&, const users::User&) {
    if (auto r = Install->StartPractice(); !r) return writeErr(w, 409, r.error());
    writeJSON(w, 202, Install->Snapshot());
}

void Server::handleInstallerInstall(http::ResponseWriter& w, http::Request& req, const users::User&) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    std::string confirm;
    Members m(*body);
    m.get("confirm", confirm);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    // The phrase goes as typed: trimming and comparing are the manager's.
    if (auto r = Install->StartInstall(confirm); !r) return writeErr(w, 409, r.error());
    writeJSON(w, 202, Install->Snapshot());
}

}  // namespace pelrin::api
