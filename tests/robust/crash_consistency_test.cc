// The built agent killed with SIGKILL in the middle of its work, again and
// again: every change whose reply arrived survives, every state file still
// opens, nothing half-written shows up anywhere, and the agent comes back.
// A state write that fails (a folder where the temporary file goes) fails
// the request with a clear error and leaves the previous file as it was.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "apps/manager.h"
#include "apps/runtime.h"
#include "backup/manager.h"
#include "backup/runner.h"
#include "robust.h"
#include "users/store.h"

namespace pelrin::test::robust {
namespace {

namespace fs = std::filesystem;

// The first test starts the agent on one data folder, drives it with four client threads, kills it
// after a random pause and starts it again on the same folder, round after round. Clients enter
// acknowledged changes in a shared ledger, and the next round compares the restarted agent with it
// before new traffic begins. A creation whose reply never came is left out, so it may or may not
// have happened. The second test kills nothing: it blocks the temporary names of three state files
// and checks that requests fail and users.json stays the same.
const char* const kAdmin = "owner";
const char* const kPassword = "correct horse";

// What the clients were told had happened.
struct Ledger {
    // Guards all the members below, since the four clients of a round write to the ledger at the
    // same time.
    std::mutex mu;
    // Folders are kept as "Base/name", the form the file listing returns in "path"; the other
    // three sets hold plain names.
    std::set<std::string> shares, users, folders, jobs;
    std::map<std::string, std::string> files;    // "Base/name" -> content
    std::set<std::string> deleted;               // "Base/name", delete acknowledged
    std::map<std::string, std::set<std::string>> appStates;  // id -> states it may be in
};

std::string content(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// A status of 0 means that no reply came, and it is not a success either; the clients test for it
// first because it ends their run.
bool ok(const Reply& r) { return r.status >= 200 && r.status < 300; }

// One round of traffic until the agent dies; each client stops at its first
// failed connection.
void drive(SimAgent& agent, Ledger& led, int round, std::atomic<bool>& dead) {
    ApiClient admin = signIn(agent.client(), kAdmin, kPassword);
    // Wraps a client so that an exception ends only that client; one that escaped a std::thread
    // would terminate the whole test program. fn is captured by copy because the parameter is gone
    // by the time the thread runs.
    auto guarded = [&](auto fn) {
        return [&, fn] {
            try {
                fn();
            } catch (const std::exception&) {
                // The agent went away under the request.
            }
        };
    };
    std::vector<std::thread> clients;
    // Folders, uploads of up to 300 KiB (so kills land inside them) and deletes.
    clients.emplace_back(guarded([&] {
        ApiClient c = admin;
        std::mt19937 rng(round);
        std::vector<std::string> uploaded;
        for (int i = 0; !dead; ++i) {
            // Round and turn with a separator keep names unique over the whole test: round 1, turn
            // 11 gives 1_11 and round 11, turn 1 gives 11_1. A name is therefore never reused
            // after a delete.
            const std::string tag = std::to_string(round) + "_" + std::to_string(i);
            Reply r = c.postJSON("/api/files/mkdir", {{"path", "Base"}, {"name", "d" + tag}});
            if (r.status == 0) return;
            if (ok(r)) {
                std::lock_guard lk(led.mu);
                led.folders.insert("Base/d" + tag);
            }
            const std::string name = "f" + tag + ".bin";
            // Sizes run from 0 to 307199 bytes, so an empty file is possible too.
            const std::string data = content(rng, rng() % (300 * 1024));
            auto [type, body] = multipartBody({{name, data}});
            r = c.send("POST", "/api/files/upload?path=Base", body, {{"Content-Type", type}});
            if (r.status == 0) return;
            if (ok(r)) {
                std::lock_guard lk(led.mu);
                led.files["Base/" + name] = data;
                uploaded.push_back("Base/" + name);
            }
            // Runs on turns 3, 7, 11 and so on. Candidates come only from this client's uploads of
            // the current round, so files from earlier rounds stay in the ledger and are
            // downloaded again after every later restart.
            if (i % 4 == 3 && !uploaded.empty()) {
                // This must be a copy: the std::erase below removes the matching element from the
                // same vector, and a reference would change under it.
                std::string victim = uploaded[rng() % uploaded.size()];
                r = c.postJSON("/api/files/delete", {{"path", victim}});
                if (r.status == 0) {
                    // Cut short by the kill: the file may be in the trash or not.
                    std::lock_guard lk(led.mu);
                    led.files.erase(victim);
                    return;
                }
                if (ok(r)) {
                    std::lock_guard lk(led.mu);
                    led.deleted.insert(victim);
                    led.files.erase(victim);
                }
                // A refused delete also takes the file off the candidates, while the ledger goes
                // on expecting it.
                std::erase(uploaded, victim);
            }
        }
    }));
    // Shares and users (each user costs a bcrypt hash).
    clients.emplace_back(guarded([&] {
        ApiClient c = admin;
        for (int i = 0; !dead; ++i) {
            const std::string tag = std::to_string(round) + "x" + std::to_string(i);
            Reply r = c.postJSON("/api/shares", {{"name", "S" + tag}});
            if (r.status == 0) return;
            if (ok(r)) {
                std::lock_guard lk(led.mu);
                led.shares.insert("S" + tag);
            }
            base::Json u = {{"username", "u" + tag}, {"password", "long enough"}, {"access", {{"Base", "ro"}}}};
            r = c.postJSON("/api/users", u);
            // The share of this turn is already in the ledger at this point, so losing the user
            // request does not lose track of it.
            if (r.status == 0) return;
            if (ok(r)) {
                std::lock_guard lk(led.mu);
                led.users.insert("u" + tag);
            }
        }
    }));
    // Apps: one stopped app started and stopped in turn. While a request is
    // in flight the app may be in either state afterwards.
    clients.emplace_back(guarded([&] {
        ApiClient c = admin;
        for (int i = 0; !dead; ++i) {
            const bool start = i % 2 == 0;
            {
                // The new state has to be added before the request goes out, because the agent may
                // carry it out and die before replying. With {"stopped"} known and a start in
                // flight the set becomes {"running", "stopped"}, and either is accepted after the
                // restart.
                std::lock_guard lk(led.mu);
                led.appStates["pihole"].insert(start ? "running" : "stopped");
            }
            Reply r = c.post(std::string("/api/apps/pihole/") + (start ? "start" : "stop"));
            if (r.status == 0) return;
            if (ok(r)) {
                std::lock_guard lk(led.mu);
                // The reply settles the question, so the set shrinks to one state. A refused
                // request skips this and leaves both states allowed.
                led.appStates["pihole"] = {start ? "running" : "stopped"};
            }
        }
    }));
    // Backup jobs.
    clients.emplace_back(guarded([&] {
        ApiClient c = admin;
        for (int i = 0; !dead; ++i) {
            const std::string name = "job " + std::to_string(round) + "." + std::to_string(i);
            Reply r = c.postJSON("/api/backups", {{"name", name},
                                                  {"kind", "cloud"},
                                                  {"shares", {"Base"}},
                                                  {"target", "remote:bucket/pelrin"},
                                                  {"schedule", "manual"}});
            if (r.status == 0) return;
            if (ok(r)) {
                std::lock_guard lk(led.mu);
                led.jobs.insert(name);
            }
        }
    }));

    std::mt19937 rng(1000 + round);
    // Waits between 150 and 749 ms. The seed depends on the round, so the pauses repeat from run
    // to run although the moment the kill hits does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
    // The kill comes before the flag so that it can hit requests in flight; setting the flag first
    // would let the clients stop tidily between requests.
    agent.kill();
    dead = true;
    // The threads hold references to locals of this function and to the ledger, so they must end
    // before it returns. After the join the ledger no longer changes.
    for (auto& t : clients) t.join();
}

// Every state file opens with the agent's own readers.
void checkStateFiles(const std::string& state) {
    auto store = users::Store::Open(state + "/users.json");
    EXPECT_TRUE(store) << store.error().message();
    // Opening is the whole check: the manager gets the simulated runtime and a fixed amount of
    // free space, and is dropped on return.
    auto apps = apps::NewManager(std::make_shared<apps::Sim>(), state + "/apps.json", state + "/appdata",
                                 state + "/../shares", [] { return int64_t(1) << 30; });
    EXPECT_TRUE(apps) << apps.error().message();
    auto backups = backup::Manager::Open(std::make_shared<backup::Sim>(), state + "/backups.json", state, state);
    EXPECT_TRUE(backups) << backups.error().message();
}

// Anything but an array, such as an error reply, gives an empty set, so the caller reports its
// ledger entries as lost instead of failing on the JSON access.
std::set<std::string> names(const base::Json& list, const char* key) {
    std::set<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& e : list)
        if (e.contains(key) && e[key].is_string()) out.insert(e[key].get<std::string>());
    return out;
}

void checkLedger(SimAgent& agent, Ledger& led) {
    ApiClient c = signIn(agent.client(), kAdmin, kPassword);
    std::lock_guard lk(led.mu);
    auto shares = names(c.get("/api/shares").json(), "name");
    for (const auto& s : led.shares) EXPECT_TRUE(shares.contains(s)) << "share " << s << " lost";
    auto users = names(c.get("/api/users").json(), "username");
    for (const auto& u : led.users) EXPECT_TRUE(users.contains(u)) << "user " << u << " lost";
    auto listing = c.get("/api/files?path=Base").json();
    auto entries = names(listing["entries"], "path");
    for (const auto& e : entries) {
        // Paths look like "Base/name", so "/." finds a leading dot at any level. This is what
        // shows that an unfinished ".upload-" file does not appear in the listing.
        EXPECT_EQ(e.find("/."), std::string::npos) << "a hidden name is listed: " << e;
    }
    for (const auto& f : led.folders) EXPECT_TRUE(entries.contains(f)) << "folder " << f << " lost";
    for (const auto& [path, data] : led.files) {
        Reply r = c.get("/api/files/download?path=" + path);
        EXPECT_EQ(r.status, 200) << path;
        // EXPECT_TRUE on the comparison keeps a failure from printing both contents, which can be
        // 300 KiB each; the sizes are printed instead.
        EXPECT_TRUE(r.body == data) << path << ": " << r.body.size() << " bytes, " << data.size() << " acknowledged";
    }
    for (const auto& path : led.deleted) EXPECT_FALSE(entries.contains(path)) << path << " came back";
    auto jobs = names(c.get("/api/backups").json()["jobs"], "name");
    for (const auto& j : led.jobs) EXPECT_TRUE(jobs.contains(j)) << "backup job " << j << " lost";
    const base::Json apps = c.get("/api/apps").json();
    for (const auto& app : apps["apps"]) {
        // Apps the clients never touched are skipped. A touched app that is no longer installed
        // gets an empty status, which is in no set, and fails the check.
        auto it = led.appStates.find(app.value("id", ""));
        if (it == led.appStates.end()) continue;
        std::string status = app.contains("installed") ? app["installed"].value("status", "") : "";
        EXPECT_TRUE(it->second.contains(status)) << app.value("id", "") << " is " << status;
    }
}

// Leftovers of writes the kill cut short, below dir.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms keep the walk from throwing when an entry vanishes under the running
    // agent. The first error ends the walk with what was found so far, and a missing folder gives
    // an empty list.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp") || name.starts_with(".upload-")) out.push_back(it->path().string());
    }
    return out;
}

