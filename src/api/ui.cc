// The console's files, served from the tree compiled into the program.

#include <string_view>

#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"

namespace pelrin::api {
namespace {

struct Mime {
    std::string_view ext;
    std::string_view type;
};

constexpr Mime kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},     {".svg", "image/svg+xml"},
    {".woff", "font/woff"},                  {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                    {".otf", "font/otf"},
    {".json", "application/json"},           {".map", "application/json"},
    {".webmanifest", "application/manifest+json"}, {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},                   {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
    {".webp", "image/webp"},                 {".avif", "image/avif"},
    {".ico", "image/vnd.microsoft.icon"},    {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},     {".pdf", "application/pdf"},
};

std::string_view mimeType(std::string_view name) {
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string ext = base::toLowerASCII(last.substr(dot));
    for (const auto& m : kMimeTypes)
        if (m.ext == ext) return m.type;
    return {};
}

}  // namespace

void Server::handleUI(http::ResponseWriter& w, http::Request& req) {
    if (base::startsWith(req.path, "/api/")) return writeErr(w, 404, "not found");
    std::string name = cleanPath(req.path).substr(1);
    if (name.empty()) name = "index.html";
    if (!UI || !UI->exists(name)) name = "index.html";

    if (name == "index.html") w.header().set("Cache-Control", "no-cache");
    else if (base::startsWith(name, "assets/")) w.header().set("Cache-Control", "public, max-age=31536000, immutable");

    auto data = UI ? UI->file(name) : std::nullopt;
    if (!data) {
        w.header().set("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(503);
        w.write("UI not built. Run: make ui\n");
        return;
    }
    if (auto type = mimeType(name); !type.empty()) w.header().set("Content-Type", std::string(type));
    w.writeHeader(200);
    w.write(*data);
}

}  // namespace pelrin::api
