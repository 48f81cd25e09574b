// Finding items by name below a folder, answered as the walk goes: the
// matches are sent in pieces while the rest of the tree is still read.

#include <chrono>

#include "api/reply.h"
#include "api/server.h"
#include "base/json.h"
#include "files/find.h"

namespace pelrin::api {

void Server::handleFind(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto sp = shareAccess(u, req.query("path"), false);
    if (!sp) return writeErr(w, 403, sp.error());
    const std::string q(req.query("q"));
    if (q.empty()) return writeErr(w, 400, "type part of a name to find");
    using Clock = std::chrono::steady_clock;
    constexpr auto kEvery = std::chrono::milliseconds(200);
    constexpr size_t kPiece = 32 * 1024;
    std::string out = "{\"entries\":[";
    bool first = true;
    auto last = Clock::now();
    auto totals = files::Find(Files, sp->Share, sp->Rest, q, kStatsLimit, [&](const files::Entry& e) {
        if (first) beginJSON(w, 200);
        else out += ',';
        first = false;
        files::appendJSON(out, e);
        if (out.size() >= kPiece || Clock::now() - last >= kEvery) {
            w.write(out);
            out.clear();
            last = Clock::now();
            return w.flush();  // a client that went away ends the walk
        }
        return true;
    });
    if (!totals) {
        if (totals.error().message() == "path outside share") return writeErr(w, 403, totals.error());
        return writeErr(w, 404, "folder not found");
    }
    if (first) beginJSON(w, 200);
    files::SharePath clean = files::Split(sp->Share + "/" + sp->Rest);
    out += "],\"path\":";
    base::appendJSONString(out, clean.Rest.empty() ? clean.Share : clean.Share + "/" + clean.Rest);
    out += totals->Truncated ? ",\"truncated\":true}\n" : ",\"truncated\":false}\n";
    w.write(out);
}

}  // namespace pelrin::api