TEST(CrashConsistency, KilledAtRandomMomentsKeepsEveryAcknowledgedChange) {
    TempDir dir;
    const std::string state = dir.path() + "/sim-data/state";
    {
        // Our own admin, so the simulator seeds no demo household over it.
        auto s = users::Store::Open(state + "/users.json");
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->Create({.Username = kAdmin, .Role = "admin", .Password = kPassword}).ok());
        ASSERT_TRUE((*s)->CreateShare({.Name = "Base"}).ok());
    }
    // The share was entered in the store directly and not through the API, so its folder is made
    // here.
    fs::create_directories(dir.path() + "/sim-data/shares/Base");

    Ledger led;
    const int rounds = longMode() ? 40 : 5;
    size_t requests = 0;
    for (int round = 0; round < rounds; ++round) {
        SimAgent agent(dir.path());
        ASSERT_TRUE(agent.ready()) << "round " << round << ": the agent did not come up\n" << agent.process().output();
        // These checks judge the previous round's kill. In round 0 the ledger is still empty, so
        // they only confirm a working start.
        checkStateFiles(state);
        checkLedger(agent, led);
        // Stops at the first broken round, since the cumulative ledger would repeat the same
        // failure in every later one.
        if (HasFailure()) return;
        std::atomic<bool> dead{false};
        drive(agent, led, round, dead);
        std::lock_guard lk(led.mu);
        // Assigned and not added, because the ledger already holds all rounds so far. Deletes and
        // app states are not counted.
        requests = led.shares.size() + led.users.size() + led.folders.size() + led.files.size() + led.jobs.size();
    }
    // After the last kill: up once more, everything there, and once the
    // agent has written each state file again no temporary one is left.
    SimAgent agent(dir.path());
    ASSERT_TRUE(agent.ready()) << agent.process().output();
    checkStateFiles(state);
    checkLedger(agent, led);
    // Upload leftovers in the shares are only counted for the report and fail nothing; leftovers
    // in the state folder do, further down.
    auto stale = leftovers(dir.path() + "/sim-data/shares");
    ApiClient c = signIn(agent.client(), kAdmin, kPassword);
    // The next three requests make the agent write users.json, apps.json and backups.json once
    // each, after which a ".tmp" file in the state folder counts as left behind.
    EXPECT_EQ(c.postJSON("/api/shares", {{"name", "Final"}}).status, 201);
    EXPECT_EQ(c.post("/api/apps/tailscale/install").status, 200);
    EXPECT_EQ(c.postJSON("/api/backups", {{"name", "final job"}, {"kind", "cloud"}, {"shares", {"Base"}},
                                          {"target", "remote:b/p"}, {"schedule", "manual"}})
                  .status,
              200);
    for (const auto& f : leftovers(state)) ADD_FAILURE() << "left behind: " << f;
    std::printf("[ crash    ] %d kills, %zu acknowledged changes checked, %zu upload leftovers hidden in shares\n",
                rounds, requests, stale.size());
}

