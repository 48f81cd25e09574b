// Sessions, first-run setup, sign-in and its throttle, over real HTTP.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "api/setup_host.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

using namespace std::chrono_literals;

// Checks the life of a session from first-run setup through sign-in, expiry and sign-out, mostly
// with requests to a fresh agent per test. An ApiClient carries its own cookies, so a new client
// stands for a browser that is not signed in, and copying a token into one replays an old session.
// Time moves through agent.advance, which lets hours pass without waiting. The helper functions
// behind the throttle key, the setup host check and the throttle table are also called directly,
// where edge cases are easier to reach.
base::Json creds(const std::string& u, const std::string& p) {
    base::Json j;
    j["username"] = u;
    j["password"] = p;
    return j;
}

TEST(Session, ProbeAnswersEveryoneInKeyOrder) {
    TestAgent agent({.sim = true});
    Reply r = agent.client().get("/api/session");
    ASSERT_EQ(r.status, 200);
    // Compared as raw text, because parsing would lose the key order and the final newline. The
    // text also shows that readOnly is left out until the probe reports it.
    EXPECT_EQ(r.body,
              "{\"hostname\":\"pelrin-test\",\"ip\":\"192.168.1.50\",\"needsSetup\":true,\"platform\":\"\","
              "\"sim\":true,\"version\":\"0.1.0-dev\"}\n");
    agent.probe.readOnly = true;
    EXPECT_EQ(agent.client().get("/api/session").json()["readOnly"], true);
}

