// The dashboard status and the power actions over real HTTP.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "hw/box.h"
#include "hw/linux.h"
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

// Comparing the whole list pins the set of fields: one added or missing fails the test.
std::vector<std::string> keysOf(const base::Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(System, AdminAndMemberViews) {
    TestAgent agent({.sim = true});
    ApiClient admin = agent.signedInAdmin();
    for (const char* share : {"Photos", "Family"}) admin.postJSON("/api/shares", base::Json{{"name", share}});
    // Written straight into the share's folder; these five characters are the one item and five
    // bytes reported for Photos below.
    agent.dir.write("data/Photos/a.jpg", "12345");
    base::Json kid = creds("kid", "kid-password");
    // Family is left out, so the member's view must list a single share.
    kid["access"] = {{"Photos", "ro"}};
    ASSERT_EQ(admin.postJSON("/api/users", kid).status, 201);
    ApiClient member = agent.client();
    ASSERT_EQ(member.postJSON("/api/login", creds("kid", "kid-password")).status, 200);

    auto a = admin.get("/api/system").json();
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"cpu", "disks", "hostname", "ip", "memTotal", "memUsed", "model",
                                                   "netRx", "netTx", "raid", "services", "shares", "sim", "temps",
                                                   "uptimeSec", "version", "volume"}));
    EXPECT_EQ(a["shares"].size(), 2u);
    EXPECT_EQ(a["shares"][0], (base::Json{{"access", "rw"}, {"bytes", 5}, {"items", 1}, {"name", "Photos"}, {"tone", "amber"}}));
    EXPECT_EQ(a["raid"], base::Json::array());
    EXPECT_EQ(a["ip"], "192.168.1.50");
    EXPECT_EQ(a["uptimeSec"], 3600);
    EXPECT_EQ(a["volume"]["mount"], agent.server.DataPath);
    ASSERT_EQ(a["services"].size(), 5u);
    for (const auto& s : a["services"]) EXPECT_EQ(s["state"], s["id"] == "nfs-server" ? "inactive" : "active");

    auto m = member.get("/api/system").json();
    EXPECT_FALSE(m.contains("disks"));
    // The access shown is the caller's own: "ro" here, while the admin saw "rw" for the same
    // share.
    ASSERT_EQ(m["shares"].size(), 1u);
    EXPECT_EQ(m["shares"][0]["access"], "ro");
    EXPECT_EQ(agent.client().get("/api/system").status, 401);
}

TEST(System, PlatformModeScansProcesses) {
    TestAgent agent({.platform = "wdos5"});
    agent.server.ProcDir = agent.dir.path() + "/proc";
    agent.dir.write("proc/1/comm", "init\n");
    agent.dir.write("proc/212/comm", "dropbear\n");
    agent.dir.write("proc/300/comm", "smbd\n");
    agent.dir.write("proc/self/comm", "sshd\n");  // not a process number: ignored
    agent.dir.write("proc/meminfo", "MemTotal: 1 kB\n");
    auto j = agent.signedInAdmin().get("/api/system").json();
    std::map<std::string, std::string> states;
    for (const auto& s : j["services"]) states[s["id"]] = s["state"];
    // Services are judged by process name: dropbear counts as "ssh", and smbd as itself. Those
    // without a process are inactive.
    EXPECT_EQ(states, (std::map<std::string, std::string>{
                          {"avahi-daemon", "inactive"}, {"nfs-server", "inactive"}, {"smbd", "active"}, {"ssh", "active"}}));
    // The map would hide an id listed twice, so the number of entries is checked too.
    EXPECT_EQ(j["services"].size(), 4u);
}