// A folder where users.json.tmp must go: the save fails, the request says
// so, and users.json keeps its previous bytes.
TEST(CrashConsistency, FailedStateWriteLeavesThePreviousFile) {
    TempDir dir;
    const std::string state = dir.path() + "/sim-data/state";
    {
        auto s = users::Store::Open(state + "/users.json");
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->Create({.Username = kAdmin, .Role = "admin", .Password = kPassword}).ok());
        ASSERT_TRUE((*s)->CreateShare({.Name = "Base"}).ok());
    }
    SimAgent agent(dir.path());
    ASSERT_TRUE(agent.ready()) << agent.process().output();
    ApiClient c = signIn(agent.client(), kAdmin, kPassword);
    // Read after signing in, so that anything the sign-in saves is already part of the reference
    // bytes.
    const std::string before = readText(state + "/users.json");
    ASSERT_FALSE(before.empty());
    // Opening a directory for writing fails for root too, so the test works under any user, unlike
    // one based on file permissions.
    fs::create_directory(state + "/users.json.tmp");
    fs::create_directory(state + "/backups.json.tmp");
    fs::create_directory(state + "/apps.json.tmp");

    // Four requests cover three files: shares and users are both saved in users.json.
    struct Case {
        const char* what;
        std::function<Reply()> call;
    } cases[] = {
        {"create share", [&] { return c.postJSON("/api/shares", {{"name", "Blocked"}}); }},
        {"create user", [&] { return c.postJSON("/api/users", {{"username", "blocked"}, {"password", "long enough"}}); }},
        {"create backup", [&] {
             return c.postJSON("/api/backups", {{"name", "blocked"}, {"kind", "cloud"}, {"shares", {"Base"}},
                                                {"target", "remote:b/p"}, {"schedule", "manual"}});
         }},
        {"install app", [&] { return c.post("/api/apps/tailscale/install"); }},
    };
    for (const auto& k : cases) {
        Reply r = k.call();
        EXPECT_GE(r.status, 400) << k.what << ": " << r.body;
        // The error must name the temporary file and give the system's reason, so an unrelated
        // refusal such as a bad field does not pass.
        EXPECT_NE(r.error().find(".tmp"), std::string::npos) << k.what << ": " << r.body;
        EXPECT_NE(r.error().find("is a directory"), std::string::npos) << k.what << ": " << r.body;
    }
    EXPECT_EQ(readText(state + "/users.json"), before);
    checkStateFiles(state);
}

}  // namespace
}  // namespace pelrin::test::robust