TEST(Session, SetupCreatesAnAdminOnce) {
    TestAgent agent;
    ApiClient c = agent.client();
    // The name is trimmed and lowered to "owner". The role asked for is ignored: the first user
    // becomes an admin.
    base::Json body = creds("  Owner ", "correct horse");
    body["role"] = "member";
    body["fullName"] = "The Owner";
    Reply r = c.postJSON("/api/setup", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto user = r.json();
    EXPECT_EQ(user["username"], "owner");
    EXPECT_EQ(user["role"], "admin");
    EXPECT_FALSE(user.contains("hash"));
    // Setup signs the user in through its cookie but does not count as a login, so the zero time
    // stays.
    EXPECT_EQ(user["lastLogin"], "0001-01-01T00:00:00Z");

    // The cookie, exactly.
    auto cookie = r.header("Set-Cookie");
    const std::string prefix = "pelrin_session=", suffix = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict";
    // The token is 64 lower-case hex digits. The length is asserted first because the substr calls
    // below throw when their start lies past the end. Max-Age is 12 * 3600 = 43200 seconds, the
    // same lifetime the expiry test checks on the server.
    ASSERT_EQ(cookie.size(), prefix.size() + 64 + suffix.size()) << cookie;
    EXPECT_EQ(cookie.substr(0, prefix.size()), prefix);
    EXPECT_EQ(cookie.substr(prefix.size() + 64), suffix);
    EXPECT_EQ(cookie.substr(prefix.size(), 64).find_first_not_of("0123456789abcdef"), std::string::npos);

    Reply session = c.get("/api/session");
    EXPECT_EQ(session.json()["needsSetup"], false);
    EXPECT_EQ(session.json()["user"]["username"], "owner");

    // Once a user exists, setup is closed, even to a body that would be valid.
    Reply again = agent.client().postJSON("/api/setup", creds("intruder", "correct horse"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "already set up");
}

TEST(Session, SetupRefusalsComeFromTheStore) {
    TestAgent agent;
    Reply shortPw = agent.client().postJSON("/api/setup", creds("owner", "short"));
    EXPECT_EQ(shortPw.status, 400);
    EXPECT_EQ(shortPw.error(), "password: at least 8 characters");
    Reply badName = agent.client().postJSON("/api/setup", creds("9lives", "correct horse"));
    EXPECT_EQ(badName.status, 400);
    // Neither refusal may use up the one-time setup.
    EXPECT_EQ(agent.client().get("/api/session").json()["needsSetup"], true);
}

TEST(Session, RacingSetupsCreateOneAdmin) {
    TestAgent agent;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. The join must come before the counts are read.
    std::vector<int> statuses(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] {
            statuses[i] = agent.client().postJSON("/api/setup", creds("admin" + std::to_string(i), "correct horse")).status;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
    EXPECT_EQ(agent.store->List().size(), 1u);
}

TEST(Session, SignInAcceptsMemberNamesInAnyCase) {
    TestAgent agent;
    agent.signedInAdmin("owner", "correct horse");
    ApiClient c = agent.client();
    // Capitalised keys, an upper-case name and a trailing blank must still find "owner".
    Reply r = c.post("/api/login", R"({"Username":"OWNER ","Password":"correct horse"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["username"], "owner");
    EXPECT_NE(r.json()["lastLogin"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(c.get("/api/session").json()["user"]["username"], "owner");
}

TEST(Session, WrongUnknownAndDisabledFailAlike) {
    TestAgent agent;
    agent.signedInAdmin("owner", "correct horse");
    users::NewUser n{.Username = "kid", .Role = "member", .Password = "kidpassword"};
    auto kid = agent.store->Create(n);
    ASSERT_TRUE(kid.ok());
    ApiClient kidClient = agent.client();
    ASSERT_EQ(kidClient.postJSON("/api/login", creds("kid", "kidpassword")).status, 200);
    // The change goes straight to the store, with no request that could end the session, so the
    // next lookup itself has to notice the disabled user.
    ASSERT_TRUE(agent.store->Update(kid.value->ID, {.Disabled = true}).ok());
    // The open session stops working at once, and a new sign-in fails like a wrong password.
    EXPECT_FALSE(kidClient.get("/api/session").json().contains("user"));
    // Wrong password, unknown name and disabled account give the same status, text and missing
    // cookie, so the reply does not tell which names exist.
    for (auto [u, p] : {std::pair{"owner", "wrong password"}, {"nobody", "correct horse"}, {"kid", "kidpassword"}}) {
        Reply r = agent.client().postJSON("/api/login", creds(u, p));
        EXPECT_EQ(r.status, 401) << u;
        EXPECT_EQ(r.error(), "wrong username or password");
        EXPECT_TRUE(r.header("Set-Cookie").empty());
    }
}

TEST(Session, ThrottlePerClientAddress) {
    TestAgent agent;
    agent.signedInAdmin("owner", "correct horse");
    // Each request comes from a new source port of 127.0.0.1: one key.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(agent.client().postJSON("/api/login", creds("owner", "nope-nope")).status, 401);
    // Success does not reset the count.
    ASSERT_EQ(agent.client().postJSON("/api/login", creds("owner", "correct horse")).status, 200);
    agent.advance(1min);
    // The limit is eight failures in ten minutes: 5 + 3 = 8, and the next attempt is refused even
    // with the right password. Had the successful sign-in counted, the last of these three would
    // already be the ninth and answer 429.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(agent.client().postJSON("/api/login", creds("owner", "nope-nope")).status, 401);

    Reply blocked = agent.client().postJSON("/api/login", creds("owner", "correct horse"));
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.error(), "too many attempts, wait 10 minutes");
    EXPECT_TRUE(blocked.header("Set-Cookie").empty());
    // A blocked attempt is not even read: a bad body still answers 429.
    EXPECT_EQ(agent.client().post("/api/login", "not json").status, 429);

    // Another address is not affected.
    ApiClient other(agent.port(), "127.0.0.2");
    EXPECT_EQ(other.postJSON("/api/login", creds("owner", "correct horse")).status, 200);

    // Ten minutes after the first five failures they age out; three remain.
    agent.advance(9min);
    EXPECT_EQ(agent.client().postJSON("/api/login", creds("owner", "correct horse")).status, 200);
}

TEST(Session, ExpiresAfterTwelveHoursEvenInUse) {
    TestAgent agent;
    ApiClient c = agent.signedInAdmin();
    // The request at 11:59 must not renew the session. Two minutes later it is 12:01 old and ends,
    // however recently it was used.
    agent.advance(11h + 59min);
    EXPECT_TRUE(c.get("/api/session").json().contains("user"));
    agent.advance(2min);
    EXPECT_FALSE(c.get("/api/session").json().contains("user"));
}

TEST(Session, LogoutAlwaysSucceedsAndClearsTheCookie) {
    TestAgent agent;
    ApiClient c = agent.signedInAdmin();
    // Kept before signing out, so the old token can be presented again afterwards.
    const std::string token = c.cookies["pelrin_session"];
    Reply out = c.post("/api/logout");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"ok\":true}\n");
    // A browser drops the stored cookie only if name and path match the ones it was set with, so
    // Path=/ has to be repeated here.
    EXPECT_EQ(out.header("Set-Cookie"), "pelrin_session=; Path=/; Max-Age=0");
    // The token is dead even if a browser kept it.
    ApiClient stale = agent.client();
    stale.cookies["pelrin_session"] = token;
    EXPECT_FALSE(stale.get("/api/session").json().contains("user"));
    // The first pass sends no cookie and the second a token that was never issued; signing out
    // succeeds for both.
    for (const char* cookie : {"", "unknown"}) {
        ApiClient anon = agent.client();
        if (*cookie) anon.cookies["pelrin_session"] = cookie;
        EXPECT_EQ(anon.post("/api/logout").status, 200);
    }
}

TEST(Session, TokensDoNotSurviveARestart) {
    std::string token;
    {
        // The inner block destroys the first agent before the second starts; only the token string
        // outlives it.
        TestAgent agent;
        token = agent.signedInAdmin().cookies["pelrin_session"];
    }
    TestAgent restarted;
    ApiClient c = restarted.client();
    c.cookies["pelrin_session"] = token;
    EXPECT_FALSE(c.get("/api/session").json().contains("user"));
}

TEST(Session, ClientKeys) {
    // The port is cut off so that all connections from one address share a key. IPv6 keeps its
    // brackets. With no address before the colon, or no colon, the whole text is the key.
    EXPECT_EQ(api::clientKey("192.168.1.20:51234"), "192.168.1.20");
    EXPECT_EQ(api::clientKey("[fe80::1]:8080"), "[fe80::1]");
    EXPECT_EQ(api::clientKey(":8080"), ":8080");
    EXPECT_EQ(api::clientKey("unix"), "unix");
}

TEST(Session, SetupAnswersOnlyToNamesOfTheBoxOrTheLocalNetwork) {
    struct Case {
        const char* host;
        bool allowed;
    };
    // Port, letter case and a final dot do not matter. Addresses, single-label names and local
    // endings pass, but an ending counts only at the very end: "nas.local.example.com" is refused.
    // "192.168.1.50.nip.io" merely begins like an address and is a public name. Unclosed brackets,
    // text after a bracket and underscores are refused.
    for (auto c : {Case{"192.168.1.50", true}, {"192.168.1.50:8080", true}, {"[fe80::1]:8080", true}, {"[::1]", true},
                   {"localhost:8080", true}, {"nas", true}, {"nas.local", true}, {"NAS.Local.", true},
                   {"nas.lan", true}, {"box.home.arpa", true}, {"pelrin-test", true}, {"pelrin.example.com", false},
                   {"nas.local.example.com", false}, {"attacker.example", false}, {"evil.lan.example.org:80", false},
                   {"[fe80::1", false}, {"[::1]x", false}, {"", false}, {"nas_local", false}, {"192.168.1.50.nip.io", false}}) {
        EXPECT_EQ(api::setupHostAllowed(c.host, "pelrin-test"), c.allowed) << c.host;
    }
    // A name with a public ending passes when it equals the box's own hostname, compared in any
    // case.
    EXPECT_TRUE(api::setupHostAllowed("Pelrin-Box.example.net", "pelrin-box.example.net"));

    TestAgent agent({.sim = true});
    Reply refused = agent.client().send("POST", "/api/setup", base::dumpJSON(creds("owner", "correct horse")),
                                        {{"Host", "rebound.example.com"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(),
              "Set up the NAS from its own address (http://192.168.1.50) or its local name, not through another web "
              "address.");
    // The refusal must leave setup open, so the same body succeeds below under a local name.
    EXPECT_TRUE(agent.store->NeedsSetup());
    Reply ok = agent.client().send("POST", "/api/setup", base::dumpJSON(creds("owner", "correct horse")),
                                   {{"Host", "pelrin-test.local:8080"}});
    EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(Session, ThrottleTableIsPrunedAndBounded) {
    const base::Time t0 = base::Time::fromUnix(1800000000);
    // Three attempts per key in ten minutes, and at most 50 keys. Times are passed in, so nothing
    // here waits.
    api::Throttle t(3, 10min, 50);
    // A reservation counts until forgiven; the limit holds per key.
    auto first = t.Reserve("a", t0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(t.Reserve("a", t0));
    EXPECT_TRUE(t.Reserve("a", t0 + 1s));
    EXPECT_FALSE(t.Reserve("a", t0 + 2s));
    // Forgiving one of the two at t0 leaves t0 and t0+1s, so t0+3s fits and t0+4s does not. That
    // also shows a refused attempt takes no place: had t0+2s been recorded, t0+3s would be
    // refused.
    t.Forgive("a", *first);
    EXPECT_TRUE(t.Reserve("a", t0 + 3s));
    EXPECT_FALSE(t.Reserve("a", t0 + 4s));
    EXPECT_TRUE(t.Reserve("a", t0 + 10min + 1s)) << "the first two aged out";

    const base::Time t1 = t0 + 11min;
    for (int i = 0; i < 1000; ++i)
        (void)t.Reserve("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), t1 + i * 1ms);
    EXPECT_LE(t.Keys(), 50u);
    // The newest key kept its reservation (the limit is reached one attempt sooner).
    const base::Time t2 = t1 + 1s;
    // This was the last address of the loop (999 / 250 = 3, 999 % 250 = 249). It already holds one
    // reservation, so two more reach the limit of three; a dropped key would have taken three.
    EXPECT_TRUE(t.Reserve("10.0.3.249", t2));
    EXPECT_TRUE(t.Reserve("10.0.3.249", t2));
    EXPECT_FALSE(t.Reserve("10.0.3.249", t2));
    (void)t.Reserve("late", t0 + 30min);
    EXPECT_EQ(t.Keys(), 1u) << "expired keys are swept when the table is full";
}

}  // namespace
}  // namespace pelrin::test