// The real probe over a two-bay box's kernel files, with systemctl and
// smartctl stand-ins that print what the real tools print.
TEST(System, ATwoBayBoxReadTruly) {
    hw::testing::Tree t;
    hw::testing::PathGuard path(t.bin());
    hw::testing::twoBayBox(t);
    t.write("proc/meminfo", "MemTotal:         509504 kB\nMemFree:           26532 kB\nBuffers:           38436 kB\n"
                            "Cached:           313820 kB\nSReclaimable:      17588 kB\n");
    // smbd has failed and systemd warns about its unit on standard error;
    // for the rest systemctl cannot reach systemd at all.
    t.tool("systemctl", "case \"$2\" in\n"
                        "  smbd) echo failed; echo 'Warning: The unit file changed on disk.' >&2; exit 3;;\n"
                        "esac\n"
                        "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t operate.' >&2\n"
                        "echo 'Failed to connect to bus: Host is down' >&2\n"
                        "exit 1");
    // The probe reads the clock while a request is served, possibly on another thread than the
    // test's, so both sides take this lock around `now`.
    std::mutex mu;
    base::Time now = base::Time::fromUnix(1718000000);
    hw::Linux probe(t.root(), [&] {
        std::lock_guard lock(mu);
        return now;
    });
    TestAgent agent;
    // The server keeps a plain pointer. The probe is declared before the agent and so destroyed
    // after it, which keeps the pointer valid for the agent's whole life.
    agent.server.Probe = &probe;
    ApiClient admin = agent.signedInAdmin();

    using hw::testing::procNetDev;
    t.write("proc/net/dev", procNetDev({{"lo", 1, 1}, {"eth0", 1000, 2000}, {"docker0", 10, 20}, {"veth1a2b3c4", 30, 40}}));
    // Rates need two readings. This request records the first counters and their time; the next
    // one measures against them.
    ASSERT_EQ(admin.get("/api/system").status, 200);
    {
        std::lock_guard lock(mu);
        // Moves only the probe's clock, so the two readings lie exactly two seconds apart however
        // fast the test runs.
        now = now + std::chrono::seconds(2);
    }
    // An app downloads 10 MB/s for two seconds.
    t.write("proc/net/dev", procNetDev({{"lo", 1, 1},
                                        {"eth0", 1000 + 20000000, 2000 + 200000},
                                        {"docker0", 10 + 200000, 20 + 20000000},
                                        {"veth1a2b3c4", 30 + 200000, 40 + 20000000}}));
    auto j = admin.get("/api/system").json();
    // Only eth0 counts: 20000000 / 2 = 10000000 bytes a second in, and 200000 / 2 = 100000 out.
    // docker0 and the veth pair carry the same traffic again; adding them would give 10200000 in
    // and 20100000 out.
    EXPECT_EQ(j["netRx"], 10000000.0);
    EXPECT_EQ(j["netTx"], 100000.0);
    EXPECT_EQ(j["memTotal"], 509504LL * 1024);
    // Memory the kernel can give back is not counted as used: free, buffers, cached and
    // reclaimable slab are subtracted, which leaves 113128 kB, or 115843072 bytes.
    EXPECT_EQ(j["memUsed"], (509504LL - 26532 - 38436 - 313820 - 17588) * 1024);
    EXPECT_EQ(j["temps"], (base::Json{{"armada_thermal/temp1", 52.0}, {"drivetemp-sda/temp1", 36.0},
                                      {"drivetemp-sdb/temp1", 58.0}}));
    ASSERT_EQ(j["raid"].size(), 2u);
    EXPECT_EQ(j["raid"][1]["name"], "md_data");
    EXPECT_EQ(j["raid"][1]["state"], "[UU]");
    EXPECT_EQ(j["raid"][1]["clean"], true);

    std::map<std::string, std::string> states;
    for (const auto& s : j["services"]) states[s["id"]] = s["state"];
    // The word on standard output decides: smbd is "failed" despite exit status 3 and the warning.
    // Where systemctl prints no state at all, the answer is "unknown", not "inactive", because
    // nothing was learned about the service.
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"avahi-daemon", "unknown"},
                                                          {"nfs-server", "unknown"},
                                                          {"pelrin-snapshots.timer", "unknown"},
                                                          {"smbd", "failed"},
                                                          {"ssh", "unknown"}}));

    ASSERT_EQ(j["disks"].size(), 3u);
    EXPECT_EQ(j["disks"][0]["passed"], true);
    EXPECT_FALSE(j["disks"][0].contains("error"));
    const base::Json& usb = j["disks"][2];
    EXPECT_EQ(usb["dev"], "/dev/sdc");
    // No verdict also reads as false here, so smartUnavailable is what tells a disk that cannot be
    // asked from one that failed its check. The error joins the tool's own message with its exit
    // status.
    EXPECT_EQ(usb["passed"], false);
    EXPECT_EQ(usb["smartUnavailable"], true);
    EXPECT_EQ(usb["error"], "smartctl: SMART unavailable: /dev/sdc: Unable to detect device type (exit status 1)");
}

