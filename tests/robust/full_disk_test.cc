// The data volume full or read-only. The agent runs in a mount namespace of
// its own (unshare) whose ./sim-data is a 1 MiB tmpfs or a bind mount that
// is then made read-only; the test sees those files through
// /proc/<pid>/root. Mounting needs root: without it the tests say so and
// skip, they never pass silently.

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "robust.h"
#include "users/store.h"

namespace pelrin::test::robust {
namespace {

namespace fs = std::filesystem;

const char* const kAdmin = "owner";
const char* const kPassword = "correct horse";
// Compared word for word with the error of each refused call in the read-only test, so a change to
// the agent's wording has to be made here too.
const char* const kReadOnly = "The data volume is read-only right now, so nothing can be changed.";

// users.json with our admin and the share Photos, to be copied into the volume.
void prepareUsers(const std::string& dir) {
    // The ASSERT macros return from the enclosing function, which is why this helper returns void.
    // The store is written in the plain temporary directory, before any volume is mounted, and the
    // start script copies it in.
    auto s = users::Store::Open(dir + "/users.json");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Create({.Username = kAdmin, .Role = "admin", .Password = kPassword}).ok());
    ASSERT_TRUE((*s)->CreateShare({.Name = "Photos"}).ok());
}

// The agent in its own mount namespace: mountCommand prepares ./sim-data,
// then the agent runs with the simulator and its release outside the volume.
std::unique_ptr<SimAgent> startInNamespace(const std::string& dir, const std::string& mountCommand) {
    // The mount point has to exist before the script runs, since mount does not create it.
    fs::create_directories(dir + "/sim-data");
    // Order matters: folders and users.json created before the mount would be hidden beneath a
    // fresh tmpfs. The && chain keeps the agent from starting on an unmounted directory if a step
    // fails. With exec the agent takes over the shell's pid, which inside() and nsenter rely on.
    const std::string script = mountCommand +
                               " && mkdir -p sim-data/state sim-data/shares/Photos"
                               " && cp users.json sim-data/state/users.json"
                               " && exec \"$0\" -sim -release release -listen 127.0.0.1:{port}";
    // After sh -c and the script, the next argument becomes $0, so "$0" in the script is the agent
    // binary. Private propagation keeps the mounts from spreading to the host's namespace.
    return std::make_unique<SimAgent>(
        dir, std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                      agentBinary()},
        Wrapped{});
}

// Takes an absolute path, as it is appended directly after root. The result resolves through the
// agent's mount namespace and works while that process is alive.
std::string inside(SimAgent& a, const std::string& path) {
    return "/proc/" + std::to_string(a.process().pid()) + "/root" + path;
}

// Walks with error codes instead of exceptions: an error ends the walk, and what was found so far
// is returned.
std::vector<std::string> tempLeftovers(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp") || name.starts_with(".upload-")) out.push_back(it->path().string());
    }
    return out;
}

