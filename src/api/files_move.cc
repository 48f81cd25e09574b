// Moving and copying items within and across shares, as background jobs the
// console polls. Everything is checked (access, containment, a folder into
// itself, a taken name) before the job starts; the job checks again as it
// puts each item in place, and never overwrites.

#include <fmt/format.h>

#include "api/reply.h"
#include "base/path.h"
#include "api/server.h"
#include "files/copy.h"
#include "files/path.h"
#include "files/trash.h"

namespace pelrin::api {
namespace {

// Checks a move or copy request as a whole and hands the work to a background job. handleTransfer
// resolves the destination first and then each source, so the first refusal ends the request
// before any item is touched. Accepted locations go to FileJobs, and the 202 reply carries the
// job. From then on the client works with the job's id, through handleJob to read it and
// handleStopJob to end it, and both pass the caller's ID along with the id from the path.
constexpr size_t kMaxItems = 1000;
constexpr const char* kTrashText = "items in the trash are restored from the trash";

}  // namespace

void Server::routesFileTools(http::Router& r) {
    // The wrapper asks only for a signed-in user of any role; rights on a share are left to the
    // handlers, which call shareAccess themselves.
    auto member = [this](AuthedMethod fn) { return auth(authed(fn), false); };
    r.handle("GET /api/files/trash", member(&Server::handleTrash));
    r.handle("POST /api/files/trash/restore", member(&Server::handleRestore));
    r.handle("POST /api/files/trash/empty", member(&Server::handleEmptyTrash));
    // handleTransfer takes an extra flag and so does not fit AuthedMethod; the lambda fixes that
    // flag for each route.
    r.handle("POST /api/files/move", auth([this](auto& w, auto& req, auto& u) { handleTransfer(w, req, u, true); }, false));
    r.handle("POST /api/files/copy", auth([this](auto& w, auto& req, auto& u) { handleTransfer(w, req, u, false); }, false));
    r.handle("GET /api/files/jobs/{id}", member(&Server::handleJob));
    r.handle("POST /api/files/jobs/{id}/stop", member(&Server::handleStopJob));
    r.handle("GET /api/files/find", member(&Server::handleFind));
}

void Server::handleTransfer(http::ResponseWriter& w, http::Request& req, const users::User& u, bool move) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    std::vector<std::string> paths;
    std::string to;
    Members m(*body);
    m.get("paths", paths);
    m.get("to", to);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    if (paths.empty()) return writeErr(w, 400, move ? "choose what to move first" : "choose what to copy first");
    // The limit is inclusive: 1000 paths pass and 1001 are refused. Repeated paths count each
    // time, since the list is not deduplicated.
    if (paths.size() > kMaxItems) return writeErr(w, 400, fmt::format("at most {} items at a time", kMaxItems));
    auto dest = shareAccess(u, to, true);
    if (!dest) return writeErr(w, 400, dest.error());
    // An empty Rel stands for the share's own root, which is allowed as a destination but refused
    // below as a source.
    const files::Location toFolder{dest->Share, base::cleanRel(dest->Rest)};
    if (files::inTrash(toFolder.Rel)) return writeErr(w, 400, kTrashText);
    // Moving takes the right to change the source; copying only to read it.
    std::vector<files::Location> items;
    for (const auto& p : paths) {
        // The move flag doubles as the write flag: with read-only access to a share, copying out
        // of it passes and moving out of it is refused.
        auto src = shareAccess(u, p, move);
        if (!src) return writeErr(w, 400, src.error());
        files::Location from{src->Share, base::cleanRel(src->Rest)};
        if (from.Rel.empty()) return writeErr(w, 400, "a share itself cannot be moved or copied");
        if (files::inTrash(from.Rel)) return writeErr(w, 400, kTrashText);
        if (auto r = files::CheckTransfer(Files, from, toFolder, move); !r)
            return writeErr(w, 400, r.error().wrap(files::detail::baseOf(from.Rel)));
        items.push_back(std::move(from));
    }
    // Everything the job needs is captured by value, because it runs in the background and must
    // not refer to this request's locals.
    auto job = FileJobs->Start(u.ID, move ? "move" : "copy",
                               [fs = Files, items = std::move(items), toFolder, move](files::Progress& pr,
                                                                                     std::vector<std::string>& done) {
                                   for (const auto& from : items) {
                                       auto r = files::Transfer(fs, from, toFolder, move, pr);
                                       // The first failure ends the job without undoing earlier
                                       // items: if the third of five fails, done holds two results
                                       // and the last two are never tried.
                                       if (!r) return base::Status(base::fail(r.error().wrap(files::detail::baseOf(from.Rel))));
                                       done.push_back(*r);
                                   }
                                   return base::Status();
                               });
    if (!job) return writeErr(w, 429, job.error());
    writeJSON(w, 202, *job);
}

void Server::handleJob(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto job = FileJobs->Get(std::string(req.pathValue("id")), u.ID);
    if (!job) return writeErr(w, 404, "no such job");
    writeJSON(w, 200, *job);
}

void Server::handleStopJob(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    if (!FileJobs->Stop(std::string(req.pathValue("id")), u.ID)) return writeErr(w, 404, "no such job");
    base::Json ok;
    ok["ok"] = true;
    writeJSON(w, 200, ok);
}

}  // namespace pelrin::api
