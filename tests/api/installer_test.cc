// The installer over real HTTP, against the simulated box.

#include <gtest/gtest.h>

#include "support/agent.h"

namespace pelrin::test {
namespace {

constexpr const char* kReplacement =
    "Pelrin is running on top of the NAS's own system; replacing it is not available on this model yet";

TEST(Installer, AcknowledgeAndRefusals) {
    TestAgent agent({.sim = true, .installer = true});
    ApiClient admin = agent.signedInAdmin();
    Reply state = admin.get("/api/installer");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_EQ(state.json()["ackWarnings"], false);

    EXPECT_EQ(admin.post("/api/installer/ack", R"({"Acknowledge": true})").json()["ackWarnings"], true);
    EXPECT_EQ(admin.post("/api/installer/ack", "").status, 400);
    EXPECT_EQ(admin.get("/api/installer").json()["ackWarnings"], true);
    EXPECT_EQ(admin.post("/api/installer/ack", "{}").json()["ackWarnings"], false);

    Reply wrong = admin.post("/api/installer/install", R"({"confirm": "please"})");
    EXPECT_EQ(wrong.status, 409);
    // No practice run yet: the install is locked before any phrase is compared.
    EXPECT_EQ(wrong.error(), "locked: finish the practice run first");

    Reply first = admin.post("/api/installer/backup");
    EXPECT_EQ(first.status, 202) << first.body;
    Reply second = admin.post("/api/installer/backup");
    // The simulated flash is read without delay here, so the first backup may already be done.
    if (second.status == 409) {
        EXPECT_EQ(second.error(), "another step is running");
    }
    agent.installer->Wait();
    EXPECT_EQ(admin.post("/api/installer/checks").status, 200);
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
    EXPECT_EQ(kid.get("/api/installer").error(), "admins only");
    EXPECT_EQ(kid.post("/api/installer/checks").error(), "admins only");
}

}  // namespace
}  // namespace pelrin::test
