// The installer over real HTTP, against the simulated box.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent.h"

namespace pelrin::test {
namespace {

// Drives the installer's HTTP routes as a signed-in admin and checks which steps are open at which
// point. Steps that start a job answer 202 and go on in the background, so waitForJob polls the
// shared state and the tests judge the outcome from there. The full walk keeps the order checks,
// backup, acknowledgement, practice, install, while the other tests cover refusals. With a
// platform set, the state can still be read but each step answers this text.
constexpr const char* kReplacement =
    "Pelrin is running on top of the NAS's own system; replacing it is not available on this model yet";

TEST(Installer, AcknowledgeAndRefusals) {
    TestAgent agent({.sim = true, .installer = true});
    ApiClient admin = agent.signedInAdmin();
    Reply state = admin.get("/api/installer");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(state.json()["ackWarnings"], false);

    // The key is capitalised here and lower case in the full walk; both are accepted, so member
    // names match in any case.
    EXPECT_EQ(admin.post("/api/installer/ack", R"({"Acknowledge": true})").json()["ackWarnings"], true);
    // An empty body is an error and leaves the flag set, as the next read shows. An empty object
    // is valid, and its missing member counts as false, which withdraws the acknowledgement.
    EXPECT_EQ(admin.post("/api/installer/ack", "").status, 400);
    EXPECT_EQ(admin.get("/api/installer").json()["ackWarnings"], true);
    EXPECT_EQ(admin.post("/api/installer/ack", "{}").json()["ackWarnings"], false);

    Reply wrong = admin.post("/api/installer/install", R"({"confirm": "please"})");
    EXPECT_EQ(wrong.status, 409);
    // No practice run yet: the install is locked before any phrase is compared.
    EXPECT_EQ(wrong.error(), "locked: finish the practice run first");

}

// Polls the state until the running job has ended.
base::Json waitForJob(ApiClient& admin) {
    // 600 polls with 50 ms between them allow at least 30 seconds. A state without a job counts as
    // ended.
    for (int i = 0; i < 600; ++i) {
        base::Json s = admin.get("/api/installer").json();
        if (!s.contains("job") || s["job"]["running"] == false) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the job never ended";
    return {};
}

TEST(Installer, WholeWalkToDone) {
    TestAgent agent({.sim = true, .installer = true});
    ApiClient admin = agent.signedInAdmin();
    EXPECT_EQ(admin.post("/api/installer/checks").status, 200);

    Reply backup = admin.post("/api/installer/backup");
    ASSERT_EQ(backup.status, 202) << backup.body;
    EXPECT_EQ(backup.json()["job"]["kind"], "backup");
    // Sent straight after the 202, while the first backup still holds the single job slot.
    EXPECT_EQ(admin.post("/api/installer/backup").error(), "another step is running");
    base::Json s = waitForJob(admin);
    EXPECT_EQ(s["report"]["blockersOpen"], 0);

    ASSERT_EQ(admin.post("/api/installer/ack", R"({"acknowledge": true})").status, 200);
    ASSERT_EQ(admin.post("/api/installer/practice").status, 202);
    s = waitForJob(admin);
    ASSERT_EQ(s["practiceOk"], true) << s.dump();

    const std::string phrase = s["confirmPhrase"];
    // Blanks around the phrase are ignored in the comparison.
    Reply install = admin.postJSON("/api/installer/install", base::Json{{"confirm", "  " + phrase + " "}});
    ASSERT_EQ(install.status, 202) << install.body;
    EXPECT_EQ(install.json()["stage"], "install");
    s = waitForJob(admin);
    EXPECT_EQ(s["stage"], "done") << s.dump();
    // Checked first, because the loop below would pass on an empty list.
    ASSERT_EQ(s["verify"].size(), 4u);
    for (const auto& step : s["verify"]) EXPECT_EQ(step["status"], "ok");
}

TEST(Installer, PlatformModesMayOnlyLook) {
    TestAgent agent({.platform = "wdos5", .installer = true});
    ApiClient admin = agent.signedInAdmin();
    EXPECT_EQ(admin.get("/api/installer").status, 200);
    for (const char* route : {"checks", "backup", "ack", "practice", "install"}) {
        Reply r = admin.post(std::string("/api/installer/") + route, "{}");
        EXPECT_EQ(r.status, 409) << route;
        EXPECT_EQ(r.error(), kReplacement) << route;
    }
    ASSERT_EQ(admin.postJSON("/api/users", base::Json{{"username", "kid"}, {"password", "kid-password"}}).status, 201);
    ApiClient kid = agent.client();
    kid.postJSON("/api/login", base::Json{{"username", "kid"}, {"password", "kid-password"}});
    // The role is checked before the platform: a member gets this error, not kReplacement.
    EXPECT_EQ(kid.get("/api/installer").error(), "admins only");
    EXPECT_EQ(kid.post("/api/installer/checks").error(), "admins only");
}

}  // namespace
}  // namespace pelrin::test
