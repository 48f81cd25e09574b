// Resumable uploads over real HTTP, into real folders: pieces cut off by a
// dropped connection and resumed from what the server reports.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent.h"
#include "support/http_client.h"

namespace pelrin::test {
namespace {

namespace fsys = std::filesystem;

base::Json creds(const std::string& u, const std::string& p) {
    base::Json j;
    j["username"] = u;
    j["password"] = p;
    return j;
}

std::string b64(std::string_view s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
        if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < s.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < s.size() ? a[v & 63] : '=';
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Bytes that differ at every offset, so a piece written at the wrong place shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return s;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Photos (the member may write), Family (read only), Secret (no access), and
// a folder "outside" beside the data volume.
struct Tus {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    ApiClient member = agent.client();
    std::string data = agent.server.DataPath;

    Tus() {
        for (const char* share : {"Photos", "Family", "Secret"})
            EXPECT_EQ(admin.postJSON("/api/shares", base::Json{{"name", share}}).status, 201);
        base::Json u = creds("kid", "kid-password");
        u["access"] = {{"Photos", "rw"}, {"Family", "ro"}};
        EXPECT_EQ(admin.postJSON("/api/users", u).status, 201);
        EXPECT_EQ(member.postJSON("/api/login", creds("kid", "kid-password")).status, 200);
        fsys::create_directories(data + "/Photos/in");
        fsys::create_directories(agent.dir.path() + "/outside");
        EXPECT_EQ(symlink((agent.dir.path() + "/outside").c_str(), (data + "/Photos/away").c_str()), 0);
    }
    Reply create(ApiClient& c, const std::string& folder, const std::string& name, uint64_t length,
                 Headers extra = {{"Tus-Resumable", "1.0.0"}}) {
        extra.push_back({"Upload-Length", std::to_string(length)});
        extra.push_back({"Upload-Metadata", "filename " + b64(name) + ",filetype " + b64("x/y")});
        return c.send("POST", "/api/files/tus?path=" + folder, "", extra);
    }
    // The upload's URL, after a successful creation.
    std::string start(const std::string& folder, const std::string& name, uint64_t length) {
        auto r = create(member, folder, name, length);
        EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(r.header("Tus-Resumable"), "1.0.0");
        EXPECT_FALSE(r.header("Upload-Expires").empty());
        return r.header("Location");
    }
    Reply patch(ApiClient& c, const std::string& url, uint64_t offset, const std::string& body,
                std::string type = "application/offset+octet-stream") {
        return c.send("PATCH", url, body,
                      {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", std::to_string(offset)}, {"Content-Type", type}});
    }
    Reply head(ApiClient& c, const std::string& url) {
        return c.send("HEAD", url, "", {{"Tus-Resumable", "1.0.0"}});
    }
    // A piece of `length` bytes on a connection of its own, of which only
    // `first` have been sent so far.
    HttpClient rawPatch(const std::string& url, uint64_t offset, size_t length, std::string_view first) {
        auto conn = HttpClient::connect("127.0.0.1", agent.port());
        EXPECT_TRUE(conn) << conn.error().message();
        std::string cookie;
        for (const auto& [k, v] : member.cookies) cookie += k + "=" + v + "; ";
        const std::string req = "PATCH " + url + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                                "\r\nX-Pelrin: 1\r\nTus-Resumable: 1.0.0\r\n"
                                "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                                std::to_string(offset) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        EXPECT_TRUE(conn->send(req + std::string(first)));
        return std::move(*conn);
    }
    // A piece of which only the first `sent` bytes arrive before the connection drops.
    void brokenPatch(const std::string& url, uint64_t offset, const std::string& piece, size_t sent) {
        rawPatch(url, offset, piece.size(), std::string_view(piece).substr(0, sent));
    }
    // Once the server is done with the broken piece, an empty piece at the
    // offset it should have reached is taken; the offset it then reports.
    uint64_t settledOffset(const std::string& url, uint64_t expect) {
        for (int i = 0; i < 500; ++i) {
            if (patch(member, url, expect, "").status == 204) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto r = head(member, url);
        EXPECT_EQ(r.status, 200);
        return std::stoull(r.header("Upload-Offset"));
    }
    std::vector<std::string> partials(const std::string& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fsys::directory_iterator(data + "/" + folder))
            if (e.path().filename().string().starts_with(".upload-")) out.push_back(e.path().filename());
        return out;
    }
};

TEST(Tus, DiscoveryAndCreationSpeakTheProtocol) {
    Tus t;
    auto opt = t.member.send("OPTIONS", "/api/files/tus", "");
    EXPECT_EQ(opt.status, 204);
    EXPECT_EQ(opt.header("Tus-Version"), "1.0.0");
    EXPECT_EQ(opt.header("Tus-Extension"), "creation,termination,expiration");

    const std::string url = t.start("Photos/in", "a.bin", 10);
    EXPECT_TRUE(url.starts_with("/api/files/tus/")) << url;
    auto h = t.head(t.member, url);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Upload-Offset"), "0");
    EXPECT_EQ(h.header("Upload-Length"), "10");
    EXPECT_EQ(h.header("Upload-Metadata"), "filename " + b64("a.bin") + ",filetype " + b64("x/y"));
    EXPECT_EQ(h.header("Cache-Control"), "no-store");
    // The partial file is hidden in the target folder.
    EXPECT_EQ(t.partials("Photos/in").size(), 1u);
    auto list = t.member.get("/api/files?path=Photos/in").json();
    EXPECT_TRUE(list["entries"].empty()) << list.dump();

    // An empty file needs no piece.
    ASSERT_EQ(t.create(t.member, "Photos/in", "empty.txt", 0).status, 201);
    EXPECT_TRUE(fsys::exists(t.data + "/Photos/in/empty.txt"));
    EXPECT_EQ(t.partials("Photos/in").size(), 1u);  // only a.bin's
}

// Each piece is cut off after a different number of bytes; the upload goes
// on from what the server reports and ends with exactly the bytes sent.
TEST(Tus, BrokenPiecesResumeFromTheReportedOffset) {
    Tus t;
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    const std::string url = t.start("Photos/in", "movie.mkv", content.size());
    uint64_t offset = 0;
    for (size_t cut : {size_t{0}, size_t{1}, size_t{65536}, size_t{300001}, size_t{1024 * 1024}}) {
        const std::string piece = content.substr(offset, 1024 * 1024 + 5);
        t.brokenPatch(url, offset, piece, std::min(cut, piece.size()));
        const uint64_t expect = offset + std::min(cut, piece.size());
        offset = t.settledOffset(url, expect);
        ASSERT_EQ(offset, expect) << "cut after " << cut;
    }
    ASSERT_LT(offset, content.size());
    EXPECT_FALSE(fsys::exists(t.data + "/Photos/in/movie.mkv"));  // not before the last byte
    // A piece at a stale offset is refused; the right one finishes the file.
    EXPECT_EQ(t.patch(t.member, url, offset - 1, content.substr(offset - 1)).status, 409);
    auto last = t.patch(t.member, url, offset, content.substr(offset));
    ASSERT_EQ(last.status, 204) << last.body;
    EXPECT_EQ(last.header("Upload-Offset"), std::to_string(content.size()));
    EXPECT_EQ(readFile(t.data + "/Photos/in/movie.mkv"), content);
    struct stat st{};
    ASSERT_EQ(stat((t.data + "/Photos/in/movie.mkv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);  // as an ordinary upload
    EXPECT_TRUE(t.partials("Photos/in").empty());
    EXPECT_EQ(t.head(t.member, url).status, 404);  // done: the record is gone
}

// One piece at a time: a second one while the first is still arriving is
// refused, and the first goes on undisturbed. (A piece larger than what the
// server reads ahead reaches its handler while it arrives.)
TEST(Tus, APieceWhileAnotherArrivesIsRefused) {
    Tus t;
    const std::string body = pattern(64 * 1024);
    const std::string url = t.start("Photos/in", "one.bin", body.size());
    HttpClient a = t.rawPatch(url, 0, body.size(), body.substr(0, 20000));
    // An empty piece is taken until the first one is being received.
    Reply busy;
    // Polled, not timed: on a loaded machine the first piece may take a while to reach its handler.
    for (int i = 0; i < 3000; ++i) {
        busy = t.patch(t.member, url, 0, "");
        if (busy.status != 204) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.error(), files::kUploadBusy);
    EXPECT_EQ(t.patch(t.member, url, 0, std::string(body.size(), 'x')).status, 409);
    ASSERT_TRUE(a.send(body.substr(20000)));
    auto done = a.readResponse();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 204);
    EXPECT_EQ(readFile(t.data + "/Photos/in/one.bin"), body);
}

TEST(Tus, ReplacesAFileOfTheSameNameOnlyWhenFinished) {
    Tus t;
    t.agent.dir.write("data/Photos/in/same.txt", "old");
    const std::string url = t.start("Photos/in", "same.txt", 6);
    ASSERT_EQ(t.patch(t.member, url, 0, "new").status, 204);
    EXPECT_EQ(readFile(t.data + "/Photos/in/same.txt"), "old");
    ASSERT_EQ(t.patch(t.member, url, 3, "new").status, 204);
    EXPECT_EQ(readFile(t.data + "/Photos/in/same.txt"), "newnew");
}

TEST(Tus, RefusalsAndTheirStatuses) {
    Tus t;
    struct Case {
        std::string what, folder, name;
        Headers headers;
        int status;
        std::string error;
    };
    const Headers v1 = {{"Tus-Resumable", "1.0.0"}};
    const std::vector<Case> cases = {
        {"old protocol", "Photos/in", "a", {{"Tus-Resumable", "0.2.2"}}, 412, ""},
        {"read-only share", "Family", "a", v1, 403, "you do not have access to do that here"},
        {"no access", "Secret", "a", v1, 403, "you do not have access to do that here"},
        {"climbing to another share", "Photos/../Secret", "a", v1, 403, "you do not have access to do that here"},
        {"link out of the share", "Photos/away", "a", v1, 403, "path outside share"},
        {"through a link", "Photos/away/deeper", "a", v1, 403, "path outside share"},
        {"missing folder", "Photos/nope", "a", v1, 400, ""},
        {"a name that is a folder", "Photos", "in", v1, 400, ""},
        {"dot-dot name", "Photos/in", "..", v1, 400, "..: invalid file name"},
    };
    for (const auto& c : cases) {
        auto r = t.create(t.member, c.folder, c.name, 5, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
    EXPECT_TRUE(fsys::is_empty(t.agent.dir.path() + "/outside"));
    // A name with folders in it keeps only its last element.
    auto r = t.create(t.member, "Photos/in", "../../x.txt", 1);
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_EQ(t.patch(t.member, r.header("Location"), 0, "x").status, 204);
    EXPECT_TRUE(fsys::exists(t.data + "/Photos/in/x.txt"));

    auto noLength = t.member.send("POST", "/api/files/tus?path=Photos", "",
                                  {{"Tus-Resumable", "1.0.0"}, {"Upload-Metadata", "filename " + b64("a")}});
    EXPECT_EQ(noLength.status, 400);
    auto noName = t.member.send("POST", "/api/files/tus?path=Photos", "",
                                {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "3"}});
    EXPECT_EQ(noName.status, 400);

    const std::string url = t.start("Photos/in", "b.bin", 4);
    EXPECT_EQ(t.patch(t.member, url, 0, "ab", "text/plain").status, 415);
    EXPECT_EQ(t.patch(t.member, url, 1, "ab").status, 409);
    EXPECT_EQ(t.patch(t.member, url, 0, "abcde").status, 400);  // past the length
    // Someone else's upload does not exist for them.
    EXPECT_EQ(t.head(t.admin, url).status, 404);
    EXPECT_EQ(t.patch(t.admin, url, 0, "ab").status, 404);
    EXPECT_EQ(t.admin.send("DELETE", url, "", {{"Tus-Resumable", "1.0.0"}}).status, 404);
    EXPECT_EQ(t.agent.client().send("HEAD", url, "", {{"Tus-Resumable", "1.0.0"}}).status, 401);
    ApiClient noHeader = t.member;
    noHeader.sendPelrinHeader = false;
    EXPECT_EQ(t.patch(noHeader, url, 0, "ab").status, 403);
    EXPECT_EQ(t.head(t.member, url).header("Upload-Offset"), "0");
}

// Every piece resolves its folder again and checks the caller's right again.
TEST(Tus, EachPieceChecksTheFolderAndTheRightAgain) {
    Tus t;
    const std::string url = t.start("Photos/in", "c.bin", 4);
    ASSERT_EQ(t.patch(t.member, url, 0, "ab").status, 204);
    // The folder is swapped for a link out of the share between pieces.
    fsys::rename(t.data + "/Photos/in", t.data + "/Photos/in-old");
    ASSERT_EQ(symlink((t.agent.dir.path() + "/outside").c_str(), (t.data + "/Photos/in").c_str()), 0);
    auto r = t.patch(t.member, url, 2, "cd");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.error(), "path outside share");
    EXPECT_TRUE(fsys::is_empty(t.agent.dir.path() + "/outside"));
    fsys::remove(t.data + "/Photos/in");
    fsys::rename(t.data + "/Photos/in-old", t.data + "/Photos/in");

    // The member loses the right to write.
    base::Json change;
    change["access"] = {{"Photos", "ro"}};
    auto users = t.admin.get("/api/users").json();
    std::string id;
    for (const auto& u : users)
        if (u["username"] == "kid") id = u["id"];
    ASSERT_EQ(t.admin.send("PATCH", "/api/users/" + id, base::dumpJSON(change)).status, 200);
    EXPECT_EQ(t.patch(t.member, url, 2, "cd").status, 403);
    EXPECT_FALSE(fsys::exists(t.data + "/Photos/in/c.bin"));
}

TEST(Tus, CancelledAndExpiredUploadsLeaveNothing) {
    Tus t;
    const std::string cancel = t.start("Photos/in", "d.bin", 4);
    ASSERT_EQ(t.patch(t.member, cancel, 0, "ab").status, 204);
    EXPECT_EQ(t.member.send("DELETE", cancel, "", {{"Tus-Resumable", "1.0.0"}}).status, 204);
    EXPECT_EQ(t.head(t.member, cancel).status, 404);
    EXPECT_TRUE(t.partials("Photos/in").empty());

    const std::string old = t.start("Photos/in", "e.bin", 4);
    ASSERT_EQ(t.patch(t.member, old, 0, "ab").status, 204);
    // Sessions end sooner than uploads: sign in again after each day.
    auto later = [&](int hours) {
        t.agent.advance(std::chrono::hours(hours));
        EXPECT_EQ(t.member.postJSON("/api/login", creds("kid", "kid-password")).status, 200);
    };
    later(23);
    EXPECT_EQ(t.head(t.member, old).status, 200);  // a piece a day keeps it alive
    ASSERT_EQ(t.patch(t.member, old, 2, "c").status, 204);
    later(23);
    EXPECT_EQ(t.head(t.member, old).status, 200);
    later(2);
    EXPECT_EQ(t.head(t.member, old).status, 404);
    EXPECT_TRUE(t.partials("Photos/in").empty());
}

TEST(Tus, UploadsInProgressAreBoundedPerUser) {
    Tus t;
    for (size_t i = 0; i < files::Resumables::kMaxPerOwner; ++i)
        ASSERT_EQ(t.create(t.member, "Photos/in", "f" + std::to_string(i), 1).status, 201);
    auto r = t.create(t.member, "Photos/in", "one-more", 1);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.error(), files::kUploadTooMany);
    EXPECT_EQ(t.create(t.admin, "Photos/in", "admin", 1).status, 201);
}

}  // namespace
}  // namespace pelrin::test
