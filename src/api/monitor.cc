// History, alerts, their delivery settings and the metrics.

#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"
#include "monitor/monitor.h"

namespace pelrin::api {
namespace {

// Registers the monitoring endpoints: load history, alerts, webhook settings and the metrics text.
// Most are lambdas wrapped twice, first by a check that the monitor exists and then by auth, so a
// caller without a session gets 401 even when monitoring is off. The metrics route stands apart,
// as it accepts either a bearer token or an admin's session and does its own checks. Replies that
// show the delivery settings come from one helper, which masks each webhook and tells only whether
// a metrics token is set.
base::Json settingsOf(monitor::Notifier& n) {
    base::Json j;
    j["webhooks"] = base::Json::array();
    for (const auto& w : n.List()) j["webhooks"].push_back(monitor::Masked(w));
    j["metricsToken"] = n.MetricsTokenSet();
    return j;
}

// The token of an "Authorization: Bearer <token>" header; nullopt without one.
std::optional<std::string_view> bearer(const http::Request& req) {
    std::string_view h = base::trimSpace(req.headers.get("Authorization"));
    // The seven characters are the scheme and its space, in any letter case. Trimming came first,
    // so a bare "Bearer" has only six left and counts as no token, which also means that a token
    // found here is never empty.
    if (h.size() < 7 || !base::equalFoldASCII(h.substr(0, 7), "bearer ")) return std::nullopt;
    return base::trimSpace(h.substr(7));
}

}  // namespace

void Server::routesMonitor(http::Router& r) {
    // Every endpoint needs the running monitor; an agent built without one
    // answers 503.
    auto need = [this](auto fn) {
        return [this, fn](http::ResponseWriter& w, http::Request& req, const users::User& u) {
            // Tested on each request and not at registration, and before fn runs, so the endpoints
            // below can use Monitor without a check of their own.
            if (!Monitor) return writeErr(w, 503, "monitoring is not running");
            fn(w, req, u);
        };
    };
    // These helpers capture by reference because they are used only while routes are registered;
    // the handlers they return hold copies and must not refer back to them.
    auto member = [&](auto fn) { return auth(need(fn), false); };
    auto admin = [&](auto fn) { return auth(need(fn), true); };

    r.handle("GET /api/system/history", member([this](http::ResponseWriter& w, http::Request& req, const users::User&) {
        std::string range = req.query("range");
        if (range.empty()) range = "1h";
        if (range != "1h" && range != "24h") return writeErr(w, 400, "range must be 1h or 24h");
        writeJSONText(w, 200, Monitor->HistoryColumns(range));
    }));

    r.handle("GET /api/alerts", member([this](http::ResponseWriter& w, http::Request&, const users::User& u) {
        const bool isAdmin = u.Role == "admin";
        base::Json j;
        j["alerts"] = base::Json::array();
        int open = 0, critical = 0;
        bool storage = false;
        for (const auto& a : Monitor->Alerts().List()) {
            if (a.open()) {
                ++open;
                critical += a.Severity == monitor::kCritical;
                // Worked out for every caller, whatever the role: one open storage alert above the
                // info level is enough. Closed alerts count towards none of the three values.
                storage = storage || (a.Topic == monitor::kTopicStorage && a.Severity != monitor::kInfo);
            }
            if (isAdmin) j["alerts"].push_back(a);
        }
        // Members learn only that the storage needs an admin's attention.
        j["critical"] = isAdmin ? critical : 0;
        // With two open alerts, one of them a critical storage alert, an admin sees open 2 and
        // critical 1. A member sees zeros and an empty list, but storageAttention is true for
        // both.
        j["open"] = isAdmin ? open : 0;
        j["storageAttention"] = storage;
        writeJSON(w, 200, j);
    }));

    r.handle("POST /api/alerts/{id}/ack", admin([this](http::ResponseWriter& w, http::Request& req, const users::User& u) {
        auto a = Monitor->Alerts().Acknowledge(std::string(req.pathValue("id")), u.Username, Now());
        // The two refusals are told apart by the message text, so rewording "no such alert" in the
        // monitor would turn the 404 into a 409.
        if (!a) return writeErr(w, a.error().message() == "no such alert" ? 404 : 409, a.error());
        base::Json j = *a;
        writeJSON(w, 200, j);
    }));

    r.handle("GET /api/alerts/settings", admin([this](http::ResponseWriter& w, http::Request&, const users::User&) {
        writeJSON(w, 200, settingsOf(Monitor->Notify()));
    }));

    r.handle("POST /api/alerts/webhooks", admin([this](http::ResponseWriter& w, http::Request& req, const users::User&) {
        auto body = readJSON(req);
        if (!body) return writeErr(w, 400, body.error());
        std::string url, token, format;
        Members m(*body);
        m.get("url", url);
        m.get("token", token);
        m.get("format", format);
        if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
        auto hook = Monitor->Notify().Add(std::string(base::trimSpace(url)), std::string(base::trimSpace(token)), format);
        // An error that carries an errno comes from the system and is answered with 500; one
        // without is put down to the input and gets 400. Removing a webhook below splits its
        // errors the same way, with 404 for the second case.
        if (!hook) return writeErr(w, hook.error().errnum() ? 500 : 400, hook.error());
        writeJSON(w, 201, monitor::Masked(*hook));
    }));

    r.handle("DELETE /api/alerts/webhooks/{id}", admin([this](http::ResponseWriter& w, http::Request& req, const users::User&) {
        if (auto r = Monitor->Notify().Remove(std::string(req.pathValue("id"))); !r)
            return writeErr(w, r.error().errnum() ? 500 : 404, r.error());
        writeJSON(w, 200, settingsOf(Monitor->Notify()));
    }));

    r.handle("POST /api/alerts/webhooks/{id}/test",
             admin([this](http::ResponseWriter& w, http::Request& req, const users::User&) {
                 const std::string id(req.pathValue("id"));
                 auto sent = Monitor->Notify().Test(id);
                 // Only an unknown id is an HTTP error. A delivery that failed is a valid test
                 // result, so it is answered with 200, ok set to false and the reason in error.
                 if (!sent && sent.error().message() == "no such webhook") return writeErr(w, 404, sent.error());
                 base::Json j;
                 j["ok"] = sent.has_value();
                 if (!sent) j["error"] = sent.error().message();
                 writeJSON(w, 200, j);
             }));

    r.handle("POST /api/alerts/metrics-token", admin([this](http::ResponseWriter& w, http::Request&, const users::User&) {
        auto token = Monitor->Notify().NewMetricsToken();
        if (!token) return writeErr(w, 500, token.error());
        // The one time the token is shown: only its hash is kept.
        base::Json j;
        j["token"] = *token;
        writeJSON(w, 201, j);
    }));

    r.handle("DELETE /api/alerts/metrics-token", admin([this](http::ResponseWriter& w, http::Request&, const users::User&) {
        if (auto r = Monitor->Notify().ClearMetricsToken(); !r) return writeErr(w, 500, r.error());
        writeJSON(w, 200, settingsOf(Monitor->Notify()));
    }));

    // Registered without auth, because a client that sends the metrics token has no session cookie
    // to show.
    r.handle("GET /api/metrics", [this](http::ResponseWriter& w, http::Request& req) {
        if (!Monitor) return writeErr(w, 503, "monitoring is not running");
        if (auto token = bearer(req)) {
            // Once a bearer token is sent, it alone decides: a wrong one gives 401 even if the
            // request also has an admin's session. While no metrics token is set, no bearer token
            // is accepted.
            if (!Monitor->Notify().MetricsTokenSet() || !Monitor->Notify().MetricsTokenMatches(*token))
                return writeErr(w, 401, "the metrics token is not valid");
        } else {
            // Without a bearer token the same rules apply as in auth for admins: 401 without a
            // session and 403 for other roles.
            auto user = current(req);
            if (!user) return writeErr(w, 401, "sign in first");
            if (user->Role != "admin") return writeErr(w, 403, "admins only");
        }
        std::string text = Monitor->Metrics();
        w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write(text);
    });
}

}  // namespace pelrin::api
