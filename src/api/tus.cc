// Resumable uploads over the tus 1.0 protocol (core, creation, termination,
// expiration) under /api/files/tus.
//
// POST /api/files/tus?path=<folder> with "Upload-Length" and an
// "Upload-Metadata" carrying "filename" creates an upload (201, "Location"
// names it); HEAD tells how far it got; PATCH with "Upload-Offset" and an
// "application/offset+octet-stream" body continues it; DELETE cancels it.
// The protocol fixes 204 for a continued or cancelled upload, 412 for a
// protocol version we do not speak and 415 for another body type. Only the
// creator may see or continue an upload, and every piece checks the
// caller's right to write in the share again.

#include <charconv>

#include <fmt/format.h>

#include "api/reply.h"
#include "api/server.h"
#include "files/resumable.h"
#include "http/multipart.h"
#include "http/serve_content.h"
#include "base/text.h"

namespace pelrin::api {
namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kPrefix = "/api/files/tus/";

std::optional<uint64_t> number(std::string_view s) {
    uint64_t v = 0;
    if (s.empty() || s.size() > 19) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Strict standard base64 (padding optional), as the metadata values come.
std::optional<std::string> base64(std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    if (s.size() % 4 == 1) return std::nullopt;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = base::base64Value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The value of key in "key base64,key2 base64,key3".
std::optional<std::string> metadataValue(std::string_view meta, std::string_view key) {
    while (!meta.empty()) {
        size_t comma = meta.find(',');
        std::string_view pair = base::trimSpace(meta.substr(0, comma));
        meta = comma == std::string_view::npos ? std::string_view{} : meta.substr(comma + 1);
        size_t sp = pair.find(' ');
        if (pair.substr(0, sp) != key) continue;
        if (sp == std::string_view::npos) return std::string();
        return base64(base::trimSpace(pair.substr(sp + 1)));
    }
    return std::nullopt;
}

void protocolHeaders(http::ResponseWriter& w) {
    w.header().set("Tus-Resumable", kVersion);
    w.header().set("Cache-Control", "no-store");
}

// A client of another protocol version: 412, as the protocol asks.
bool versionOK(http::ResponseWriter& w, const http::Request& req) {
    if (req.headers.get("Tus-Resumable") == kVersion) return true;
    w.header().set("Tus-Version", kVersion);
    writeErr(w, 412, "this server speaks tus 1.0.0 (send Tus-Resumable: 1.0.0)");
    return false;
}

int statusOf(const base::Error& e) {
    const std::string& m = e.message();
    if (m == files::kUploadNotFound) return 404;
    if (m == files::kUploadOffset || m == files::kUploadBusy) return 409;
    if (m == files::kUploadTooMany) return 429;
    if (m == "path outside share") return 403;
    return 400;
}

}  // namespace

void Server::routesTus(http::Router& r) {
    auto member = [this](AuthedMethod fn) { return auth(authed(fn), false); };
    r.handle("OPTIONS /api/files/tus", member(&Server::handleTusOptions));
    r.handle("POST /api/files/tus", member(&Server::handleTusCreate));
    r.handle("HEAD /api/files/tus/{id}", member(&Server::handleTusHead));
    r.handle("PATCH /api/files/tus/{id}", member(&Server::handleTusPatch));
    r.handle("DELETE /api/files/tus/{id}", member(&Server::handleTusDelete));
}

void Server::handleTusOptions(http::ResponseWriter& w, http::Request&, const users::User&) {
    protocolHeaders(w);
    w.header().set("Tus-Version", kVersion);
    w.header().set("Tus-Extension", "creation,termination,expiration");
    w.writeHeader(204);
}

void Server::handleTusCreate(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    protocolHeaders(w);
    if (!versionOK(w, req)) return;
    auto sp = shareAccess(u, req.query("path"), true);
    if (!sp) return writeErr(w, 403, sp.error());
    if (req.headers.has("Upload-Defer-Length"))
        return writeErr(w, 400, "Upload-Length is needed: uploads of unknown length are not taken");
    auto length = number(base::trimSpace(req.headers.get("Upload-Length")));
    if (!length) return writeErr(w, 400, "Upload-Length must be a number of bytes");
    std::string meta(req.headers.get("Upload-Metadata"));
    if (meta.size() > 4096) return writeErr(w, 400, "Upload-Metadata is too long");
    auto name = metadataValue(meta, "filename");
    if (!name || name->empty()) return writeErr(w, 400, "Upload-Metadata must carry the file name (filename)");
    const std::string file = http::lastPathElement(*name);
    auto up = uploads_->Create(u.ID, sp->Share, sp->Rest, file, *length, std::move(meta));
    if (!up) {
        const int status = statusOf(up.error());
        return writeErr(w, status, status == 400 ? up.error().wrap(file) : up.error());
    }
    // An empty file is complete as soon as it exists: no piece will come.
    if (*length == 0) {
        auto done = uploads_->Append(up->Id, u.ID, 0, [](char*, size_t) { return base::Result<size_t>(0); });
        if (!done) return writeErr(w, 400, done.error().wrap(file));
    }
    w.header().set("Location", kPrefix + up->Id);
    w.header().set("Upload-Expires", http::formatHTTPTime(up->Expires));
    w.header().set("Upload-Offset", "0");
    base::Json j;
    j["id"] = up->Id;
    writeJSON(w, 201, j);
}

void Server::handleTusHead(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    protocolHeaders(w);
    auto up = uploads_->Get(req.pathValue("id"), u.ID);
    if (!up) return w.writeHeader(404);
    if (!shareAccess(u, up->Share + "/" + up->Dir, true)) return w.writeHeader(403);
    w.header().set("Upload-Offset", std::to_string(up->Offset));
    w.header().set("Upload-Length", std::to_string(up->Length));
    if (!up->Metadata.empty()) w.header().set("Upload-Metadata", up->Metadata);
    w.header().set("Upload-Expires", http::formatHTTPTime(up->Expires));
    w.writeHeader(200);
}

void Server::handleTusPatch(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    protocolHeaders(w);
    if (!versionOK(w, req)) return;
    if (req.headers.get("Content-Type") != "application/offset+octet-stream")
        return writeErr(w, 415, "the body must be application/offset+octet-stream");
    auto offset = number(base::trimSpace(req.headers.get("Upload-Offset")));
    if (!offset) return writeErr(w, 400, "Upload-Offset must be a number of bytes");
    const std::string id(req.pathValue("id"));
    auto up = uploads_->Get(id, u.ID);
    if (!up) return writeErr(w, 404, up.error());
    // The right to write is checked again for every piece.
    if (auto sp = shareAccess(u, up->Share + "/" + up->Dir, true); !sp) return writeErr(w, 403, sp.error());
    if (req.contentLength && *offset <= up->Length && *req.contentLength > up->Length - *offset)
        return writeErr(w, 400, files::kUploadTooLong);
    auto done = uploads_->Append(id, u.ID, *offset, [&req](char* buf, size_t len) { return req.body->read(buf, len); });
    if (!done) return writeErr(w, statusOf(done.error()), done.error());
    // A body cut off midway: what arrived is kept; the client asks HEAD.
    if (done->ReadError) return writeErr(w, 400, *done->ReadError);
    w.header().set("Upload-Offset", std::to_string(done->Upload.Offset));
    if (!done->Upload.Finished) w.header().set("Upload-Expires", http::formatHTTPTime(done->Upload.Expires));
    w.writeHeader(204);
}

void Server::handleTusDelete(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    protocolHeaders(w);
    if (!versionOK(w, req)) return;
    if (auto r = uploads_->Remove(req.pathValue("id"), u.ID); !r) return writeErr(w, 404, r.error());
    w.writeHeader(204);
}

}  // namespace pelrin::api
