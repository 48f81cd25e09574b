/*
 * Exercises request parsing, response bookkeeping and routing purely in memory: the tests build
 * headers, requests and writers by hand and compare the results, with no socket involved. The
 * router fixture registers its routes once per test, and the table then sends a new request and
 * writer through serve for each row. Each handler writes only its own name, so the body shows
 * which route won.
 */
#include <gtest/gtest.h>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace pelrin::http {
namespace {

TEST(Unescape, Table) {
    struct Case {
        std::string in;
        bool plus;
        std::optional<std::string> want;
    };
    // Hex digits work in either case, and '+' becomes a space only when the flag asks for it. One
    // broken escape fails the whole string instead of passing through: "100%" has no digits after
    // the sign, "%4" has one, and "%zz" has two that are not hex. Empty input is a success with an
    // empty result, distinct from nullopt.
    const Case cases[] = {
        {"/plain/path", false, "/plain/path"},
        {"/a%20b/%C3%A9", false, "/a b/\xC3\xA9"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2f%2F", false, "//"},
        {"100%", false, std::nullopt},
        {"%4", false, std::nullopt},
        {"%zz", true, std::nullopt},
        {"", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unescape(c.in, c.plus), c.want) << c.in;
}

TEST(Headers, CaseInsensitiveAndOrdered) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("content-type", "text/plain");
    h.add("set-cookie", "b=2");
    EXPECT_EQ(h.get("Content-Type"), "text/plain");
    EXPECT_TRUE(h.has("SET-COOKIE"));
    EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    // A missing name reads as an empty string, so only has can tell an absent header from an empty
    // one.
    EXPECT_EQ(h.get("missing"), "");

    h.set("SET-COOKIE", "c=3");  // replaces both, keeps the first place
    ASSERT_EQ(h.all().size(), 2u);
    EXPECT_EQ(h.all()[0].second, "c=3");
    // Lookup ignores case, but the stored name keeps the spelling it was added with.
    EXPECT_EQ(h.all()[1].first, "content-type");

    h.remove("Content-Type");
    EXPECT_FALSE(h.has("content-type"));
    EXPECT_EQ(h.all().size(), 1u);
}

TEST(RequestQuery, FirstDecodedValue) {
    Request r;
    // Covers a repeated key, '+' and %20 as spaces, a key without '=', an empty value and a broken
    // escape. The query function returns an empty string for "flag" and for "missing" alike, which
    // is why hasQuery is needed to tell them apart.
    r.rawQuery = "share=My+Media&path=%2Fa%20b&share=second&flag&bad=%zz&empty=";
    EXPECT_EQ(r.query("share"), "My Media");
    EXPECT_EQ(r.query("path"), "/a b");
    EXPECT_EQ(r.query("flag"), "");
    EXPECT_TRUE(r.hasQuery("flag"));
    EXPECT_TRUE(r.hasQuery("empty"));
    EXPECT_FALSE(r.hasQuery("bad"));  // a broken escape drops the pair
    EXPECT_FALSE(r.hasQuery("missing"));
    EXPECT_EQ(r.query("missing"), "");
}

TEST(RequestCookies, EveryHeaderInOrder) {
    Request r;
    // Spaces around a pair are trimmed, a surrounding pair of quotes is removed, and a name
    // without '=' gets an empty value. Blank pieces and pairs with an empty name are dropped. The
    // lone quote in the second header has no partner, so it stays part of the value.
    r.headers.add("Cookie", " theme=dark ;pelrin_session=\"abc\"; ;novalue; =skipped");
    r.headers.add("cookie", "pelrin_session=second; q=\"");
    auto cs = r.cookies();
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& c : cs) got.emplace_back(c.name, c.value);
    std::vector<std::pair<std::string, std::string>> want = {
        {"theme", "dark"}, {"pelrin_session", "abc"}, {"novalue", ""},
        {"pelrin_session", "second"}, {"q", "\""}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.cookie("pelrin_session"), "abc");
    EXPECT_EQ(r.cookie("absent"), std::nullopt);
}

TEST(SetCookie, Serialize) {
    struct Case {
        SetCookie c;
        std::string want;
    };
    // Empty path and SameSite strings leave their attributes out. Max-Age is left out only for
    // nullopt: 0 is written, and -5 is clamped to 0.
    const Case cases[] = {
        {{"pelrin_session", "t0k", "/", 43200, true, true, "Strict"},
         "pelrin_session=t0k; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict"},
        {{"pelrin_session", "", "/", 0, true, false, "Strict"},
         "pelrin_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
        {{"x", "y", "", -5, false, false, ""}, "x=y; Max-Age=0"},
        {{"x", "y", "", std::nullopt, false, false, "Lax"}, "x=y; SameSite=Lax"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.c.serialize(), c.want);
}

TEST(ResponseWriter, FirstStatusWins) {
    ResponseWriter w;
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.statusWritten());
    // Writing a body settles the status at 200, so the later 404 has no effect.
    w.write("x");
    w.writeHeader(404);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "x");
    EXPECT_EQ(statusText(404), "Not Found");
    EXPECT_EQ(statusText(999), "");
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto named = [](std::string name) {
            // The name is captured by value because the handler runs long after this parameter is
            // gone.
            return [name](ResponseWriter& w, Request&) { w.write(name); };
        };
        router_.handle("GET /api/users", named("users"));
        router_.handle("PATCH /api/users/{id}", named("patch"));
        router_.handle("GET /api/users/me", named("me"));
        router_.handle("GET /api/users/{id}", named("user"));
        router_.handle("POST /api/apps/{id}/install", named("install"));
        router_.handle("GET /slash/", named("slash"));
        router_.handle("HEAD /head", named("head-only"));
        router_.handle("GET /head", named("get-head"));
        // This pattern matches the root path alone and is no catch-all: "/elsewhere" goes to the
        // fallback.
        router_.handle("GET /", named("root"));
        router_.fallback(named("fallback"));
    }

