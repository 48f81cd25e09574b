/*
 * Tests the app manager against a recording runtime, so that no container is ever started. A call
 * to the manager is checked from three sides: the status it returns, the calls that reached the
 * runtime, and the JSON state file under a temporary folder. The fixture's open() builds a manager
 * on that file, and calling it again acts like a restart, since the new manager reads what the
 * earlier one saved. Installed memory comes from a callback that reads the fixture's totalMB,
 * which lets a test change the budget while a manager is open.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "apps/manager.h"
#include "base/json.h"
#include "base/state_file.h"
#include "support/temp_dir.h"

namespace pelrin::apps {
namespace {

// Records each call as "<Op> <id>" and fails the operations named in fail.
struct FakeRuntime : Runtime {
    // Grows over the whole test, setup included, so tests clear it before the step they want to
    // look at.
    std::vector<std::string> calls;
    std::map<std::string, std::string> fail;  // operation -> error text
    // The type is written apps::Stats because the override named Stats below hides it inside this
    // struct.
    std::optional<apps::Stats> stats = apps::Stats{1.5, 20};
    std::string lastInstallDirs;

    // The call is recorded before the failure is looked up, so a refused operation still appears
    // in calls.
    base::Status op(const std::string& name, const App& app) {
        calls.push_back(name + " " + app.ID);
        if (auto it = fail.find(name); it != fail.end()) return base::fail(it->second);
        return {};
    }
    // Both folders are noted before op runs, joined by one space, so they are known even when the
    // install is made to fail.
    base::Status Install(const App& app, const std::string& dataDir, const std::string& sharesDir) override {
        lastInstallDirs = dataDir + " " + sharesDir;
        return op("Install", app);
    }
    // The single line carries the ID and the count, for example "navidrome 50", which shows that
    // the manager hands n through unchanged.
    base::Result<std::vector<std::string>> Logs(const App& app, int n) override {
        if (auto r = op("Logs", app); !r) return base::fail(r.error());
        return std::vector<std::string>{app.ID + " " + std::to_string(n)};
    }
    base::Status Remove(const App& app) override { return op("Remove", app); }
    base::Status Start(const App& app) override { return op("Start", app); }
    base::Result<apps::Stats> Stats(const App& app) override {
        if (auto r = op("Stats", app); !r) return base::fail(r.error());
        if (!stats) return base::fail("no stats");
        return *stats;
    }
    base::Status Stop(const App& app) override { return op("Stop", app); }
    // Keeps the image the manager asked for and the running flag as one text, since calls holds
    // just the operation and the ID.
    base::Status Update(const App& app, const std::string&, const std::string&, bool running) override {
        updatedTo = app.Image + ":" + app.Version + (running ? " running" : " stopped");
        return op("Update", app);
    }
    std::string updatedTo;
};

class ManagerTest : public ::testing::Test {
protected:
    // Uses the shared fake when no runtime is given. The callback turns megabytes into bytes (1000
    // << 20 is 1048576000) and reads totalMB at each call, so it must not outlive the fixture. On
    // failure the test is marked failed and a null pointer is returned.
    std::unique_ptr<Manager> open(std::shared_ptr<Runtime> rt = nullptr) {
        auto m = NewManager(rt ? rt : fake, statePath(), tmp.path() + "/appdata", tmp.path() + "/data",
                            [this] { return totalMB << 20; });
        EXPECT_TRUE(m) << m.error().message();
        return m ? std::move(*m) : nullptr;
    }
    std::string statePath() const { return tmp.path() + "/state/apps.json"; }
    // An unreadable file gives its error text in angle brackets, so a comparison fails with the
    // reason in view and needs no separate check.
    std::string stateFile() const {
        auto s = base::readFile(statePath());
        return s ? *s : "<" + s.error().message() + ">";
    }
    static std::string msg(const base::Status& s) { return s ? "ok" : s.error().message(); }
    // Searches the listed views, so an ID that is not in the catalog gives nullopt even when the
    // state file has a record for it.
    std::optional<Installed> record(Manager& m, const std::string& id) {
        for (const View& v : m.List())
            if (v.App.ID == id) return v.Installed;
        return std::nullopt;
    }

    test::TempDir tmp;
    int64_t totalMB = 1000;
    std::shared_ptr<FakeRuntime> fake = std::make_shared<FakeRuntime>();
};

// Free memory is the total minus the 384 MB reserve minus what running apps need: 1000 - 384 =
// 616, then 616 - 160 = 456 with Uptime Kuma running. Stopping the app gives its 160 MB back,
// although it stays installed.
TEST_F(ManagerTest, BudgetFollowsRunningApps) {
    auto m = open();
    auto b = m->Budget();
    EXPECT_EQ((std::vector<int64_t>{b.TotalMB, b.ReserveMB, b.AppsMB, b.FreeMB}),
              (std::vector<int64_t>{1000, 384, 0, 616}));
    ASSERT_EQ(msg(m->Install("uptime-kuma")), "ok");
    b = m->Budget();
    EXPECT_EQ(b.AppsMB, 160);
    EXPECT_EQ(b.FreeMB, 456);
    ASSERT_EQ(msg(m->SetRunning("uptime-kuma", false)), "ok");
    EXPECT_EQ(m->Budget().FreeMB, 616);

    totalMB = 300;  // below the reserve: reported negative
    EXPECT_EQ(m->Budget().FreeMB, -84);
}

// The first case leaves 985 - 384 - 480 = 121 MB where 160 are needed. 544 - 384 = 160 fits
// exactly, so the comparison allows equality. The same 544 MB with Uptime Kuma already running
// leaves 0 free, and starting it again still passes because its share is already counted.
TEST_F(ManagerTest, BudgetRefusals) {
    struct Case {
        const char* name;
        int64_t totalMB;
        std::vector<std::string> setup;  // "+id" installs (and so starts), "-id" stops
        bool start;                      // else install
        const char* target;
        std::string want;
    } cases[] = {
        {"five running leave too little", 985, {"+syncthing", "+navidrome", "+pihole", "+vaultwarden", "+tailscale"},
         false, "uptime-kuma",
         "not enough memory: Uptime Kuma needs 160 MB, 121 MB left after 384 MB for the system and 480 MB for "
         "running apps. Stop an app first"},
        {"exactly enough fits", 544, {}, false, "uptime-kuma", "ok"},
        {"negative free shows as 0", 300, {}, false, "vaultwarden",
         "not enough memory: Vaultwarden needs 64 MB, 0 MB left after 384 MB for the system and 0 MB for running "
         "apps. Stop an app first"},
        // 316 MB for apps: navidrome's room goes to pihole while it is stopped.
        {"starting a stopped app is charged", 700, {"+syncthing", "+navidrome", "-navidrome", "+pihole"}, true,
         "navidrome",
         "not enough memory: Navidrome needs 96 MB, 60 MB left after 384 MB for the system and 256 MB for running "
         "apps. Stop an app first"},
        {"starting a running app is not charged twice", 544, {"+uptime-kuma"}, true, "uptime-kuma", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps installed apps from counting in the next one. The fake
        // is shared by all cases.
        test::TempDir dir;
        totalMB = c.totalMB;
        auto m = NewManager(fake, dir.path() + "/apps.json", dir.path() + "/appdata", dir.path() + "/data",
                            [this] { return totalMB << 20; });
        ASSERT_TRUE(m);
        Manager& mgr = **m;
        for (const auto& step : c.setup) {
            const std::string id = step.substr(1);
            // The "+" steps also pass the budget check, so the order of the setup matters:
            // navidrome has to stop before pihole can fit into 316 MB together with syncthing.
            ASSERT_EQ(msg(step[0] == '+' ? mgr.Install(id) : mgr.SetRunning(id, false)), "ok") << step;
        }
        // Drops the calls made by the setup, so that the counts below belong to the one operation
        // under test.
        fake->calls.clear();
        base::Status got = c.start ? mgr.SetRunning(c.target, true) : mgr.Install(c.target);
        EXPECT_EQ(msg(got), c.want);
        if (!got) {
            EXPECT_TRUE(IsNotEnoughMemory(got.error()));
            EXPECT_TRUE(fake->calls.empty()) << "the runtime was asked although the budget refused";
        } else {
            // Starting an app that is already running also reaches the runtime; the manager does
            // not skip the call.
            EXPECT_EQ(fake->calls.size(), 1u);
        }
    }
    // Stopping never needs budget, even when memory is short.
    auto m = open();
    ASSERT_EQ(msg(m->Install("syncthing")), "ok");
    // The total is now below the 384 MB reserve, so free memory is negative when the stop is asked
    // for.
    totalMB = 100;
    EXPECT_EQ(msg(m->SetRunning("syncthing", false)), "ok");
    // An error of another kind must not be taken for a shortage of memory.
    EXPECT_FALSE(IsNotEnoughMemory(base::Error("unknown app \"x\"")));
}

// An ID is looked up in the catalog first, and an unknown one is quoted with its special
// characters escaped. After that the refusal uses the display name, such as Pi-hole for pihole.
// Restart says "not running" and Update says "no update" for a missing app as well, as neither has
// a message of its own for that.
TEST_F(ManagerTest, RefusalsNameTheApp) {
    auto m = open();
    ASSERT_EQ(msg(m->Install("navidrome")), "ok");
    ASSERT_EQ(msg(m->Install("syncthing")), "ok");
    // Leaves one app installed but stopped, which the "restart stopped" case needs.
    ASSERT_EQ(msg(m->SetRunning("syncthing", false)), "ok");
    fake->calls.clear();
    const std::string before = stateFile();

    using Op = std::function<base::Status(Manager&)>;
    // Logs returns lines where the other operations return a status, so this drops the lines and
    // keeps the error to fit the table.
    auto logs = [](const char* id) {
        return Op([id](Manager& m) -> base::Status {
            auto r = m.Logs(id, 50);
            if (!r) return base::fail(r.error());
            return {};
        });
    };
    struct Case {
        const char* name;
        Op op;
        std::string want;
    } cases[] = {
        {"install unknown", [](Manager& m) { return m.Install("nope"); }, R"(unknown app "nope")"},
        {"remove unknown", [](Manager& m) { return m.Remove("../etc"); }, R"(unknown app "../etc")"},
        {"start option-like id", [](Manager& m) { return m.SetRunning("-rf", true); }, R"(unknown app "-rf")"},
        {"restart unknown", [](Manager& m) { return m.Restart("Navidrome"); }, R"(unknown app "Navidrome")"},
        {"update unknown", [](Manager& m) { return m.Update("a\"b\n"); }, R"(unknown app "a\"b\n")"},
        {"logs unknown", logs("nope"), R"(unknown app "nope")"},
        {"install twice", [](Manager& m) { return m.Install("navidrome"); }, "Navidrome is already installed"},
        {"remove missing", [](Manager& m) { return m.Remove("pihole"); }, "Pi-hole is not installed"},
        {"start missing", [](Manager& m) { return m.SetRunning("pihole", true); }, "Pi-hole is not installed"},
        {"stop missing", [](Manager& m) { return m.SetRunning("pihole", false); }, "Pi-hole is not installed"},
        {"logs missing", logs("pihole"), "Pi-hole is not installed"},
        {"restart missing", [](Manager& m) { return m.Restart("pihole"); }, "Pi-hole is not running"},
        {"restart stopped", [](Manager& m) { return m.Restart("syncthing"); }, "Syncthing is not running"},
        {"update missing", [](Manager& m) { return m.Update("pihole"); }, "no update for Pi-hole"},
        {"update without latest", [](Manager& m) { return m.Update("navidrome"); }, "no update for Navidrome"},
    };
    for (const auto& c : cases) EXPECT_EQ(msg(c.op(*m)), c.want) << c.name;
    // A refusal has to come before the runtime is asked and before anything is saved.
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_EQ(stateFile(), before);
}

TEST_F(ManagerTest, LifecycleAndStateFile) {
    auto m = open();
    // Taken before the first install, so the saved time can be compared with it further down.
    const base::Time before = base::Time::now();
    ASSERT_EQ(msg(m->Install("syncthing")), "ok");
    ASSERT_EQ(msg(m->Install("navidrome")), "ok");
    EXPECT_EQ(fake->lastInstallDirs, tmp.path() + "/appdata/navidrome " + tmp.path() + "/data");
    ASSERT_EQ(msg(m->SetRunning("syncthing", false)), "ok");
    ASSERT_EQ(msg(m->Restart("navidrome")), "ok");
    // A restart is a Stop followed by a Start; the runtime has no call for it.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"Install syncthing", "Install navidrome", "Stop syncthing",
                                                      "Stop navidrome", "Start navidrome"}));

    // Sorted by ID, two-space indent, owner-only.
    auto doc = base::Json::parse(stateFile());
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["id"], "navidrome");
    EXPECT_EQ(doc[0]["version"], "0.55");
    EXPECT_EQ(doc[0]["status"], "running");
    EXPECT_EQ(doc[1]["id"], "syncthing");
    EXPECT_EQ(doc[1]["status"], "stopped");
    // Dumping the parsed document again must give the same bytes, which pins key order and indent
    // together.
    EXPECT_EQ(stateFile(), base::dumpJSON(doc, 2));
    EXPECT_EQ(stateFile().substr(0, 6), "[\n  {\n");
    struct stat st{};
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto at = base::parseRFC3339(doc[0]["installedAt"].get<std::string>());
    ASSERT_TRUE(at);
    // The saved time needs its fraction of a second; cut to whole seconds it would normally fall
    // before the starting time.
    EXPECT_GE(*at, before);

    // A second manager on the same file sees the same records.
    auto again = open();
    for (const char* id : {"navidrome", "syncthing"}) {
        auto a = record(*m, id), b = record(*again, id);
        ASSERT_TRUE(a && b) << id;
        EXPECT_EQ(base::dumpJSON(base::Json(*a)), base::dumpJSON(base::Json(*b)));
    }

    // Stats only for the running app.
    for (const View& v : m->List()) {
        EXPECT_EQ(v.Stats.has_value(), v.App.ID == "navidrome") << v.App.ID;
        EXPECT_EQ(v.Installed.has_value(), v.App.ID == "navidrome" || v.App.ID == "syncthing") << v.App.ID;
    }
    // A runtime that cannot give stats does not fail the list: the view just comes without them.
    fake->fail["Stats"] = "docker stats: exit status 1: gone";
    for (const View& v : m->List()) EXPECT_FALSE(v.Stats) << v.App.ID;
    fake->fail.clear();

    auto lines = m->Logs("navidrome", 50);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, std::vector<std::string>{"navidrome 50"});

    ASSERT_EQ(msg(m->Remove("navidrome")), "ok");
    ASSERT_EQ(msg(m->Remove("syncthing")), "ok");
    // Removing the last app saves an empty array and leaves the file in place.
    EXPECT_EQ(stateFile(), "[]");
    EXPECT_FALSE(record(*m, "navidrome"));
}

TEST_F(ManagerTest, RuntimeFailuresLeaveTheRecord) {
    auto m = open();
    // Seeding gives a record that is stopped and has an update waiting. An install could not,
    // since it takes the catalog version and leaves Latest empty.
    ASSERT_TRUE(m->Seed({{"navidrome", "0.54", "stopped", base::Time::fromUnix(1700000000), "0.55"}}));
    const std::string before = stateFile();
    struct Case {
        const char* op;
        std::function<base::Status()> call;
        std::string want;
    } cases[] = {
        {"Start", [&] { return m->SetRunning("navidrome", true); }, "boom Start"},
        {"Remove", [&] { return m->Remove("navidrome"); }, "boom Remove"},
        {"Update", [&] { return m->Update("navidrome"); }, "boom Update"},
        {"Install", [&] { return m->Install("pihole"); }, "install Pi-hole: boom Install"},
    };
    for (const auto& c : cases) {
        // Assigning the whole map makes just this operation fail and clears the one from the case
        // before.
        fake->fail = {{c.op, std::string("boom ") + c.op}};
        EXPECT_EQ(msg(c.call()), c.want) << c.op;
        auto r = record(*m, "navidrome");
        ASSERT_TRUE(r) << c.op;
        EXPECT_EQ(r->Status, "stopped");
        EXPECT_EQ(r->Version, "0.54");
        EXPECT_FALSE(record(*m, "pihole"));
        // Nothing may be saved before the runtime agrees, or the file would describe a container
        // that is not there.
        EXPECT_EQ(stateFile(), before) << c.op;
    }

    fake->fail.clear();
    // The version moves to what Latest held and Latest is emptied, so a second update is refused.
    // Status and install time stay: Unix second 1700000000 is 2023-11-14T22:13:20Z.
    ASSERT_EQ(msg(m->Update("navidrome")), "ok");
    EXPECT_EQ(fake->updatedTo, "deluan/navidrome:0.55 stopped");  // the new image, not the installed one
    auto r = record(*m, "navidrome");
    EXPECT_EQ(r->Version, "0.55");
    EXPECT_EQ(r->Latest, "");
    EXPECT_EQ(base::Json::parse(stateFile())[0].dump(),
              R"({"id":"navidrome","version":"0.55","status":"stopped","installedAt":"2023-11-14T22:13:20Z"})");
    EXPECT_EQ(msg(m->Update("navidrome")), "no update for Navidrome");
}

TEST_F(ManagerTest, SeedFillsOnlyAnEmptyManager) {
    auto m = open();
    std::vector<Installed> demo = {
        {"syncthing", "1.29", "running", base::Time::fromUnix(1690000000), ""},
        {"navidrome", "0.54", "running", base::Time::fromUnix(1695000000), "0.55"},
        {"pihole", "2025.06", "stopped", base::Time::fromUnix(1698000000), ""},
    };
    ASSERT_EQ(msg(m->Seed(demo)), "ok");
    const std::string seeded = stateFile();
    auto doc = base::Json::parse(seeded);
    EXPECT_EQ(doc[0]["id"], "navidrome");
    EXPECT_EQ(doc[2]["id"], "syncthing");
    // Syncthing needs 128 MB and Navidrome 96; Pi-hole is stopped and costs nothing.
    EXPECT_EQ(m->Budget().AppsMB, 128 + 96);

    // Seeding a manager that has records is not an error; it returns ok and changes nothing.
    ASSERT_EQ(msg(m->Seed({{"vaultwarden", "1.34", "running", {}, ""}})), "ok");
    EXPECT_EQ(stateFile(), seeded);
    EXPECT_FALSE(record(*m, "vaultwarden"));
}

TEST_F(ManagerTest, LoadingTheStateFile) {
    // Missing: empty, and nothing is written until a change.
    auto m = open();
    for (const View& v : m->List()) EXPECT_FALSE(v.Installed);
    EXPECT_FALSE(std::filesystem::exists(statePath()));

    // Folded names, an unknown ID (kept, never listed, never charged), a later duplicate winning.
    tmp.write("state/apps.json", R"([
      {"ID": "navidrome", "Version": "0.50", "STATUS": "running", "installedAt": "2026-01-01T00:00:00Z"},
      {"id": "jellyfin", "version": "1", "status": "running", "installedAt": "2026-01-01T00:00:00Z"},
      {"id": "navidrome", "version": "0.54", "status": "stopped", "installedAt": "2026-01-02T00:00:00Z",
       "latest": "0.55", "unknownMember": [1, 2]}
    ])");
    // Opens again to read the file just written; a manager that is already open does not notice
    // the change.
    m = open();
    auto r = record(*m, "navidrome");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Version, "0.54");
    EXPECT_EQ(r->Status, "stopped");
    EXPECT_EQ(r->Latest, "0.55");
    // Zero covers two rules at once: the running jellyfin is unknown and not charged, and the
    // later navidrome record, which is stopped, replaced the running one.
    EXPECT_EQ(m->Budget().AppsMB, 0);
    int installed = 0;
    for (const View& v : m->List()) installed += v.Installed.has_value();
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(msg(m->Install("jellyfin")), R"(unknown app "jellyfin")");
    // The unknown record survives a save.
    ASSERT_EQ(msg(m->SetRunning("navidrome", true)), "ok");
    EXPECT_NE(stateFile().find("jellyfin"), std::string::npos);

    for (const char* bad : {"{not json", R"({"id": "navidrome"})", R"([{"id": 3}])",
                            R"([{"installedAt": "last week"}])"}) {
        tmp.write("state/apps.json", bad);
        // A damaged file makes opening fail instead of giving an empty manager, whose next save
        // would overwrite the records.
        auto mm = NewManager(fake, statePath(), "", "", [] { return int64_t{0}; });
        ASSERT_FALSE(mm) << bad;
        // rfind with position 0 looks for the prefix at the very start only.
        EXPECT_EQ(mm.error().message().rfind("apps state: ", 0), 0u) << mm.error().message();
    }
    // A JSON null counts as an empty list, unlike the object refused above.
    tmp.write("state/apps.json", "null");
    EXPECT_TRUE(NewManager(fake, statePath(), "", "", {}));

    // A state path that cannot be read is returned as that error.
    std::filesystem::create_directories(tmp.path() + "/dir.json");
    auto mm = NewManager(fake, tmp.path() + "/dir.json", "", "", {});
    ASSERT_FALSE(mm);
    // The "apps state: " prefix marks content that cannot be decoded; a failed read comes through
    // without it.
    EXPECT_EQ(mm.error().message().rfind("apps state: ", 0), std::string::npos) << mm.error().message();
}

TEST_F(ManagerTest, FailedSaveKeepsTheChangeInMemory) {
    auto m = open();
    // Works because opening a manager creates no state folder, so the name is still free for a
    // plain file. Saving to state/apps.json below it must then fail.
    tmp.write("state", "a file where the state folder belongs");
    auto r = m->Install("vaultwarden");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("/state"), std::string::npos) << r.error().message();
    EXPECT_EQ(fake->calls, std::vector<std::string>{"Install vaultwarden"});
    // The runtime has already installed the app when the save fails, so the record stays in memory
    // to match it, and the caller still gets the error.
    EXPECT_TRUE(record(*m, "vaultwarden"));
}

TEST_F(ManagerTest, UnavailableRuntime) {
    const std::string reason = "Apps are not available on Pelrin's own system yet.";
    auto m = open(std::make_shared<Unavailable>(reason));
    auto a = m->Available();
    EXPECT_FALSE(a.Available);
    EXPECT_EQ(a.Reason, reason);
    // The refusal arrives through the normal install path, hence the same "install <name>: "
    // prefix as for other runtime errors.
    EXPECT_EQ(msg(m->Install("navidrome")), "install Navidrome: " + reason);
    EXPECT_FALSE(record(*m, "navidrome"));

    // FakeRuntime says nothing about availability, and apps then count as available with an empty
    // reason.
    auto ok = open()->Available();
    EXPECT_TRUE(ok.Available);
    EXPECT_EQ(ok.Reason, "");
}

}  // namespace
}  // namespace pelrin::apps
