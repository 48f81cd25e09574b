// The monitor's endpoints over real HTTP: history, alerts for admins and
// members, acknowledgement, webhook settings and the metrics.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "monitor/monitor.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

using namespace std::chrono_literals;

base::Json creds(const std::string& u, const std::string& p) {
    base::Json j;
    j["username"] = u;
    j["password"] = p;
    return j;
}

// A small check of the Prometheus text format: every sample line is
// name{labels} value, its family was declared by # TYPE before it, and the
// text ends with a newline. Returns the samples by name and labels.
std::map<std::string, double> parsePrometheus(const std::string& text, std::string& complaint) {
    // A problem doesn't stop the parse: later lines are still read, and complaint ends up holding
    // the last problem found. It is not cleared here, so callers pass an empty string and then
    // compare it with "".
    std::map<std::string, double> samples;
    std::set<std::string> typed;
    static const RE2 type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
    // The label group is optional and takes one label at most, so a sample with two labels counts
    // as a bad line. Quotes, backslashes and newlines inside the label value must be escaped.
    static const RE2 sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"\})? (\S+))");
    if (text.empty() || text.back() != '\n') complaint = "no final newline";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string name, labels, value, kind;
        if (line.starts_with("# HELP ")) continue;
        if (RE2::FullMatch(line, type, &name, &kind)) {
            typed.insert(name);
            continue;
        }
        if (!RE2::FullMatch(line, sample, &name, &labels, &value)) {
            complaint = "bad line: " + line;
            continue;
        }
        // Checked while reading in order, so a TYPE line that comes after its samples does not
        // help them.
        if (!typed.count(name)) complaint = "no TYPE before " + name;
        // Without labels the second part is empty and the key is the bare name. With them it is
        // the text as printed, such as pelrin_alerts_open{severity="critical"}. A repeated key
        // keeps its last value.
        samples[name + labels] = std::stod(value);
    }
    return samples;
}