TEST(FullDisk, UploadsAndStateWritesOnATinyTmpfs) {
    if (!isRoot()) GTEST_SKIP() << "needs root to mount a 1 MiB tmpfs in a private mount namespace";
    TempDir dir;
    prepareUsers(dir.path());
    auto agent = startInNamespace(dir.path(), "mount -t tmpfs -o size=1m pelrin-full sim-data");
    ASSERT_TRUE(agent->ready()) << agent->process().output();
    ApiClient c = signIn(agent->client(), kAdmin, kPassword);
    const std::string vol = inside(*agent, dir.path() + "/sim-data");

    // An upload larger than the volume fails with the system's reason and
    // leaves no temporary file; one that fits is still taken afterwards.
    auto upload = [&](const std::string& name, size_t size) {
        // The type carries the boundary used in the body, so the two have to be sent together.
        auto [type, body] = multipartBody({{name, std::string(size, 'u')}});
        return c.send("POST", "/api/files/upload?path=Photos", body, {{"Content-Type", type}});
    };
    // 2 MiB is twice the whole volume, so this fails however little the state files take.
    Reply r = upload("huge.bin", 2 << 20);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.error().find("huge.bin: "), std::string::npos) << r.body;
    EXPECT_NE(r.error().find("no space left on device"), std::string::npos) << r.body;
    EXPECT_FALSE(fs::exists(vol + "/shares/Photos/huge.bin"));
    EXPECT_TRUE(tempLeftovers(vol).empty());
    // Also shows that the space taken by the failed upload was given back.
    EXPECT_EQ(upload("fits.bin", 1000).status, 201);

    // Fill the volume to its last page, smaller and smaller files.
    int filled = 0;
    // Each size repeats until its first refusal, then the next smaller one fills the gap that is
    // left. tmpfs hands out whole pages, so even a 1-byte file needs a free one, and its refusal
    // means none remain. The counter also advances on a refusal, so no name is used twice.
    for (size_t size : {size_t(128 << 10), size_t(16 << 10), size_t(4 << 10), size_t(1)}) {
        while (upload("fill" + std::to_string(filled++), size).status == 201) {
        }
    }
    // Taken after the filling and before the first refused write. The check for empty keeps the
    // later comparison from passing on two failed reads.
    const std::string before = readText(vol + "/state/users.json");
    ASSERT_FALSE(before.empty());

    // Now every state write fails with a clear error and the previous file stays.
    struct Case {
        const char* what;
        // Held as a function so that the request goes out in the loop below, not while the table
        // is built.
        std::function<Reply()> call;
    } cases[] = {
        {"create share", [&] { return c.postJSON("/api/shares", {{"name", "Overflow"}}); }},
        {"create user", [&] { return c.postJSON("/api/users", {{"username", "late"}, {"password", "long enough"}}); }},
        {"create backup", [&] {
             return c.postJSON("/api/backups", {{"name", "full"}, {"kind", "cloud"}, {"shares", {"Photos"}},
                                                {"target", "remote:b/p"}, {"schedule", "manual"}});
         }},
        {"stop app", [&] { return c.post("/api/apps/navidrome/stop"); }},
    };
    for (const auto& k : cases) {
        r = k.call();
        // The status may be any error here; the reason in the text is what is pinned down.
        EXPECT_GE(r.status, 400) << k.what << ": " << r.body;
        EXPECT_NE(r.error().find("no space left on device"), std::string::npos) << k.what << ": " << r.body;
    }
    EXPECT_EQ(readText(vol + "/state/users.json"), before);
    for (const auto& f : tempLeftovers(vol)) ADD_FAILURE() << "left behind on the full volume: " << f;
    // Equal bytes show nothing was changed; opening the file shows it is still a usable store.
    EXPECT_TRUE(users::Store::Open(vol + "/state/users.json")) << "users.json no longer opens";
    std::printf("[ full     ] volume filled with %d uploads; %zu state writes refused cleanly\n", filled,
                std::size(cases));
}

