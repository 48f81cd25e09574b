// Folder and selection downloads as one zip, streamed while it is made.
//
// GET /api/files/zip?path=<folder>[&name=<item>...]: the folder as a whole,
// or the named items inside it. Everything is opened and counted before the
// reply starts, so refusals are ordinary error replies; from then on the
// archive goes out in chunks as it is written and nothing waits in memory
// or on disk.

#include "api/reply.h"
#include "api/server.h"
#include "files/zip.h"
#include "http/serve_content.h"

namespace pelrin::api {

void Server::handleZip(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto sp = shareAccess(u, req.query("path"), false);
    if (!sp) return writeErr(w, 403, sp.error());
    auto src = files::OpenZip(Files, sp->Share, sp->Rest, req.queryValues("name"));
    if (!src) {
        const base::Error& e = src.error();
        if (e.message() == "path outside share") return writeErr(w, 403, e);
        if (e.errnum() == ENOENT || e.errnum() == ENOTDIR) return writeErr(w, 404, "file not found");
        return writeErr(w, 400, e);
    }
    w.header().set("Content-Type", "application/zip");
    w.header().set("Content-Disposition", http::contentDisposition("attachment", src->FileName));
    w.header().set("Content-Security-Policy", "sandbox");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    auto shared = std::make_shared<files::ZipSource>(std::move(*src));
    w.stream([shared](const http::BodySink& sink) {
        files::ZipWriter out(sink);
        return files::WriteZip(*shared, out);
    });
}

}  // namespace pelrin::api