// A monitor wired into a test agent, with one signed-in admin and one signed-in member. The agent
// is declared first because both clients are built from it and the monitor's sources point into
// it.
struct Rig {
    TestAgent agent;
    // The monitor reads this clock through the lambda that captures the Rig, so time stands still
    // between ticks and a Rig must stay where it was built.
    base::Time now = base::Time::fromUnix(1'800'000'000);
    std::unique_ptr<monitor::Monitor> mon;
    ApiClient admin;
    ApiClient member;

    Rig() : admin(agent.signedInAdmin()), member(agent.client()) {
        monitor::Sources src{.Probe = &agent.probe, .DataPath = agent.server.DataPath,
                             .Backup = agent.backups.get()};
        mon = std::make_unique<monitor::Monitor>(std::move(src), agent.dir.path() + "/state", [this] { return now; });
        EXPECT_TRUE(mon->Load());
        agent.server.Monitor = mon.get();
        // The admin has to create the account before the member client can sign in with it.
        EXPECT_EQ(admin.postJSON("/api/users", creds("kid", "kid-password")).status, 201);
        EXPECT_EQ(member.postJSON("/api/login", creds("kid", "kid-password")).status, 200);
    }
    void tick(int n = 1) {
        // The clock moves after each Tick, so the first tick runs at the start time and the clock
        // ends one interval past the last one.
        for (int i = 0; i < n; ++i, now = now + monitor::kTickEvery) mon->Tick();
    }
};

TEST(MonitorAPI, HistoryForEverySignedInUser) {
    Rig rig;
    rig.tick(12);
    auto h = rig.member.get("/api/system/history?range=1h");
    ASSERT_EQ(h.status, 200);
    EXPECT_EQ(h.json()["t"].size(), 12u);
    EXPECT_EQ(h.json()["cpu"][0], 12.5);
    // The same twelve ticks give only two points here, so the long range is coarser: one point for
    // six ticks.
    EXPECT_EQ(rig.admin.get("/api/system/history?range=24h").json()["t"].size(), 2u);
    EXPECT_EQ(rig.admin.get("/api/system/history?range=7d").error(), "range must be 1h or 24h");
    // A new client has no session, which gives 401. A signed-in member without the right gets 403
    // in the tests below.
    EXPECT_EQ(rig.agent.client().get("/api/system/history").status, 401);
}

TEST(MonitorAPI, AlertsForAdminsAndMembers) {
    Rig rig;
    rig.agent.probe.freeBytes = rig.agent.probe.totalBytes / 50;  // 98 % full
    rig.tick();
    auto a = rig.admin.get("/api/alerts").json();
    // 98 % is past both the 90 % and the 95 % line, and each line has an alert of its own. Only
    // the higher one counts as critical.
    ASSERT_EQ(a["alerts"].size(), 2u);
    EXPECT_EQ(a["alerts"][0]["severity"], "critical");  // the 95 % alert first
    EXPECT_EQ(a["open"], 2);
    EXPECT_EQ(a["critical"], 1);
    auto m = rig.member.get("/api/alerts").json();
    // Members get an empty list and a single flag that says the storage needs attention, with no
    // detail.
    EXPECT_EQ(m["alerts"].size(), 0u);
    EXPECT_EQ(m["storageAttention"], true);

    const std::string id = a["alerts"][0]["id"];
    EXPECT_EQ(rig.member.post("/api/alerts/" + id + "/ack").status, 403);
    auto ack = rig.admin.post("/api/alerts/" + id + "/ack");
    ASSERT_EQ(ack.status, 200);
    EXPECT_EQ(ack.json()["ackBy"], "owner");
    EXPECT_EQ(rig.admin.post("/api/alerts/nope/ack").status, 404);

    // Space freed: the alerts clear after three samples in a row.
    rig.agent.probe.freeBytes = rig.agent.probe.totalBytes / 2;
    // Three samples in eighteen ticks means the rules look at one tick in six, the same ratio as
    // the points of the 24-hour history.
    rig.tick(18);
    a = rig.admin.get("/api/alerts").json();
    EXPECT_EQ(a["open"], 0);
    // A cleared alert stays in the list with its clearing time. That is why acknowledging it
    // afterwards is a conflict (409) and not an unknown alert (404).
    EXPECT_TRUE(a["alerts"][0].contains("cleared"));
    EXPECT_EQ(rig.admin.post("/api/alerts/" + id + "/ack").status, 409);
    EXPECT_EQ(rig.member.get("/api/alerts").json()["storageAttention"], false);
}

TEST(MonitorAPI, MetricsForAnAdminOrTheBearerToken) {
    Rig rig;
    // The read-only volume is there to open exactly one critical alert, which the labelled gauge
    // below must count.
    rig.agent.probe.readOnly = true;
    rig.tick();
    auto viaSession = rig.admin.get("/api/metrics");
    ASSERT_EQ(viaSession.status, 200);
    EXPECT_EQ(viaSession.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::string complaint;
    auto samples = parsePrometheus(viaSession.body, complaint);
    EXPECT_EQ(complaint, "");
    EXPECT_EQ(samples["pelrin_cpu_busy_percent"], 12.5);
    EXPECT_EQ(samples["pelrin_memory_total_bytes"], 1033781248);
    EXPECT_EQ(samples["pelrin_volume_read_only"], 1);
    EXPECT_EQ(samples["pelrin_alerts_open{severity=\"critical\"}"], 1);

    EXPECT_EQ(rig.member.get("/api/metrics").status, 403);
    ApiClient anon = rig.agent.client();
    EXPECT_EQ(anon.get("/api/metrics").status, 401);
    // The client has no session, so the Authorization header is the only thing that can let these
    // requests in.
    auto bearer = [&](const std::string& token) {
        return anon.send("GET", "/api/metrics", "", {{"Authorization", "Bearer " + token}});
    };
    EXPECT_EQ(bearer("").status, 401);  // no token set: nothing matches
    auto made = rig.admin.post("/api/alerts/metrics-token");
    ASSERT_EQ(made.status, 201);
    const std::string token = made.json()["token"];
    EXPECT_EQ(bearer(token).status, 200);
    // One extra character must be enough to fail, so a match on the beginning of the token does
    // not do.
    EXPECT_EQ(bearer(token + "x").error(), "the metrics token is not valid");
    // The settings tell only that a token is set. Its text comes in the reply that creates it.
    EXPECT_EQ(rig.admin.get("/api/alerts/settings").json()["metricsToken"], true);
    EXPECT_EQ(rig.admin.send("DELETE", "/api/alerts/metrics-token", "").status, 200);
    EXPECT_EQ(bearer(token).status, 401);
}

TEST(MonitorAPI, WebhookSettingsNeverShowTheSecrets) {
    Rig rig;
    base::Json hook{{"url", "https://ntfy.example.org/pelrin-secret-topic"}, {"token", "tk_abcdefgh"}};
    EXPECT_EQ(rig.member.postJSON("/api/alerts/webhooks", hook).status, 403);
    auto made = rig.admin.postJSON("/api/alerts/webhooks", hook);
    ASSERT_EQ(made.status, 201);
    auto settings = rig.admin.get("/api/alerts/settings");
    EXPECT_EQ(settings.json()["webhooks"][0]["url"], "https://ntfy.example.org/…");
    EXPECT_EQ(settings.json()["webhooks"][0]["tokenSet"], true);
    // The raw bodies are searched, not single fields, so a secret in any field of either reply
    // would show.
    for (const auto* r : {&made, &settings}) {
        EXPECT_EQ(r->body.find("secret-topic"), std::string::npos);
        EXPECT_EQ(r->body.find("tk_abcdefgh"), std::string::npos);
    }
    // Sent as the admin, so the refusal comes from the URL and not from missing rights.
    EXPECT_EQ(rig.admin.postJSON("/api/alerts/webhooks", base::Json{{"url", "file:///etc/passwd"}}).error(),
              "give the webhook's URL as http:// or https://");
    const std::string id = made.json()["id"];
    EXPECT_EQ(rig.admin.post("/api/alerts/webhooks/nope/test").status, 404);
    // The reply to a deletion holds the webhooks that are left, here none.
    EXPECT_EQ(rig.admin.send("DELETE", "/api/alerts/webhooks/" + id, "").json()["webhooks"].size(), 0u);
}

}  // namespace
}  // namespace pelrin::test
