// Shares and the file manager. Every file endpoint maps the console path to
// a share and checks the caller's right on it before the file store is
// asked anything.

#include <malloc.h>

#include <fmt/format.h>

#include "api/reply.h"
#include "api/server.h"
#include "base/state_file.h"
#include "base/text.h"
#include "http/multipart.h"
#include "files/listing.h"
#include "http/serve_content.h"

namespace pelrin::api {
namespace {

constexpr const char* kNoAccess = "you do not have access to do that here";
// How much of a long reply is collected before it is sent on.
constexpr size_t kPiece = 64 * 1024;
// A listing that large leaves freed heap behind that is worth returning.
constexpr size_t kLargeListing = 5000;

void writeOK(http::ResponseWriter& w, int status) {
    base::Json ok;
    ok["ok"] = true;
    writeJSON(w, status, ok);
}

struct PathBody {
    std::string Path;
    std::string Name;
};

base::Result<PathBody> readPathBody(http::Request& req) {
    auto body = readJSON(req);
    if (!body) return base::fail(body.error());
    PathBody b;
    Members m(*body);
    m.get("path", b.Path);
    m.get("name", b.Name);
    if (auto st = m.status(); !st) return base::fail(st.error());
    return b;
}

}  // namespace

void giveBackMemory() {
    // The rows of a large reply were many small blocks; glibc keeps freed
    // heap for reuse, so a box that listed a big folder once would carry
    // tens of megabytes until the process ends.
    malloc_trim(0);
}

bool Server::shareExists(std::string_view name) {
    for (const auto& s : Users->Shares())
        if (base::equalFoldASCII(s.Name, name)) return true;
    return false;
}

base::Result<files::SharePath> Server::shareAccess(const users::User& u, std::string_view path, bool write) {
    files::SharePath sp = files::Split(path);
    if (sp.Share.empty() || !Users->HasShare(sp.Share)) return base::fail(base::ErrorKind::NotFound, "no such share");
    const std::string access = u.AccessTo(sp.Share);
    if (access == "none" || (write && access != "rw")) return base::fail(base::ErrorKind::Forbidden, kNoAccess);
    return sp;
}

base::Json Server::visibleShares(const users::User& u, bool withDescription) {
    base::Json list = base::Json::array();
    for (const auto& s : Users->Shares()) {
        const std::string access = u.AccessTo(s.Name);
        if (access == "none") continue;
        auto totals = Files.ShareStats(s.Name, kStatsLimit);
        // Keys in ascending order, as a table-built object has them.
        base::Json row;
        row["access"] = access;
        row["bytes"] = totals.Bytes;
        if (withDescription) row["description"] = s.Description;
        row["items"] = totals.Files;
        row["name"] = s.Name;
        row["tone"] = s.Tone;
        list.push_back(std::move(row));
    }
    return list;
}

void Server::handleShares(http::ResponseWriter& w, http::Request&, const users::User& u) {
    base::Json list = visibleShares(u, true);
    // A caller who sees no share gets null, not an empty list.
    writeJSON(w, 200, list.empty() ? base::Json() : list);
}

void Server::handleCreateShare(http::ResponseWriter& w, http::Request& req, const users::User&) {
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    users::Share s;
    Members m(*body);
    m.get("name", s.Name);
    m.get("description", s.Description);
    m.get("tone", s.Tone);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    auto created = Users->CreateShare(std::move(s));
    if (created.error) return writeErr(w, 400, *created.error);
    const std::string dir = base::joinPath(Files.Root, created.value->Name);
    if (auto r = base::makeDirs(dir, 0775); !r) return writeErr(w, 500, r.error());
    writeJSON(w, 201, *created.value);
}

void Server::handleList(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto sp = shareAccess(u, req.query("path"), false);
    if (!sp) return writeErr(w, 403, sp.error());
    auto listing = files::Listing::Read(Files, sp->Share, sp->Rest);
    if (!listing) return writeErr(w, 404, "folder not found");
    // Folders hold a hundred thousand entries: the reply is written as it is
    // encoded, a piece at a time, in the key order a table-built object has.
    files::SharePath clean = files::Split(sp->Share + "/" + sp->Rest);
    beginJSON(w, 200);
    std::string out = "{\"access\":";
    base::appendJSONString(out, u.AccessTo(sp->Share));
    out += ",\"entries\":[";
    bool open = true;
    for (size_t i = 0; i < listing->size() && open; ++i) {
        if (i) out += ',';
        listing->appendJSON(out, i);
        if (out.size() >= kPiece) {
            w.write(out);
            out.clear();
            open = w.flush();
        }
    }
    out += "],\"path\":";
    base::appendJSONString(out, clean.Rest.empty() ? clean.Share : clean.Share + "/" + clean.Rest);
    out += "}\n";
    w.write(out);
    const bool large = listing->size() >= kLargeListing;
    *listing = files::Listing();  // the rows are freed before memory is given back
    if (large) giveBackMemory();
}

void Server::handleDownload(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto sp = shareAccess(u, req.query("path"), false);
    if (!sp) return writeErr(w, 403, sp.error());
    // Open resolves beneath the share itself; resolving first would walk the path twice.
    auto file = Files.Open(sp->Share, sp->Rest);
    if (!file) {
        if (file.error().kind() == base::ErrorKind::Outside) return writeErr(w, 403, file.error());
        return writeErr(w, 404, "file not found");
    }
    const char* type = req.query("inline") == "1" ? "inline" : "attachment";
    w.header().set("Content-Disposition", http::contentDisposition(type, file->Name));
    w.header().set("Content-Security-Policy", "sandbox");
    http::serveContent(w, req, file->Name, file->File.release(), file->Size, file->Modified);
}

void Server::handleMkdir(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto b = readPathBody(req);
    if (!b) return writeErr(w, 400, b.error());
    auto sp = shareAccess(u, b->Path, true);
    if (!sp) return writeErr(w, 400, sp.error());
    if (auto r = Files.Mkdir(sp->Share, sp->Rest, b->Name); !r) return writeErr(w, 400, r.error());
    writeOK(w, 201);
}

void Server::handleRename(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto b = readPathBody(req);
    if (!b) return writeErr(w, 400, b.error());
    auto sp = shareAccess(u, b->Path, true);
    if (!sp) return writeErr(w, 400, sp.error());
    if (auto r = Files.Rename(sp->Share, sp->Rest, b->Name); !r) return writeErr(w, 400, r.error());
    writeOK(w, 200);
}

void Server::handleDelete(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto b = readPathBody(req);
    if (!b) return writeErr(w, 400, b.error());
    auto sp = shareAccess(u, b->Path, true);
    if (!sp) return writeErr(w, 400, sp.error());
    if (auto r = Files.Delete(sp->Share, sp->Rest); !r) return writeErr(w, 400, r.error());
    writeOK(w, 200);
}

void Server::handleUpload(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    auto sp = shareAccess(u, req.query("path"), true);
    if (!sp) return writeErr(w, 403, sp.error());
    auto boundary = http::multipartBoundary(req.headers.get("Content-Type"));
    if (!boundary) return writeErr(w, 400, boundary.error());
    http::MultipartReader parts(*req.body, *boundary);
    base::Json saved = base::Json::array();
    while (true) {
        // The first part that cannot be read ends the upload without an error reply.
        auto part = parts.next();
        if (!part || !*part) break;
        http::Part& p = **part;
        if (p.fileName().empty()) continue;
        const std::string name = http::lastPathElement(p.fileName());
        auto n = Files.Save(sp->Share, sp->Rest, name, [&p](char* buf, size_t len) { return p.read(buf, len); });
        if (!n) return writeErr(w, 400, n.error().wrap(name));
        saved.push_back(name);
    }
    base::Json j;
    j["saved"] = saved.empty() ? base::Json() : saved;
    writeJSON(w, 201, j);
}

}  // namespace pelrin::api
