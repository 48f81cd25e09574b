// The console's files, served from the tree compiled into the program.

#include "api/reply.h"
#include "api/server.h"
#include "base/path.h"
#include "base/text.h"
#include "http/serve_content.h"

namespace pelrin::api {

void Server::handleUI(http::ResponseWriter& w, http::Request& req) {
    // Unknown API paths must not fall through to index.html, or a client would get a page with
    // status 200.
    if (base::startsWith(req.path, "/api/")) return writeErr(w, 404, "not found");
    std::string name = base::cleanRel(req.path);
    if (name.empty()) name = "index.html";
    // Paths that name no file get index.html. A missing asset does too, and since the name is
    // replaced before the cache rules below, that answer is not kept for a year.
    if (!UI || !UI->exists(name)) name = "index.html";

    if (name == "index.html") w.header().set("Cache-Control", "no-cache");
    else if (base::startsWith(name, "assets/")) w.header().set("Cache-Control", "public, max-age=31536000, immutable");

    auto data = UI ? UI->file(name) : std::nullopt;
    // Reached with no UI tree or no index.html in it.
    if (!data) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(503);
        w.write("UI not built. Run: make ui\n");
        return;
    }
    if (auto type = http::mimeTypeByExtension(name); !type.empty()) w.header().set("Content-Type", std::string(type));
    w.writeHeader(200);
    w.write(*data);
}

}  // namespace pelrin::api
