// The trash of a share: what is in it, putting items back, emptying it.
// Reading it takes read access to the share; restoring and emptying take
// write access (an admin has it on every share).

#include "api/reply.h"
#include "api/server.h"
#include "files/trash.h"

namespace pelrin::api {

// Serves the three trash operations of one share, each by resolving the console path through
// shareAccess and then calling the matching function of the file layer. Only the share part of
// that path is used, so a path of docs/a/b addresses the trash of docs as a whole. The listing
// takes its path from the query, while restoring and emptying read theirs from a JSON body.
void Server::handleTrash(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto sp = shareAccess(u, req.query("path"), false);
    if (!sp) return writeErr(w, 403, sp.error());
    auto items = files::ListTrash(Files, sp->Share);
    if (!items) return writeErr(w, 404, items.error());
    base::Json j;
    j["access"] = u.AccessTo(sp->Share);
    j["entries"] = *items;
    j["share"] = sp->Share;
    writeJSON(w, 200, j);
}

void Server::handleRestore(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    std::string path, name;
    // Optional, so that a missing destination can be told apart from one that was given.
    std::optional<std::string> to;
    Members m(*body);
    m.get("path", path);
    m.get("name", name);
    m.get("to", to);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    auto sp = shareAccess(u, path, true);
    if (!sp) return writeErr(w, 400, sp.error());
    std::optional<std::string> folder;
    if (to) {
        files::SharePath dest = files::Split(*to);
        // Write access was checked for the share in path only, so this comparison keeps the
        // destination under that same check. With path docs, a destination of docs/old gives the
        // folder old, while media/old is refused.
        if (dest.Share != sp->Share) return writeErr(w, 400, "an item comes back within its own share");
        folder = dest.Rest;
    }
    auto restored = files::RestoreTrash(Files, sp->Share, name, folder);
    if (!restored) return writeErr(w, 400, restored.error());
    base::Json j;
    j["path"] = *restored;
    writeJSON(w, 200, j);
}

void Server::handleEmptyTrash(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    std::string path;
    // Without names in the body the list stays empty, and it is passed on like that rather than
    // refused here.
    std::vector<std::string> names;
    Members m(*body);
    m.get("path", path);
    m.get("names", names);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    auto sp = shareAccess(u, path, true);
    if (!sp) return writeErr(w, 400, sp.error());
    auto removed = files::EmptyTrash(Files, sp->Share, names);
    if (!removed) return writeErr(w, 400, removed.error());
    base::Json j;
    j["removed"] = *removed;
    writeJSON(w, 200, j);
}

}  // namespace pelrin::api
