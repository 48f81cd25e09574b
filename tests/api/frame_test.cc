// The request frame over real HTTP: the X-Pelrin rule, routing fall-through,
// console files and their caching, the reply and body conventions.

#include <cerrno>

#include <gtest/gtest.h>

#include "api/reply.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

// Called for refusals, console pages, static files and 503 replies alike, so these headers may not
// depend on which handler answered.
void expectSecurityHeaders(const Reply& r) {
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
}

// DELETE /api/session shows the order: without the header it is a 403, with it a 404, so the check
// runs before routing. The value has to be exactly "1"; "true" and "01" are refused like a missing
// header.
TEST(Frame, PelrinHeaderIsCheckedBeforeAnythingElse) {
    TestAgent agent;
    struct Case {
        std::string method, path;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"POST", "/api/login", {}, 403},
        {"POST", "/api/setup", {}, 403},
        {"POST", "/api/logout", {}, 403},
        {"POST", "/api/nothing", {}, 403},
        {"DELETE", "/api/session", {}, 403},
        {"PATCH", "/api/users/u_1", {}, 403},
        {"POST", "/api/login", {{"X-Pelrin", "true"}}, 403},
        {"POST", "/api/login", {{"X-Pelrin", "01"}}, 403},
        {"POST", "/api/logout", {{"X-Pelrin", "1"}}, 200},
        {"DELETE", "/api/session", {{"X-Pelrin", "1"}}, 404},
        {"POST", "/not-api", {}, 200},  // the console page; the rule covers /api/ only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // A new client for each case, so no cookie from one reply reaches the next request.
        ApiClient client = agent.client();
        // Stops the client adding the header by itself, so the request carries just what the row
        // lists.
        client.sendPelrinHeader = false;
        Reply r = client.send(c.method, c.path, "", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.error(), "missing X-Pelrin header");
        }
        expectSecurityHeaders(r);
    }
}

TEST(Frame, UnknownAPIPathsAndConsoleFallback) {
    TestAgent agent;
    ApiClient c = agent.client();
    // An empty cache field means that no Cache-Control value is expected. The missing asset gets
    // the console page with "no-cache": the year-long immutable caching must go only to asset
    // files that exist, or a browser would keep the page under a script's name.
    struct Case {
        std::string path;
        int status;
        std::string cache, type, bodyStart;
    } cases[] = {
        {"/api/nothing", 404, "no-store", "application/json", "{\"error\":\"not found\"}\n"},
        {"/api", 200, "no-cache", "text/html; charset=utf-8", "<!doctype html>"},
        {"/", 200, "no-cache", "text/html; charset=utf-8", "<!doctype html>"},
        {"/some/client/route", 200, "no-cache", "text/html; charset=utf-8", "<!doctype html>"},
        {"/assets/index-YgVz6zVj.js", 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8",
         "console.log"},
        {"/assets/index-Bx1.css", 200, "public, max-age=31536000, immutable", "text/css; charset=utf-8", "body"},
        {"/favicon.svg", 200, "", "image/svg+xml", "<svg"},
        {"/x/../favicon.svg", 200, "", "image/svg+xml", "<svg"},
        {"/assets", 503, "", "text/plain; charset=utf-8", "UI not built. Run: make ui\n"},
        {"/assets/missing.js", 200, "no-cache", "text/html; charset=utf-8", "<!doctype html>"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        Reply r = c.get(k.path);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.header("Cache-Control"), k.cache);
        EXPECT_EQ(r.header("Content-Type"), k.type);
        // Compares only the beginning of the body. A body shorter than bodyStart simply fails the
        // comparison, since substr from 0 does not throw.
        EXPECT_EQ(r.body.substr(0, k.bodyStart.size()), k.bodyStart);
        expectSecurityHeaders(r);
    }
}

TEST(Frame, HeadAnswersLikeGetWithoutBody) {
    TestAgent agent;
    Reply get = agent.client().get("/api/session");
    Reply head = agent.client().send("HEAD", "/api/session", "");
    EXPECT_EQ(head.status, 200);
    // Both requests come from clients without a session, so they have the same reply to describe.
    // HEAD must announce the length of the body GET sent, though it sends none itself.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_TRUE(head.body.empty());
}

TEST(Frame, WithoutConsoleFilesEveryPageIs503) {
    // The agent is given this tree's address, so it is declared first and thereby destroyed after
    // the agent.
    base::FileTree empty;
    TestAgent agent({.ui = &empty});
    for (const char* path : {"/", "/index.html", "/assets/app.js", "/files/Photos"}) {
        Reply r = agent.client().get(path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body, "UI not built. Run: make ui\n");
        expectSecurityHeaders(r);
    }
    // API routing does not depend on the console files: an unknown API path stays a 404 here and
    // does not become a 503.
    EXPECT_EQ(agent.client().get("/api/nothing").status, 404);
}

TEST(Frame, BodyLimitAndDecoderErrors) {
    TestAgent agent;
    // The long body is 1 << 20 = 1048576 filler bytes plus 16 of JSON around them, so it ends just
    // past 1 MiB. It is well-formed, so its size alone is at fault.
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"{\"username\": \"" + std::string(1 << 20, 'a') + "\"}", "http: request body too large"},
        {"{\"username\": 5}", "json: cannot decode number into field \"username\" of type string"},
        {"[1,2]", "json: cannot decode array into an object"},
    };
    for (const auto& c : cases) {
        Reply r = agent.client().post("/api/login", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
    // Malformed JSON gives the parser's own words.
    Reply bad = agent.client().post("/api/login", "{\"username\":");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.error().find("invalid JSON"), std::string::npos) << bad.error();
    // A value that fits is read, and whatever follows it is ignored.
    Reply trailing = agent.client().post("/api/login", "{\"username\":\"x\",\"password\":\"yyyyyyyy\"} trailing");
    // 401 rather than 400 shows that the body was decoded and the login itself was refused.
    EXPECT_EQ(trailing.status, 401);
}

TEST(Frame, ReadOnlyErrorsBecome409) {
    for (int status : {400, 500}) {
        // A new writer each round, since it holds the status and body of one reply.
        http::ResponseWriter w;
        // EROFS overrides the status passed in, be it 400 or 500, and is still recognised after
        // wrap() has added its prefix. The fixed sentence replaces the whole error text, so
        // neither "save users.json" nor "users" reaches the client.
        api::writeErr(w, status, base::Error::sys("save users.json", EROFS).wrap("users"));
        EXPECT_EQ(w.status(), 409);
        EXPECT_EQ(w.body(), "{\"error\":\"The data volume is read-only right now, so nothing can be changed.\"}\n");
    }
    http::ResponseWriter w;
    // EACCES is not treated that way: the caller's status stands and the error's own text is sent.
    api::writeErr(w, 500, base::Error::sys("open x", EACCES));
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"open x: permission denied\"}\n");
}

TEST(Frame, JSONRepliesEscapeHTML) {
    http::ResponseWriter w;
    base::Json j;
    j["name"] = "<script>&";
    api::writeJSON(w, 201, j);
    EXPECT_EQ(w.status(), 201);
    EXPECT_EQ(w.body(), "{\"name\":\"\\u003cscript\\u003e\\u0026\"}\n");
}

}  // namespace
}  // namespace pelrin::test