    Router router_;
};

TEST_F(RouterTest, Table) {
    struct Case {
        std::string method, path, want, id;
    };
    const Case cases[] = {
        {"GET", "/api/users", "users", ""},
        {"HEAD", "/api/users", "users", ""},
        {"POST", "/api/users", "fallback", ""},  // no 405
        {"GET", "/api/users/", "fallback", ""},  // a trailing slash matters
        {"PATCH", "/api/users/u_12", "patch", "u_12"},
        {"PATCH", "/api/users/a b", "patch", "a b"},
        {"PATCH", "/api/users/", "fallback", ""},  // {id} needs a non-empty segment
        {"PATCH", "/api/users/a/b", "fallback", ""},
        {"GET", "/api/users/me", "me", ""},  // a literal beats {id}
        {"GET", "/api/users/u_1", "user", "u_1"},
        {"POST", "/api/apps/plex/install", "install", "plex"},
        {"POST", "/api/apps//install", "fallback", ""},
        {"GET", "/slash/", "slash", ""},
        {"GET", "/slash", "fallback", ""},
        {"HEAD", "/head", "head-only", ""},  // its own HEAD route beats GET's
        {"GET", "/", "root", ""},
        {"GET", "/elsewhere", "fallback", ""},
        {"get", "/", "fallback", ""},  // methods are case-sensitive
    };
    for (const auto& c : cases) {
        ResponseWriter w;
        Request req;
        req.method = c.method;
        req.path = c.path;
        router_.serve(w, req);
        EXPECT_EQ(w.body(), c.want) << c.method << " " << c.path;
        // Rows with an empty id also check that pathValue returns an empty string when the route
        // has no such segment or nothing matched.
        EXPECT_EQ(req.pathValue("id"), c.id) << c.method << " " << c.path;
    }
}

TEST(Router, NoFallbackIs404) {
    Router r;
    ResponseWriter w;
    Request req;
    req.method = "GET";
    req.path = "/nothing";
    r.serve(w, req);
    EXPECT_EQ(w.status(), 404);
}

}  // namespace
}  // namespace pelrin::http
