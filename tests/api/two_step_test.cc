// Two-step sign-in, sessions that end with the password, and the sign-in
// history, over real HTTP.

#include <gtest/gtest.h>

#include "support/agent.h"
#include "users/totp.h"

namespace pelrin::test {
namespace {

using namespace std::chrono_literals;

base::Json creds(const std::string& u, const std::string& p) { return {{"username", u}, {"password", p}}; }

// Fixture built fresh by a test, so no sessions, spent codes or failure counts carry over. The
// member order matters: agent comes first because admin, ownerID and alice are initialised from
// it, and it is destroyed last, after the clients that talk to it. The constructor body then has
// the admin create alice and signs her in through a client of her own, so she starts with one live
// session.
struct Household {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin("owner", "correct horse");
    std::string ownerID = admin.get("/api/session").json()["user"]["id"];
    std::string aliceID;
    ApiClient alice = agent.client();

    Household() {
        Reply r = admin.postJSON("/api/users", creds("alice", "alice-password"));
        EXPECT_EQ(r.status, 201) << r.body;
        aliceID = r.json()["id"];
        EXPECT_EQ(alice.postJSON("/api/login", creds("alice", "alice-password")).status, 200);
    }
    std::string path(const std::string& id, const std::string& rest) { return "/api/users/" + id + rest; }
    bool signedIn(ApiClient& c) { return c.get("/api/session").json().contains("user"); }
};

// The agent's clock as a step number, and the code of a step near it.
struct App {
    // Raw key bytes, decoded from the base32 text the agent sends out.
    std::string key;
    // Works from the server's own clock, so the code follows agent.advance() rather than real
    // time. An offset of 1 gives the code of the next 30-second step, which helps when the current
    // step's code is already spent.
    std::string code(TestAgent& a, int offset = 0) const {
        return users::totpCode(key, users::totpStep(a.server.Now()) + offset);
    }
};

// Runs the whole set-up as alice: start, one wrong confirmation, then the right one. It leaves the
// current step's code spent, so a caller that wants to use an authenticator code must first
// advance the clock by 30s or use a recovery code.
App enrol(Household& h, std::vector<std::string>* recovery = nullptr) {
    Reply start = h.alice.post(h.path(h.aliceID, "/totp"));
    EXPECT_EQ(start.status, 200) << start.body;
    const std::string secret = start.json()["secret"];
    EXPECT_EQ(start.json()["uri"], "otpauth://totp/Pelrin%20OS:alice@pelrin-test?secret=" + secret +
                                       "&issuer=Pelrin%20OS&algorithm=SHA1&digits=6&period=30");
    App app{*users::base32Decode(secret)};
    // A wrong code must not discard the pending set-up: the confirmation that follows still relies
    // on the same secret.
    Reply wrong = h.alice.postJSON(h.path(h.aliceID, "/totp/confirm"), {{"code", "000000"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.error(), "wrong code: enter the code your app shows now");
    Reply ok = h.alice.postJSON(h.path(h.aliceID, "/totp/confirm"), {{"code", app.code(h.agent)}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()["recoveryCodes"].size(), 10u);
    EXPECT_EQ(ok.json()["user"]["totp"], true);
    // Recovery codes are taken from the confirmation reply, so a test that needs them has to ask
    // here.
    if (recovery) *recovery = ok.json()["recoveryCodes"].get<std::vector<std::string>>();
    return app;
}

// The pending token of a right password, from the given client.
std::string password(ApiClient& c) {
    // With the second step on, a right password still answers 200, but with totp and a token in
    // place of a signed-in user. The token has to go to code() from the same client.
    Reply r = c.postJSON("/api/login", creds("alice", "alice-password"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["totp"], true);
    EXPECT_TRUE(r.header("Set-Cookie").empty()) << "no session before the code";
    return r.json().value("token", "");
}

// Checks nothing itself, because callers expect success, refusal and throttling in turn.
Reply code(ApiClient& c, const std::string& token, const std::string& code) {
    return c.postJSON("/api/login/code", {{"token", token}, {"code", code}});
}

TEST(TwoStep, EnrolmentIsTheOwnersAndTheSecretIsShownOnlyThen) {
    Household h;
    EXPECT_EQ(h.admin.post(h.path(h.aliceID, "/totp")).error(), "only the account's owner can set up two-step sign-in");
    // Has to run before enrol(): no set-up has been started yet, and confirming then gets the same
    // answer as an expired one.
    EXPECT_EQ(h.alice.postJSON(h.path(h.aliceID, "/totp/confirm"), {{"code", "123456"}}).error(),
              "the set-up has expired: start it again");
    App app = enrol(h);
    // Once the second step is on, a new set-up is a conflict, so a signed-in client cannot replace
    // the secret without first turning it off.
    EXPECT_EQ(h.alice.post(h.path(h.aliceID, "/totp")).status, 409);
    // Nothing the agent sends afterwards carries the secret.
    const std::string secret = users::base32Encode(app.key);
    // Both the owner of the secret and an admin are asked, since either could be sent alice's user
    // record.
    for (auto* c : {&h.alice, &h.admin})
        for (const char* p : {"/api/session", "/api/users"}) EXPECT_EQ(c->get(p).body.find(secret), std::string::npos);
}

// Each refusal below is arranged to have a single cause: a spent code with a live token, a live
// token from the wrong client, a used token with an unspent code, and an old token with a fresh
// code.
TEST(TwoStep, SignInNeedsAFreshCodeFromTheSameClient) {
    Household h;
    App app = enrol(h);
    ApiClient c = h.agent.client();
    std::string token = password(c);
    EXPECT_FALSE(h.signedIn(c));
    // The code that confirmed the set-up is spent.
    Reply replay = code(c, token, app.code(h.agent));
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.error(), "wrong code: enter the code your app shows now, or an unused recovery code");
    // Another client cannot finish with the token.
    ApiClient other(h.agent.port(), "127.0.0.9");
    // The next step's code is used because the current one is spent; the refusal then comes from
    // the client and not from the code. The agent gives the same answer as for an expired token.
    EXPECT_EQ(code(other, token, app.code(h.agent, 1)).error(), "the sign-in has expired: enter your password again");

    // One full period moves the clock to the next step, so the code at offset 0 is unspent again.
    // The token from before the move is still good, being 30s old.
    h.agent.advance(30s);
    Reply ok = code(c, token, app.code(h.agent));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()["username"], "alice");
    EXPECT_TRUE(h.signedIn(c));
    // The token is used up, and so is the code.
    EXPECT_EQ(code(c, token, app.code(h.agent, 1)).status, 401);
    // A fresh client with a fresh token shows that a spent code stays spent for the user, not just
    // for the token it was sent with.
    ApiClient again = h.agent.client();
    EXPECT_EQ(code(again, password(again), app.code(h.agent)).status, 401);

    // A pending sign-in lasts five minutes.
    std::string late = password(again);
    // 301 seconds is just past the limit. The clock has also moved on by at least ten steps, so
    // the code itself is unspent and the token's age alone explains the refusal.
    h.agent.advance(5min + 1s);
    EXPECT_EQ(code(again, late, app.code(h.agent)).error(), "the sign-in has expired: enter your password again");

    // Users without the second step sign in as before.
    ApiClient owner = h.agent.client();
    Reply plain = owner.postJSON("/api/login", creds("owner", "correct horse"));
    EXPECT_EQ(plain.json()["username"], "owner");
}

TEST(TwoStep, RecoveryCodesWorkOnceAndWrongCodesAreThrottled) {
    Household h;
    std::vector<std::string> recovery;
    enrol(h, &recovery);
    ApiClient c = h.agent.client();
    // Recovery codes do not depend on the clock, so this works although enrol() has just spent the
    // current step. The second try gets a new token from password(c), which leaves the used
    // recovery code as the reason for the 401.
    EXPECT_EQ(code(c, password(c), recovery[0]).status, 200);
    EXPECT_EQ(code(c, password(c), recovery[0]).status, 401);

    // Guesses come from a different address than the client that failed above, so that failure is
    // not among the eight counted here.
    ApiClient guesser(h.agent.port(), "127.0.0.7");
    std::string token = password(guesser);  // a right password is no failure
    // Eight wrong codes, 000000 to 000007, are each still answered with 401; the ninth attempt is
    // the first to be blocked.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(code(guesser, token, "00000" + std::to_string(i)).status, 401);
    // This recovery code is unused and would otherwise be accepted, so the 429 shows that the
    // block is tested before the code.
    Reply blocked = code(guesser, token, recovery[1]);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.error(), "too many attempts, wait 10 minutes");
    // The block covers the password step too: from this address even the right password is
    // refused.
    EXPECT_EQ(guesser.postJSON("/api/login", creds("alice", "alice-password")).status, 429);
}

// The second enrolment happens in the same 30-second step in which the first was turned off, with
// no clock move between. A new set-up therefore has to accept a code from a step that the old one
// had already used.
TEST(TwoStep, TurningItOff) {
    Household h;
    App app = enrol(h);
    // The confirming code cannot be used again to turn the second step off, so the clock moves on
    // one step.
    h.agent.advance(30s);
    const std::string off = h.path(h.aliceID, "/totp/off");
    EXPECT_EQ(h.alice.post(off).status, 400);
    EXPECT_EQ(h.alice.postJSON(off, {{"code", "000000"}}).status, 400);
    Reply done = h.alice.postJSON(off, {{"code", app.code(h.agent)}});
    ASSERT_EQ(done.status, 200) << done.body;
    // Off is shown by leaving the totp member out, not by sending false.
    EXPECT_FALSE(done.json().contains("totp"));
    // The same code is sent again, yet the answer is not a wrong code: whether the second step is
    // on is tested first.
    EXPECT_EQ(h.alice.postJSON(off, {{"code", app.code(h.agent)}}).error(), "two-step sign-in is already off");

    // A lost phone: an admin turns a member's second step off without a code;
    // a member cannot do that to anybody, and an admin's own needs a code.
    enrol(h);
    EXPECT_EQ(h.alice.post(h.path(h.ownerID, "/totp/off")).error(), "admins only");
    EXPECT_EQ(h.admin.post(h.path(h.ownerID, "/totp/off")).status, 400);
    EXPECT_EQ(h.admin.post(h.path("u_000000000000", "/totp/off")).status, 404);
    EXPECT_EQ(h.admin.post(h.path(h.aliceID, "/totp/off")).status, 200);
    ApiClient c = h.agent.client();
    // A username straight from the password request means that the sign-in is complete and no code
    // is asked for.
    EXPECT_EQ(c.postJSON("/api/login", creds("alice", "alice-password")).json()["username"], "alice");
}

TEST(TwoStep, HistoryKeepsSignInsAndFailures) {
    Household h;
    // A separate address lets the list below tell this failure from the other entries.
    ApiClient wrong(h.agent.port(), "127.0.0.5");
    EXPECT_EQ(wrong.postJSON("/api/login", creds("alice", "guess-guess")).status, 401);
    ApiClient c = h.agent.client();
    std::vector<std::string> recovery;
    enrol(h, &recovery);
    std::string token = password(c);
    EXPECT_EQ(code(c, token, "000000").status, 401);
    // A recovery code is used because enrol() spent the current step's code and the clock has not
    // moved.
    EXPECT_EQ(code(c, token, recovery[2]).status, 200);

    Reply mine = h.alice.get(h.path(h.aliceID, "/history"));
    ASSERT_EQ(mine.status, 200) << mine.body;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : mine.json()) got.emplace_back(e["result"], e["address"]);
    // Newest first; the last entry is the sign-in made by the Household constructor. The right
    // password that only led to a pending token leaves no entry, and neither does the wrong code
    // sent by enrol() while confirming the set-up.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"signed in with a recovery code", "127.0.0.1"},
                                                                     {"wrong code", "127.0.0.1"},
                                                                     {"wrong password", "127.0.0.5"},
                                                                     {"signed in", "127.0.0.1"}}));
    // An admin gets the same bytes as alice, so the list is not cut down or extended by who asks.
    EXPECT_EQ(h.admin.get(h.path(h.aliceID, "/history")).body, mine.body);
    EXPECT_EQ(h.alice.get(h.path(h.ownerID, "/history")).error(), "admins only");
    EXPECT_EQ(h.admin.get(h.path("u_000000000000", "/history")).status, 404);
}

