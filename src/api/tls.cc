// HTTPS: the certificate the TLS listener presents, its download and
// fingerprint, an admin's own pair, and "HTTPS only".

#include <fmt/format.h>

#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"

namespace pelrin::api {
namespace {

constexpr const char* kTlsOff = "HTTPS is off on this NAS";

// A Host header as a redirect may use it: a name or address and an optional
// port, nothing that could change what the address points at.
std::string hostOnly(std::string_view host) {
    // An empty result means the header cannot be used, and redirectToTls then falls back to
    // lanIP().
    if (host.empty() || host.size() > 255) return "";
    // One character outside this set, such as '/', '@' or '_', rejects the whole header; nothing
    // is stripped or repaired.
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return "";
    // A bracketed IPv6 address has colons of its own, so it must be handled before the search for
    // a port: "[fe80::1]:8080" gives "[fe80::1]", and a missing ']' gives "".
    if (host.front() == '[') {
        size_t end = host.find(']');
        return end == std::string_view::npos ? "" : std::string(host.substr(0, end + 1));
    }
    size_t colon = host.find(':');
    return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

// The reply shared by the admin handlers below. It copies fields from c.info and the two flags but
// nothing from c.pair, so the key pair stays out of the JSON.
base::Json settingsJSON(const tls::Current& c, int port) {
    base::Json j;
    j["port"] = port;
    j["httpsOnly"] = c.httpsOnly;
    j["custom"] = c.custom;
    j["subject"] = c.info.subject;
    j["fingerprint"] = c.info.fingerprint;
    j["keyKind"] = c.info.keyKind;
    j["notBefore"] = c.info.notBefore;
    j["notAfter"] = c.info.notAfter;
    j["dnsNames"] = c.info.dnsNames;
    j["ipAddresses"] = c.info.ipAddresses;
    return j;
}

}  // namespace

void Server::routesTls(http::Router& r) {
    auto open = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
        return [this, fn](http::ResponseWriter& w, http::Request& req) { (this->*fn)(w, req); };
    };
    // The true passed to auth marks a route as admin only; routes wrapped by open skip auth
    // altogether.
    auto admin = [this](AuthedMethod fn) { return auth(authed(fn), true); };
    r.handle("GET /api/tls", open(&Server::handleTlsFingerprint));
    r.handle("GET /api/tls/certificate.pem", open(&Server::handleTlsCertificatePem));
    r.handle("GET /api/tls/settings", admin(&Server::handleTlsSettings));
    r.handle("POST /api/tls/certificate", admin(&Server::handleTlsUpload));
    r.handle("DELETE /api/tls/certificate", admin(&Server::handleTlsSelfSigned));
    r.handle("POST /api/tls/https-only", admin(&Server::handleTlsHttpsOnly));
}

// Returns true when the redirect has been written, so the caller must stop there; false means the
// request goes on as usual.
bool Server::redirectToTls(http::ResponseWriter& w, const http::Request& req) {
    if (req.tls) {
        // Browsers heed this header only over HTTPS, so it is set on this branch and not with the
        // redirect. The age is one year in seconds.
        if (Tls->Get().httpsOnly) w.header().set("Strict-Transport-Security", "max-age=31536000");
        return false;
    }
    if (!Tls->Get().httpsOnly || TlsPort <= 0) return false;
    std::string host = hostOnly(req.headers.get("Host"));
    if (host.empty()) host = lanIP();
    if (host.empty()) return false;
    // 308 keeps the method and body, so API calls follow it as they are.
    w.header().set("Location", fmt::format("https://{}:{}{}", host, TlsPort, req.target));
    writeErr(w, 308, "this NAS answers over HTTPS only");
    return true;
}

// Public: a client compares it with what its browser shows (the certificate is public anyway).
void Server::handleTlsFingerprint(http::ResponseWriter& w, http::Request& req) {
    base::Json j;
    j["tls"] = req.tls;
    j["fingerprint"] = Tls ? Tls->Get().info.fingerprint : "";
    writeJSON(w, 200, j);
}

// Public: the certificate alone, for a device to trust it.
void Server::handleTlsCertificatePem(http::ResponseWriter& w, http::Request&) {
    if (!Tls) return writeErr(w, 404, kTlsOff);
    // A copy, so the emptiness test and the download below see the same certificate even if an
    // admin replaces it meanwhile.
    const tls::Current c = Tls->Get();
    if (c.pair.certPem.empty()) return writeErr(w, 404, kTlsOff);
    w.header().set("Content-Type", "application/x-pem-file");
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Disposition", "attachment; filename=\"pelrin.crt\"");
    w.write(tls::certificatesOf(c.pair.certPem));
}

void Server::handleTlsSettings(http::ResponseWriter& w, http::Request&, const users::User&) {
    if (!Tls) return writeErr(w, 404, kTlsOff);
    writeJSON(w, 200, settingsJSON(Tls->Get(), TlsPort));
}

void Server::handleTlsUpload(http::ResponseWriter& w, http::Request& req, const users::User&) {
    if (!Tls) return writeErr(w, 404, kTlsOff);
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    Members m(*body);
    std::string cert, key;
    m.get("certificate", cert);
    m.get("key", key);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    // A pair that Install turns down is answered as the caller's mistake (400). The settings are
    // read again afterwards, so the reply describes the certificate now in use.
    if (auto r = Tls->Install(cert, key); !r) return writeErr(w, 400, r.error());
    writeJSON(w, 200, settingsJSON(Tls->Get(), TlsPort));
}

void Server::handleTlsSelfSigned(http::ResponseWriter& w, http::Request&, const users::User&) {
    if (!Tls) return writeErr(w, 404, kTlsOff);
    // TlsNames may be unset, and then an empty Names is passed. The request carries no input that
    // could be at fault, so a failure is a 500.
    if (auto r = Tls->UseSelfSigned(TlsNames ? TlsNames() : tls::Names{}); !r) return writeErr(w, 500, r.error());
    writeJSON(w, 200, settingsJSON(Tls->Get(), TlsPort));
}

void Server::handleTlsHttpsOnly(http::ResponseWriter& w, http::Request& req, const users::User&) {
    if (!Tls) return writeErr(w, 404, kTlsOff);
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    Members m(*body);
    bool on = false;
    m.get("enabled", on);
    // Must come before SetHttpsOnly: a body that fails to read would otherwise apply the default
    // false.
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    if (auto r = Tls->SetHttpsOnly(on); !r) return writeErr(w, 500, r.error());
    writeJSON(w, 200, settingsJSON(Tls->Get(), TlsPort));
}

}  // namespace pelrin::api