TEST(FullDisk, EveryChangingEndpointOnAReadOnlyVolume) {
    if (!isRoot()) GTEST_SKIP() << "needs root for a read-only bind mount in a private mount namespace";
    TempDir dir;
    prepareUsers(dir.path());
    // Binding the directory onto itself makes it a mount of its own, which can later turn
    // read-only without touching the filesystem beneath it.
    auto agent = startInNamespace(dir.path(), "mount --bind sim-data sim-data");
    ASSERT_TRUE(agent->ready()) << agent->process().output();
    ApiClient c = signIn(agent->client(), kAdmin, kPassword);
    // Things to change once the volume is read-only.
    ASSERT_EQ(c.postJSON("/api/files/mkdir", {{"path", "Photos"}, {"name", "album"}}).status, 201);
    Reply u = c.postJSON("/api/users", {{"username", "kim"}, {"password", "long enough"}});
    ASSERT_EQ(u.status, 201) << u.body;
    const std::string kim = u.json().value("id", "");
    Reply b = c.postJSON("/api/backups", {{"name", "weekly"}, {"kind", "cloud"}, {"shares", {"Photos"}},
                                          {"target", "remote:b/p"}, {"schedule", "manual"}});
    ASSERT_EQ(b.status, 200) << b.body;
    std::string job;
    // Kept in a named variable because a range-for over a member of the temporary from b.json()
    // could outlive it. The reply lists jobs, so the new one's id is looked up by name.
    const base::Json listing = b.json();
    for (const auto& j : listing["jobs"])
        if (j.value("name", "") == "weekly") job = j.value("id", "");
    // An empty id would send the pause and delete cases to the wrong path.
    ASSERT_FALSE(job.empty()) << b.body;

    // The remount has to run in the agent's mount namespace, since the test's own does not contain
    // this mount. With bind in the options, ro applies to this mount alone.
    Process remount("/usr/bin/nsenter", {"-t", std::to_string(agent->process().pid()), "-m", "mount", "-o",
                                         "remount,bind,ro", dir.path() + "/sim-data"});
    ASSERT_EQ(remount.wait(), 0) << remount.output();

    auto [type, body] = multipartBody({{"new.jpg", "JPEG"}});
    struct Case {
        const char* what;
        // The cases build on each other being refused: "delete" names Photos/album, which is still
        // there under that name because the rename before it failed, and "delete backup" needs the
        // job that "pause backup" addressed.
        std::function<Reply()> call;
    } cases[] = {
        {"create share", [&] { return c.postJSON("/api/shares", {{"name", "Frozen"}}); }},
        {"create user", [&] { return c.postJSON("/api/users", {{"username", "late"}, {"password", "long enough"}}); }},
        {"change user", [&] { return c.send("PATCH", "/api/users/" + kim, base::dumpJSON(base::Json{{"fullName", "K"}})); }},
        {"delete user", [&] { return c.send("DELETE", "/api/users/" + kim, ""); }},
        {"new folder", [&] { return c.postJSON("/api/files/mkdir", {{"path", "Photos"}, {"name", "more"}}); }},
        {"rename", [&] { return c.postJSON("/api/files/rename", {{"path", "Photos/album"}, {"name", "renamed"}}); }},
        {"delete", [&] { return c.postJSON("/api/files/delete", {{"path", "Photos/album"}}); }},
        {"upload", [&] { return c.send("POST", "/api/files/upload?path=Photos", body, {{"Content-Type", type}}); }},
        {"install app", [&] { return c.post("/api/apps/tailscale/install"); }},
        {"stop app", [&] { return c.post("/api/apps/navidrome/stop"); }},
        {"start app", [&] { return c.post("/api/apps/pihole/start"); }},
        {"remove app", [&] { return c.post("/api/apps/syncthing/remove"); }},
        {"create backup", [&] {
             return c.postJSON("/api/backups", {{"name", "more"}, {"kind", "cloud"}, {"shares", {"Photos"}},
                                                {"target", "remote:b/p"}, {"schedule", "manual"}});
         }},
        {"pause backup", [&] { return c.postJSON("/api/backups/" + job + "/enabled", {{"enabled", false}}); }},
        {"delete backup", [&] { return c.send("DELETE", "/api/backups/" + job, ""); }},
    };
    for (const auto& k : cases) {
        Reply r = k.call();
        // Unlike on the full disk, one status and one message are expected from users, files, apps
        // and backups alike.
        EXPECT_EQ(r.status, 409) << k.what << ": " << r.body;
        EXPECT_EQ(r.error(), kReadOnly) << k.what;
    }
    // Reading still works.
    EXPECT_EQ(c.get("/api/files?path=Photos").status, 200);
    EXPECT_EQ(c.get("/api/users").status, 200);
}

}  // namespace
}  // namespace pelrin::test::robust
