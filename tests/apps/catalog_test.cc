/*
 * Checks the app catalog, its simulated log lines and the JSON forms of apps, installed records,
 * views and budgets. Find supplies the sample apps, which are joined with hand-made records and
 * stats and compared as dumped text, so key order and left-out keys count as much as the values.
 * Decoding is tested separately because it accepts more than encoding writes: names in another
 * letter case and unknown members pass, while wrong types throw.
 */
#include <gtest/gtest.h>

#include "apps/app.h"
#include "base/json.h"

namespace pelrin::apps {
namespace {

TEST(Catalog, SixAppsInOrderAndFindIsExact) {
    std::vector<std::string> ids;
    for (const App& a : Catalog()) ids.push_back(a.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"syncthing", "navidrome", "vaultwarden", "pihole", "tailscale",
                                             "uptime-kuma"}));

    auto kuma = Find("uptime-kuma");
    ASSERT_TRUE(kuma);
    EXPECT_EQ(kuma->Name, "Uptime Kuma");
    EXPECT_EQ(kuma->MemMB, 160);
    // Lookup folds no case, trims nothing and does not take a container name for an ID.
    for (const char* id : {"Navidrome", "navidrome ", "", "pelrin-navidrome", "../navidrome"})
        EXPECT_FALSE(Find(id)) << id;
}

TEST(Catalog, SimLogsPerApp) {
    EXPECT_EQ(simLogs("vaultwarden")[1], "Rocket has launched from http://0.0.0.0:8222");
    EXPECT_EQ(simLogs("syncthing").size(), 4u);
    EXPECT_TRUE(simLogs("nope").empty());
    for (const App& a : Catalog()) EXPECT_FALSE(simLogs(a.ID).empty()) << a.ID;
}

// Optional parts without a value leave out their key: latest when empty, hostNet when false,
// installed and stats when unset. A port of 0 is still written.
TEST(AppJSON, KeysInFieldOrder) {
    struct Case {
        const char* name;
        base::Json value;
        std::string want;
    };
    Installed withLatest{"navidrome", "0.54", "running", *base::parseRFC3339("2026-01-02T03:04:05.5Z"), "0.55"};
    Installed plain{"pihole", "2025.06", "stopped", *base::parseRFC3339("2026-01-02T03:04:05Z"), ""};
    // With neither record nor stats, a view gives the same text as its app alone, because the
    // app's keys sit at the top level of the view.
    View bare{*Find("vaultwarden"), std::nullopt, std::nullopt};
    // A pihole record inside a tailscale view is written as it stands; encoding does not compare
    // the two IDs.
    View full{*Find("tailscale"), plain, Stats{1.5, 30.25}};
    Case cases[] = {
        {"app without host network", *Find("vaultwarden"),
         R"({"id":"vaultwarden","name":"Vaultwarden","category":"Tools","summary":"Password manager server that )"
         R"(works with Bitwarden apps.","image":"vaultwarden/server","version":"1.34","port":8222,"memMB":64,)"
         R"("icon":"key","tone":"sky","mounts":[{"share":"","path":"/data","ro":false}]})"},
        {"installed with latest", withLatest,
         R"({"id":"navidrome","version":"0.54","status":"running","installedAt":"2026-01-02T03:04:05.5Z",)"
         R"("latest":"0.55"})"},
        {"installed without latest", plain,
         R"({"id":"pihole","version":"2025.06","status":"stopped","installedAt":"2026-01-02T03:04:05Z"})"},
        {"view of an app not installed", bare, base::dumpJSON(base::Json(*Find("vaultwarden")))},
        {"view with record and stats", full,
         R"({"id":"tailscale","name":"Tailscale","category":"Network","summary":"Reach your NAS securely from )"
         R"(anywhere, without opening ports.","image":"tailscale/tailscale","version":"1.84","port":0,)"
         R"("memMB":64,"icon":"link","tone":"idle","mounts":[{"share":"","path":"/var/lib/tailscale",)"
         R"("ro":false}],"hostNet":true,"installed":{"id":"pihole","version":"2025.06","status":"stopped",)"
         R"("installedAt":"2026-01-02T03:04:05Z"},"stats":{"cpu":1.5,"memMB":30.25}})"},
        {"budget", Budget{985, 384, 480, 121}, R"({"totalMB":985,"reserveMB":384,"appsMB":480,"freeMB":121})"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::dumpJSON(c.value), c.want) << c.name;
}

TEST(InstalledJSON, DecodesWithFoldedNamesAndRefusesWrongTypes) {
    Installed r;
    from_json(base::Json::parse(R"({"ID":"navidrome","Version":"0.54","STATUS":"running",)"
                                R"("installedat":"2026-01-02T03:04:05.123456789Z","Latest":"0.55","extra":1})"),
              r);
    EXPECT_EQ(r.ID, "navidrome");
    EXPECT_EQ(r.Version, "0.54");
    EXPECT_EQ(r.Status, "running");
    // All nine fraction digits survive decoding and formatting, so times are kept to the
    // nanosecond.
    EXPECT_EQ(base::formatRFC3339(r.InstalledAt), "2026-01-02T03:04:05.123456789Z");
    EXPECT_EQ(r.Latest, "0.55");

    // Each text is valid JSON, so the throw comes from from_json: a wrong type, an unreadable
    // time, or a document that is not an object.
    for (const char* bad : {R"({"id":7})", R"({"installedAt":"yesterday"})", R"({"status":true})", "[]"}) {
        Installed x;
        EXPECT_THROW(from_json(base::Json::parse(bad), x), std::exception) << bad;
    }
}

}  // namespace
}  // namespace pelrin::apps
