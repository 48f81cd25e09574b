// Backup jobs over real HTTP, with the simulated runner.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/agent.h"

namespace pelrin::test {
namespace {

// A job that differs only in name and shares, so a refusal of one built here comes from those two.
base::Json job(const std::string& name, const std::vector<std::string>& shares) {
    return {{"name", name}, {"kind", "cloud"}, {"shares", shares}, {"target", "b2:home"}, {"schedule", "manual"}};
}

// Walks one job through its life. The order matters: the run comes last, because a running job
// refuses both a second run and its deletion.
TEST(Backups, CreateRunPauseDelete) {
    TestAgent agent({.sim = true});
    ApiClient admin = agent.signedInAdmin();
    ASSERT_EQ(admin.postJSON("/api/shares", base::Json{{"name", "Photos"}}).status, 201);

    auto view = admin.get("/api/backups").json();
    EXPECT_EQ(view["jobs"], base::Json::array());
    EXPECT_EQ(view["usbDrives"], (base::Json{"/media/T7-Shield", "/media/WD-Elements"}));

    // Asks for "photos" although the share is named "Photos", to show that the name is matched
    // without regard to letter case.
    Reply created = admin.postJSON("/api/backups", job("Offsite", {"photos"}));
    ASSERT_EQ(created.status, 200) << created.body;
    auto jobs = created.json()["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    const std::string id = jobs[0]["id"];
    // The share keeps its own letter case, so the runner copies the right folder.
    EXPECT_EQ(jobs[0]["shares"], (base::Json{"Photos"}));
    EXPECT_EQ(jobs[0]["enabled"], true);

    Reply bad = admin.postJSON("/api/backups", job("Offsite", {"Nope"}));
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(bad.error().empty());
    // The share exists and the other fields have the same values as in job(), which leaves the
    // leading dash of the target as the reason for the 400.
    Reply dash = admin.postJSON("/api/backups", base::Json{{"name", "x"}, {"kind", "cloud"}, {"shares", {"Photos"}},
                                                          {"target", "-x:y"}, {"schedule", "manual"}});
    EXPECT_EQ(dash.status, 400);

    // The key is spelled "Enabled" on purpose: it is accepted in another letter case than the
    // "enabled" used below.
    Reply off = admin.post("/api/backups/" + id + "/enabled", R"({"Enabled": false})");
    ASSERT_EQ(off.status, 200);
    EXPECT_EQ(off.json()["jobs"][0]["enabled"], false);
    EXPECT_EQ(admin.post("/api/backups/nope/enabled", R"({"enabled": true})").error(), "no such job");
    // The number 1 does not pass for true. The job is unknown as well, yet the answer is 400 and
    // not 404, so the body is judged before the job is looked up.
    EXPECT_EQ(admin.post("/api/backups/nope/enabled", R"({"enabled": 1})").status, 400);

    // The job was switched off above, and a run by hand still starts.
    Reply run = admin.post("/api/backups/" + id + "/run");
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(run.json()["jobs"][0]["running"], true);
    // This and the deletion below count on the simulated run still being under way when they
    // arrive.
    EXPECT_EQ(admin.post("/api/backups/" + id + "/run").error(), "this job is already running");
    EXPECT_EQ(admin.send("DELETE", "/api/backups/" + id, "").error(), "wait for the current run to finish");
    // An unknown job is a 409 on this route, while the enabled route answers 404.
    EXPECT_EQ(admin.post("/api/backups/nope/run").status, 409);
}

// A change that cannot be saved is the agent's failure, not a missing job.
TEST(Backups, FailedSaveOfEnabledIs500) {
    TestAgent agent({.sim = true});
    ApiClient admin = agent.signedInAdmin();
    ASSERT_EQ(admin.postJSON("/api/shares", base::Json{{"name", "Photos"}}).status, 201);
    // The job has to be created before the folder below blocks the saves, since creating it needs
    // a save too.
    Reply created = admin.postJSON("/api/backups", job("Offsite", {"Photos"}));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["jobs"][0]["id"];
    // A folder where the save writes its temporary file: every save fails.
    ASSERT_EQ(::mkdir((agent.dir.path() + "/state/backups.json.tmp").c_str(), 0700), 0);

    Reply off = admin.post("/api/backups/" + id + "/enabled", R"({"enabled": false})");
    EXPECT_EQ(off.status, 500) << off.body;
    EXPECT_NE(off.error().find("backups.json.tmp"), std::string::npos) << off.error();
    // With saves still failing, an unknown job gets its 404, so the lookup comes before the save.
    Reply missing = admin.post("/api/backups/nope/enabled", R"({"enabled": false})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "no such job");
}

TEST(Backups, MembersAreRefused) {
    TestAgent agent({.sim = true});
    ApiClient admin = agent.signedInAdmin();
    // No role is given, and the checks below rely on such an account not being an admin.
    ASSERT_EQ(admin.postJSON("/api/users", base::Json{{"username", "kid"}, {"password", "kid-password"}}).status, 201);
    ApiClient kid = agent.client();
    kid.postJSON("/api/login", base::Json{{"username", "kid"}, {"password", "kid-password"}});
    EXPECT_EQ(kid.get("/api/backups").error(), "admins only");
    EXPECT_EQ(kid.get("/api/apps").error(), "admins only");
}

TEST(Apps, ActionsAnswerTheWholeView) {
    TestAgent agent({.sim = true});
    ApiClient admin = agent.signedInAdmin();
    auto view = admin.get("/api/apps").json();
    EXPECT_EQ(view["available"], true);
    EXPECT_EQ(view["unavailableReason"], "");
    // The size of the whole catalogue; adding or removing an app means changing this number.
    EXPECT_EQ(view["apps"].size(), 6u);
    Reply installed = admin.post("/api/apps/navidrome/install");
    ASSERT_EQ(installed.status, 200) << installed.body;
    // Starts as false, so the test also fails when navidrome is missing from the reply.
    bool running = false;
    // Held in a variable because the loop refers into it; looping over a temporary document's
    // "apps" could leave that reference dangling.
    const base::Json appsView = installed.json();
    for (const auto& a : appsView["apps"])
        if (a["id"] == "navidrome") running = a["installed"]["status"] == "running";
    EXPECT_TRUE(running);
    EXPECT_EQ(admin.post("/api/apps/navidrome/install").error(), "Navidrome is already installed");
    EXPECT_EQ(admin.get("/api/apps/pihole/logs").error(), "Pi-hole is not installed");
    EXPECT_EQ(admin.get("/api/apps/navidrome/logs").status, 200);
    // An id with a leading dash is refused with a 409.
    EXPECT_EQ(admin.post("/api/apps/-rf/install").status, 409);
}

// Set up with a platform instead of the simulation. The reason shown in the view must also be the
// one an install gives, with the app's name put in front.
TEST(Apps, StockSystemOffersNone) {
    TestAgent agent({.platform = "wdos5"});
    ApiClient admin = agent.signedInAdmin();
    const std::string reason = "Apps need the full Pelrin system. On top of My Cloud OS they can't run yet.";
    auto view = admin.get("/api/apps").json();
    EXPECT_EQ(view["available"], false);
    EXPECT_EQ(view["unavailableReason"], reason);
    EXPECT_EQ(admin.post("/api/apps/navidrome/install").error(), "install Navidrome: " + reason);
}

}  // namespace
}  // namespace pelrin::test