// Passes actions from the server's hook to the waiting test. `mu` guards `actions`, and `cv` is
// signalled after each one is added.
struct PowerLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> actions;
};

TEST(System, PowerOnlyOnItsOwnKernel) {
    struct Case {
        std::string platform;
        bool sim;
        std::string body;
        int status;
        // The expected message for a 202 and the expected error otherwise; when empty, a refusal's
        // text is not compared.
        std::string reply;
    } cases[] = {
        {"", false, R"({"action":"restart"})", 409,
         "restart and shut down are only available when Pelrin runs on its own kernel"},
        {"wdos5", false, R"({"action":"restart"})", 409,
         "restart and shut down are only available when Pelrin runs on its own kernel"},
        {"", true, R"({"action":"restart"})", 409,
         "restart and shut down are only available when Pelrin runs on its own kernel"},
        {"kexec", false, R"({"action":"reboot"})", 400, "unknown action"},
        {"kexec", false, "{", 400, ""},
        {"kexec", false, R"({"action":"shutdown"})", 202, "Shutting down. The NAS switches off in about 3 minutes."},
        {"kexec", false, R"({"Action":"mycloud"})", 202, "Returning to My Cloud OS. It is back in about 3 minutes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform + " " + c.body);
        TestAgent agent({.sim = c.sim, .platform = c.platform});
        // Shared with the hook, which holds its own reference, so the log stays valid for as long
        // as the hook exists.
        auto log = std::make_shared<PowerLog>();
        // Without a delay the hook runs soon after the reply, and the wait below stays short.
        agent.server.PowerDelay = 0ms;
        agent.server.PowerHook = [log](const std::string& action) -> std::optional<base::Error> {
            std::lock_guard lock(log->mu);
            log->actions.push_back(action);
            log->cv.notify_all();
            return std::nullopt;
        };
        ApiClient admin = agent.signedInAdmin();
        Reply r = admin.post("/api/system/power", c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 202) {
            EXPECT_EQ(r.json()["message"], c.reply);
            std::unique_lock lock(log->mu);
            // The reply can arrive before the hook has run. The predicate covers both orders: it
            // returns at once if the action is already logged, and otherwise sleeps until
            // notified, for at most ten seconds.
            ASSERT_TRUE(log->cv.wait_for(lock, 10s, [&] { return !log->actions.empty(); }));
            EXPECT_EQ(log->actions[0], c.body.find("shutdown") != std::string::npos ? "shutdown" : "mycloud");
        } else if (!c.reply.empty()) {
            EXPECT_EQ(r.error(), c.reply);
        }
        // The lock taken in the 202 branch ended with that block; taking this one while still
        // holding it would deadlock, as std::mutex is not recursive.
        std::lock_guard lock(log->mu);
        if (c.status != 202) {
            EXPECT_TRUE(log->actions.empty());
        }
    }
    // A member is refused before the mode is considered.
    TestAgent agent({.platform = "kexec"});
    ApiClient admin = agent.signedInAdmin();
    ASSERT_EQ(admin.postJSON("/api/users", creds("kid", "kid-password")).status, 201);
    ApiClient kid = agent.client();
    kid.postJSON("/api/login", creds("kid", "kid-password"));
    // Platform kexec accepted an admin's actions above, so this refusal comes from the caller's
    // role.
    EXPECT_EQ(kid.post("/api/system/power", R"({"action":"restart"})").error(), "admins only");
}

}  // namespace
}  // namespace pelrin::test