TEST(Sessions, EndWithAPasswordChangeADisableOrADeletion) {
    struct Case {
        const char* what;
        bool byAlice;  // alice changes her own password with her first session
        // Sent as the PATCH body; left empty for the deletion, which does not read it.
        base::Json patch;
        bool remove = false;
    };
    for (const Case& c : {Case{"own password", true, {{"password", "new alice password"}}},
                          Case{"password by an admin", false, {{"password", "new alice password"}}},
                          Case{"disabled and enabled again", false, {{"disabled", true}}},
                          Case{"deleted", false, {}, true}}) {
        // A new agent per case, because the change made to alice would spoil the next one.
        Household h;
        // Alice now has two sessions: h.alice from the constructor and this one, which makes no
        // change itself and must end in every case.
        ApiClient second = h.agent.client();
        ASSERT_EQ(second.postJSON("/api/login", creds("alice", "alice-password")).status, 200);
        if (c.remove) {
            ASSERT_EQ(h.admin.send("DELETE", h.path(h.aliceID, ""), "").status, 200);
        } else {
            ApiClient& changer = c.byAlice ? h.alice : h.admin;
            ASSERT_EQ(changer.send("PATCH", h.path(h.aliceID, ""), base::dumpJSON(c.patch)).status, 200) << c.what;
            // Enabling the account again matters: while it is disabled, a refusal could come from
            // the flag alone. Afterwards, a session that is still refused has really been ended.
            if (c.patch.contains("disabled")) {
                ASSERT_EQ(h.admin.send("PATCH", h.path(h.aliceID, ""), R"({"disabled":false})").status, 200);
            }
        }
        EXPECT_FALSE(h.signedIn(second)) << c.what;
        // For the first case h.alice made the change and stays signed in; in the other three the
        // admin made it, so both of alice's sessions must be gone.
        EXPECT_EQ(h.signedIn(h.alice), c.byAlice) << c.what << ": only the changer's own session stays";
        EXPECT_TRUE(h.signedIn(h.admin)) << c.what;
    }
}

}  // namespace
}  // namespace pelrin::test
