// User administration over real HTTP.

#include <gtest/gtest.h>

#include "support/agent.h"

namespace pelrin::test {
namespace {

base::Json creds(const std::string& u, const std::string& p) {
    base::Json j;
    j["username"] = u;
    j["password"] = p;
    return j;
}

// Alice is created with a capital letter but signs in as "alice", so the constructor relies on
// names being stored in lower case. Her access holds one real grant and one "none", which the list
// test uses to see what is kept.
struct Household {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin("owner", "correct horse");
    std::string ownerID = admin.get("/api/session").json()["user"]["id"];
    std::string aliceID;
    ApiClient alice = agent.client();

    Household() {
        base::Json body = creds("Alice", "alice-password");
        body["fullName"] = "Alice A.";
        body["access"] = {{"Photos", "ro"}, {"Docs", "none"}};
        Reply r = admin.postJSON("/api/users", body);
        EXPECT_EQ(r.status, 201) << r.body;
        aliceID = r.json()["id"];
        EXPECT_EQ(alice.postJSON("/api/login", creds("alice", "alice-password")).status, 200);
    }
};

// Being signed in is tested before being an admin: a client without a session gets 401 even on an
// admin route, and a signed-in member gets 403. The last row shows that alice's session works on a
// route open to members.
TEST(Users, AccessWrappersOrder401Then403) {
    Household h;
    ApiClient nobody = h.agent.client();
    struct Case {
        ApiClient* client;
        std::string method, path;
        int status;
        std::string error;
    } cases[] = {
        {&nobody, "GET", "/api/users", 401, "sign in first"},
        {&nobody, "PATCH", "/api/users/" + h.aliceID, 401, "sign in first"},
        {&h.alice, "GET", "/api/users", 403, "admins only"},
        {&h.alice, "POST", "/api/users", 403, "admins only"},
        {&h.alice, "DELETE", "/api/users/" + h.ownerID, 403, "admins only"},
        {&h.alice, "GET", "/api/shares", 200, ""},
    };
    for (auto& c : cases) {
        // Requests other than GET carry a valid empty object, so a malformed body cannot be the
        // reason for the status.
        Reply r = c.client->send(c.method, c.path, c.method == "GET" ? "" : "{}");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Users, ListCarriesUsageOfTheHomeShare) {
    Household h;
    // Written straight to alice's home folder on disk, so the usage has to come from the files
    // there: 3 files of 100 bytes make 300.
    for (int i = 0; i < 3; ++i) h.agent.dir.write("data/home-alice/f" + std::to_string(i), std::string(100, 'x'));
    Reply r = h.admin.get("/api/users");
    ASSERT_EQ(r.status, 200);
    auto rows = r.json();
    ASSERT_EQ(rows.size(), 2u);
    // The owner was created first but alice is row 0, so the rows are not in order of creation.
    EXPECT_EQ(rows[0]["username"], "alice");
    EXPECT_EQ(rows[0]["usedBytes"], 300);
    EXPECT_EQ(rows[1]["usedBytes"], 0);
    EXPECT_FALSE(rows[0].contains("hash"));
    // The "none" given for Docs at creation is not listed; only real grants remain.
    EXPECT_EQ(rows[0]["access"], (base::Json{{"Photos", "ro"}}));
    // usedBytes follows the user's own members.
    auto keys = std::vector<std::string>();
    // Member order is part of the reply here. Sorted keys would put "access" before "id" and fail
    // the check on the front.
    for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.back(), "usedBytes");
    EXPECT_EQ(keys.front(), "id");
}

TEST(Users, MembersChangeOnlyTheirOwnProfile) {
    Household h;
    // Role, disabled and quotaGB are ignored rather than refused: the request succeeds, and just
    // the name changes.
    Reply self = h.alice.send("PATCH", "/api/users/" + h.aliceID,
                              R"({"fullName":"Alice B.","role":"admin","disabled":true,"quotaGB":99})");
    ASSERT_EQ(self.status, 200) << self.body;
    EXPECT_EQ(self.json()["fullName"], "Alice B.");
    EXPECT_EQ(self.json()["role"], "member");
    EXPECT_EQ(self.json()["disabled"], false);
    EXPECT_EQ(self.json()["quotaGB"], 0);

    EXPECT_EQ(h.alice.send("PATCH", "/api/users/" + h.ownerID, R"({"fullName":"x"})").error(), "admins only");
    // The body is read before the right is tested.
    Reply bad = h.alice.send("PATCH", "/api/users/" + h.ownerID, "{");
    // The same target with a well-formed body gave "admins only" above, so 400 shows that parsing
    // comes first.
    EXPECT_EQ(bad.status, 400);

    // A new password takes effect.
    ASSERT_EQ(h.alice.send("PATCH", "/api/users/" + h.aliceID, R"({"password":"new-alice-pw"})").status, 200);
    EXPECT_EQ(h.agent.client().postJSON("/api/login", creds("alice", "new-alice-pw")).status, 200);
    // Still sent with alice's first session, which has to survive her own password change.
    EXPECT_EQ(h.alice.send("PATCH", "/api/users/" + h.aliceID, R"({"password":"short"})").error(),
              "password: at least 8 characters");
}

// The requests share one household, which works because all of them are refused and leave it
// unchanged. The owner is the sole admin here, hence the two refusals to demote or disable that
// account. An unknown id gives 404 for PATCH but 400 for DELETE.
TEST(Users, AdminRulesAndStatuses) {
    Household h;
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;
    } cases[] = {
        {"POST", "/api/users", R"({"username":"alice","password":"whatever-pw"})", 400, "already exists"},
        {"POST", "/api/users", R"({"username":"x","password":"whatever-pw"})", 400,
         "username: 2\u201332 characters, lower case letters, digits, . _ -, starting with a letter"},
        {"PATCH", "/api/users/u_000000000000", R"({"fullName":"x"})", 404, "not found"},
        {"DELETE", "/api/users/u_000000000000", "", 400, "not found"},
        {"DELETE", "/api/users/" + h.ownerID, "", 400, "you cannot delete your own account"},
        {"PATCH", "/api/users/" + h.ownerID, R"({"role":"member"})", 400, "there must be at least one enabled admin"},
        {"PATCH", "/api/users/" + h.ownerID, R"({"disabled":true})", 400, "there must be at least one enabled admin"},
    };
    for (const auto& c : cases) {
        Reply r = h.admin.send(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Users, DemotedAdminLosesAdminRoutesAtOnce) {
    Household h;
    // Alice must be promoted first; demoting the owner while there is no other enabled admin would
    // be refused.
    ASSERT_EQ(h.admin.send("PATCH", "/api/users/" + h.aliceID, R"({"role":"admin"})").status, 200);
    ASSERT_EQ(h.admin.send("PATCH", "/api/users/" + h.ownerID, R"({"role":"member"})").status, 200);
    // Uses the session opened while the owner was still an admin, so the role has to be looked up
    // per request and not fixed at sign-in.
    EXPECT_EQ(h.admin.get("/api/users").error(), "admins only");
    // Alice, now admin, deletes the owner; the owner's session ends.
    ASSERT_EQ(h.alice.send("DELETE", "/api/users/" + h.ownerID, "").status, 200);
    // Members may read this route, so 401 rather than 403 shows that the session is gone, not just
    // the role.
    EXPECT_EQ(h.admin.get("/api/shares").status, 401);
}

}  // namespace
}  // namespace pelrin::test
