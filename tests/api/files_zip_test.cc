// Zip downloads over real HTTP, read back by Python's zipfile.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/runner.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

namespace fsys = std::filesystem;

// The constructor adds an "access" map to this same object to create the user, then signs in with
// a second one, so both calls must pass the same name and password.
base::Json creds(const std::string& u, const std::string& p) {
    base::Json j;
    j["username"] = u;
    j["password"] = p;
    return j;
}

// Photos (the member may read it) and Secret (the member may not), with a
// folder "outside" beside the data volume that no archive may ever show.
struct Zips {
    // Declared first because members are initialised in declaration order: both clients and the
    // data path below are drawn from a running agent.
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    // Not signed in until the constructor posts the login. From then on its cookies carry the
    // session, which check() copies for Python.
    ApiClient member = agent.client();
    std::string data = agent.server.DataPath;

    // GoogleTest's fatal ASSERT macros need a function returning void, which a constructor is not,
    // so the set-up uses EXPECT here and keeps its ASSERT in link().
    Zips() {
        for (const char* share : {"Photos", "Secret"})
            EXPECT_EQ(admin.postJSON("/api/shares", base::Json{{"name", share}}).status, 201);
        base::Json u = creds("kid", "kid-password");
        // Secret is left out of the map rather than denied in it. That absence gives "you do not
        // have access" in the refusal test, while a name that is no share at all gives "no such
        // share".
        u["access"] = {{"Photos", "ro"}};
        EXPECT_EQ(admin.postJSON("/api/users", u).status, 201);
        EXPECT_EQ(member.postJSON("/api/login", creds("kid", "kid-password")).status, 200);
        agent.dir.write("outside/secret.txt", "SECRET");
        agent.dir.write("data/Secret/plans.txt", "PLANS");
        agent.dir.write("data/Photos/2024/beach.jpg", "JPEGDATA");
        // "deep" holds no file of its own, only "er", so the archive has to list folders met on
        // the way down and not just those with files directly in them.
        agent.dir.write("data/Photos/2024/deep/er/note.txt", "deep");
        // The name is spelled in UTF-8 bytes. A hex escape runs on for as long as hex digits
        // follow; here 's' and '.' end it, but a name with a letter from a to f in that place
        // would need the literal split.
        agent.dir.write("data/Photos/2024/r\xc3\xa9sum\xc3\xa9.txt", "accent");
        // This file and .hidden both start with a dot, yet only .hidden is expected in the
        // archive. Together they show that uploads are skipped for their own prefix, not because
        // dot files are.
        agent.dir.write("data/Photos/2024/.upload-123", "half an upload");
        agent.dir.write("data/Photos/2024/.hidden", "dot file");
        agent.dir.write("data/Photos/.trash/20240101-000000-old.txt", "trashed");
        agent.dir.write("data/Photos/top.txt", "top");
        fsys::create_directories(data + "/Photos/2024/empty");
        link(agent.dir.path() + "/outside", "Photos/2024/out");
        link(agent.dir.path() + "/outside/secret.txt", "Photos/2024/secret.txt");
        // A relative target resolves from the link's own folder, so this points at
        // Photos/2024/beach.jpg and stays in the share.
        link("beach.jpg", "Photos/2024/inside.jpg");
        link(agent.dir.path() + "/outside", "Photos/away");
        // The target is inside the data volume but in another share. It is refused like the
        // outside folder, so the boundary tested is the share, not the volume.
        link(data + "/Secret", "Photos/secret-share");
    }
    // A failed ASSERT returns from this function only; the constructor goes on with the next link
    // and the test still runs, already marked as failed.
    void link(const std::string& target, const std::string& rel) {
        ASSERT_EQ(symlink(target.c_str(), (data + "/" + rel).c_str()), 0) << rel;
    }
    std::string cookie(const ApiClient& c) const {
        std::string out;
        // Joins the cookies as a Cookie header wants them, for example "a=1; b=2". The separator
        // is added only once something is there, so no cookies give an empty string.
        for (const auto& [k, v] : c.cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
        return out;
    }
    // What Python's zipfile reads in the archive the agent sends for target.
    base::Json check(const ApiClient& c, const std::string& target) {
        // Kept beside the data volume and not in it, so the download cannot turn up in an archive
        // of a share.
        const std::string out = agent.dir.path() + "/download.zip";
        // One limit serves every test here, including the one that downloads more than 4 GiB, so
        // it cannot be sized for the small archives.
        auto r = base::run(std::chrono::minutes(5),
                           {"python3", std::string(PELRIN_SOURCE_DIR) + "/tests/api/zip_check.py",
                            std::to_string(agent.port()), cookie(c), target, out});
        EXPECT_FALSE(r.error) << r.err;
        // Only the text after the last newline is parsed, so lines printed earlier do no harm:
        // "note\n{...}" leaves "{...}". The result must therefore be the last line, with no
        // newline after it. The final false makes parse return a discarded value on bad input
        // instead of throwing.
        const auto last = r.out.rfind('\n');
        return base::Json::parse(last == std::string::npos ? r.out : r.out.substr(last + 1), nullptr, false);
    }
};

TEST(Zip, FolderReadsBackWithEverythingInsideAndNothingElse) {
    Zips z;
    auto got = z.check(z.member, "/api/files/zip?path=Photos/2024");
    ASSERT_EQ(got["status"], 200) << got.dump();
    EXPECT_TRUE(got["bad"].is_null());
    EXPECT_EQ(got["type"], "application/zip");
    EXPECT_EQ(got["disposition"], "attachment; filename=2024.zip");
    const auto& e = got["entries"];
    std::set<std::string> names;
    // The whole set of names is compared, so an extra entry fails the test just as a missing one
    // does, and the order of entries does not matter. Folders have entries of their own, ending in
    // a slash.
    for (auto it = e.begin(); it != e.end(); ++it) names.insert(it.key());
    // Links are left out, in or out of the share; so are temporary uploads.
    EXPECT_EQ(names, (std::set<std::string>{"2024/", "2024/beach.jpg", "2024/deep/", "2024/deep/er/",
                                            "2024/deep/er/note.txt", "2024/r\xc3\xa9sum\xc3\xa9.txt",
                                            "2024/.hidden", "2024/empty/"}));
    EXPECT_EQ(e["2024/beach.jpg"]["text"], "JPEGDATA");
    EXPECT_EQ(e["2024/deep/er/note.txt"]["text"], "deep");
    EXPECT_TRUE(e["2024/beach.jpg"]["stored"]);
    EXPECT_TRUE(e["2024/r\xc3\xa9sum\xc3\xa9.txt"]["utf8"]);
    EXPECT_EQ(e["2024/r\xc3\xa9sum\xc3\xa9.txt"]["text"], "accent");
    EXPECT_TRUE(e["2024/empty/"]["dir"]);
}

TEST(Zip, ShareAndSelectionLeaveOutTheTrashAndNameTheArchive) {
    Zips z;
    auto share = z.check(z.admin, "/api/files/zip?path=Photos");
    ASSERT_EQ(share["status"], 200) << share.dump();
    EXPECT_EQ(share["disposition"], "attachment; filename=Photos.zip");
    for (auto it = share["entries"].begin(); it != share["entries"].end(); ++it) {
        EXPECT_FALSE(it.key().starts_with("Photos/.trash")) << it.key();
        EXPECT_FALSE(it.key().starts_with("Photos/away")) << it.key();
        EXPECT_FALSE(it.key().starts_with("Photos/secret-share")) << it.key();
    }
    EXPECT_EQ(share["entries"]["Photos/top.txt"]["text"], "top");

    // Chosen items sit at the top of the archive: the key is "top.txt" here but "Photos/top.txt"
    // when the whole share was asked for. With two names the archive is still called after the
    // folder.
    auto sel = z.check(z.member, "/api/files/zip?path=Photos&name=top.txt&name=2024");
    ASSERT_EQ(sel["status"], 200) << sel.dump();
    EXPECT_EQ(sel["disposition"], "attachment; filename=Photos.zip");
    EXPECT_EQ(sel["entries"]["top.txt"]["text"], "top");
    EXPECT_EQ(sel["entries"]["2024/beach.jpg"]["text"], "JPEGDATA");

    // A link chosen by name that stays inside the share is followed, as a download is.
    auto one = z.check(z.member, "/api/files/zip?path=Photos/2024&name=inside.jpg");
    ASSERT_EQ(one["status"], 200) << one.dump();
    // A single chosen item gives the archive its name, extension included. The entry keeps the
    // link's name but holds the bytes of beach.jpg.
    EXPECT_EQ(one["disposition"], "attachment; filename=inside.jpg.zip");
    EXPECT_EQ(one["entries"]["inside.jpg"]["text"], "JPEGDATA");
}

TEST(Zip, RefusesWhatTheCallerMayNotReadOrWhatLeavesTheShare) {
    Zips z;
    struct Case {
        std::string target;
        int status;
        std::string error;
    };
    // Photos/../Secret gets the same answer as Secret, so the rights checked are those of the
    // share the path ends up in. A name that is not a plain one, such as ".." or one with slashes,
    // is a 400, while a plain name whose link leaves the share is a 403.
    const std::vector<Case> cases = {
        {"/api/files/zip", 403, "no such share"},
        {"/api/files/zip?path=Nope", 403, "no such share"},
        {"/api/files/zip?path=Secret", 403, "you do not have access to do that here"},
        {"/api/files/zip?path=Photos/../Secret", 403, "you do not have access to do that here"},
        {"/api/files/zip?path=Photos/../../outside", 403, "no such share"},
        {"/api/files/zip?path=Photos/away", 403, "path outside share"},
        {"/api/files/zip?path=Photos/secret-share", 403, "path outside share"},
        {"/api/files/zip?path=Photos/2024/out/secret.txt", 403, "path outside share"},
        {"/api/files/zip?path=Photos/2024&name=out", 403, "path outside share"},
        {"/api/files/zip?path=Photos/2024&name=secret.txt", 403, "path outside share"},
        {"/api/files/zip?path=Photos/2024&name=..", 400, "invalid name"},
        {"/api/files/zip?path=Photos&name=2024/../../Secret", 400, "invalid name"},
        {"/api/files/zip?path=Photos&name=top.txt&name=top.txt", 400, "two chosen items have the same name"},
        {"/api/files/zip?path=Photos/missing", 404, "file not found"},
        {"/api/files/zip?path=Photos&name=missing", 404, "file not found"},
    };
    for (const auto& c : cases) {
        auto r = z.member.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        EXPECT_EQ(r.error(), c.error) << c.target;
    }
    // A client without a session gets 401 even for a share that exists.
    EXPECT_EQ(z.agent.client().get("/api/files/zip?path=Photos").status, 401);
}

// An entry of 4 GiB and more, and an archive longer than 4 GiB, need the
// ZIP64 records; the big file is sparse, so this costs no disk.
TEST(Zip, LargeEntriesAndArchivesUseZip64) {
    Zips z;
    const std::string big = z.data + "/Photos/big.bin";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The shift is done in off_t because 4 << 30 does not fit a 32-bit int. The size is
        // 4294967301, just above the 4294967295 that a 32-bit zip field can hold.
        const off_t size = (off_t{4} << 30) + 5;
        // Writing three bytes at size - 3 sets the full length; everything before them is a hole
        // that reads as zeros.
        ASSERT_EQ(pwrite(fd, "END", 3, size - 3), 3);
        ::close(fd);
    }
    // big.bin is named first so that top.txt comes after it in the archive; the last check depends
    // on that order.
    auto got = z.check(z.member, "/api/files/zip?path=Photos&name=big.bin&name=top.txt");
    ASSERT_EQ(got["status"], 200) << got.dump();
    EXPECT_TRUE(got["bad"].is_null()) << got.dump();
    EXPECT_EQ(got["entries"]["big.bin"]["size"], (int64_t{4} << 30) + 5);
    // After the big entry: its header lies beyond 4 GiB.
    EXPECT_EQ(got["entries"]["top.txt"]["text"], "top");
}

}  // namespace
}  // namespace pelrin::test
