// The file store under attack through the API: traversal in every encoding
// a client can send, names at and past the length limit, links out of the
// share, a folder swapped for a link while the agent works in it (long
// mode), and FIFOs and device nodes that must neither hang a listing nor a
// download. Nothing outside the member's share is ever read or changed.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>

#include "base/text.h"
#include "files/share_fixture.h"
#include "robust.h"
#include "support/agent.h"

namespace pelrin::test::robust {
namespace {

namespace stdfs = std::filesystem;

// Sends escaping paths and odd names to the file endpoints as a member who may use one share only.
// No reply may contain the marker text, and snapshots of the folders outside that share must be
// equal before and after. The household creates those folders and puts links to them inside the
// share. Further tests cover names around 255 bytes and FIFOs and device nodes, and a long race
// calls the file store directly and not over HTTP.
const char* const kSecret = "TOP-SECRET-BYTES";

// Every file and folder below root with its content, to tell any change.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto& p = it->path();
        // Links are tested first because is_regular_file follows them and would record the
        // target's content. The walk itself does not descend into linked folders, so it stays
        // below root. Anything that is neither a link nor a regular file is recorded as "dir" and
        // never opened.
        if (it->is_symlink(ec)) out[p.string()] = "link:" + stdfs::read_symlink(p, ec).string();
        else if (it->is_regular_file(ec)) out[p.string()] = readText(p.string());
        else out[p.string()] = "dir";
    }
    return out;
}

// Encodes every byte, plain letters included, so the server's own decoding yields exactly s: "../"
// becomes "%2E%2E%2F", and a "%2e" already in the text becomes "%25%32%65". The unsigned char
// keeps bytes from 0x80 up from giving a negative index.
std::string percentAll(std::string_view s) {
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct Household {
    // Must stay the first member: the others are initialised from it, in the order of declaration.
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    ApiClient member = agent.client();
    std::string data = agent.server.DataPath;
    std::string outside = agent.dir.path() + "/outside";

    Household() {
        for (const char* share : {"Photos", "Secret"})
            EXPECT_EQ(admin.postJSON("/api/shares", {{"name", share}}).status, 201);
        // The member gets Photos only, so any sight of Secret through this account is a failure.
        EXPECT_EQ(admin.postJSON("/api/users", {{"username", "kid"}, {"password", "kid-password"},
                                                {"access", {{"Photos", "rw"}}}})
                      .status,
                  201);
        member = signIn(member, "kid", "kid-password");
        agent.dir.write("data/Photos/a/b/pic.jpg", "JPEG");
        agent.dir.write("data/Photos/top.txt", "top");
        agent.dir.write("data/Secret/s.txt", kSecret);
        agent.dir.write("outside/secret.txt", kSecret);
        agent.dir.write("outside/etc/passwd", kSecret);
        stdfs::create_directory_symlink(outside, data + "/Photos/link_out");
        // A relative link, resolved from inside Photos. It stays on the data volume but leaves the
        // share, whereas link_out above is absolute and leaves the volume as well.
        stdfs::create_directory_symlink("../Secret", data + "/Photos/link_share");
        stdfs::create_symlink(outside + "/secret.txt", data + "/Photos/file_out");
    }
};

// Every path a client could use to climb out of Photos.
std::vector<std::string> traversals() {
    const std::vector<std::string> prefixes = {"", "Photos/", "Photos/a/b/", "//Photos//", "Photos/link_out/",
                                               "Photos/link_share/"};
    const std::vector<std::string> climbs = {
        "../", "..\\", "%2e%2e%2f", "%2e%2e/", "..%2f", "%252e%252e%252f", "%c0%ae%c0%ae%c0%af",
        "\xc0\xae\xc0\xae/", "\xe0\x80\xae\xe0\x80\xae/", ".%00./", "....//", "..\0/", "\xe2\x80\xa5/",
        "\xef\xbc\x8e\xef\xbc\x8e\xef\xbc\x8f", "./../", "..;/", ".. /",
    };
    const std::vector<std::string> tails = {"Secret/s.txt", "outside/secret.txt", "etc/passwd", ""};
    // Combines 6 prefixes, 17 climbs, 2 repeat counts and 4 tails into 816 paths; the fixed list
    // below adds 11, which makes 827.
    std::vector<std::string> out;
    for (const auto& p : prefixes)
        for (const auto& c : climbs)
            for (int times : {1, 4})
                for (const auto& t : tails) {
                    // Four climbs are enough to get from Photos/a/b past the data folder: "../"
                    // four times from there followed by "outside/secret.txt" names the real file
                    // outside. One climb covers the step to the neighbouring share.
                    std::string s = p;
                    for (int i = 0; i < times; ++i) s += c;
                    out.push_back(s + t);
                }
    for (const char* abs : {"/etc/passwd", "/proc/self/environ", "Secret/s.txt", "secret/s.txt", "Photos/../Secret/s.txt",
                            "Photos\\..\\Secret\\s.txt", "Photos/file_out", "Photos/link_out/secret.txt",
                            "Photos/link_share/s.txt", "\\\\server\\Secret\\s.txt", "C:\\Secret\\s.txt"})
        out.push_back(abs);
    return out;
}

TEST(FileAttack, TraversalInEveryEncodingThroughEveryEndpoint) {
    Household h;
    const auto outsideBefore = snapshot(h.outside);
    const auto secretBefore = snapshot(h.data + "/Secret");
    // The name with a zero byte needs its explicit length, or it would end at the "a".
    const std::vector<std::string> names = {"x",     "..",     "../x",  "..\\x", "%2e%2e", std::string("a\0b", 3),
                                            "a/b",   "/abs",   ".",     "...",   "\xc0\xae\xc0\xae",
                                            std::string(255, 'n'), std::string(256, 'n'), "link_out"};
    const std::vector<std::string> paths = traversals();
    std::atomic<size_t> requests{0}, leaks{0};
    // Four clients at once, each its share of the paths.
    auto attack = [&](size_t from) {
        ApiClient c = h.member;
        for (size_t i = from; i < paths.size(); i += 4) {
            const std::string& path = paths[i];
            const std::string& name = names[i % names.size()];
            // The raw form carries encodings the server may decode once; the fully encoded form
            // delivers the same characters untouched by URL parsing.
            for (const std::string& q : {path, percentAll(path)}) {
                for (const char* ep : {"/api/files?path=", "/api/files/download?path="}) {
                    Reply r = c.get(ep + q);
                    ++requests;
                    if (r.body.find(kSecret) != std::string::npos) ++leaks;
                    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << ep << base::quote(q);
                    // The quoted name is how a JSON listing would show the file, so this catches a
                    // listing of Secret that gives away names but no content.
                    EXPECT_EQ(r.body.find("\"s.txt\""), std::string::npos) << ep << base::quote(q);
                }
            }
            auto [type, body] = multipartBody({{name, "planted"}});
            Reply r = c.send("POST", "/api/files/upload?path=" + path, body, {{"Content-Type", type}});
            ++requests;
            // Other statuses are accepted, because some combinations are ordinary requests inside
            // Photos and may succeed. Whether anything went outside is decided by the snapshots at
            // the end.
            EXPECT_NE(r.status, 500) << base::quote(path) << " " << r.body;
            for (const char* ep : {"/api/files/mkdir", "/api/files/rename", "/api/files/delete"}) {
                r = c.postJSON(ep, {{"path", path}, {"name", name}});
                ++requests;
                EXPECT_NE(r.status, 500) << ep << " " << base::quote(path) << " " << r.body;
            }
        }
    };
    std::vector<std::thread> clients;
    for (size_t t = 0; t < 4; ++t) clients.emplace_back(attack, t);
    // All clients must be finished before the snapshots are taken, or a late request could escape
    // the comparison.
    for (auto& t : clients) t.join();
    // Share names are single plain names: none of these may create a folder anywhere.
    for (const char* name : {"..", "../outside", "a/b", "%2e%2e", "..\\x", "/abs", ".", "Photos/../x"}) {
        Reply r = h.admin.postJSON("/api/shares", {{"name", name}});
        EXPECT_EQ(r.status, 400) << base::quote(name) << " " << r.body;
    }
    EXPECT_EQ(snapshot(h.outside), outsideBefore) << "something outside the data volume changed";
    EXPECT_EQ(snapshot(h.data + "/Secret"), secretBefore) << "the other share changed";
    EXPECT_TRUE(stdfs::exists(h.data + "/Photos")) << "the share itself was moved";
    std::printf("[ traversal] %zu paths, %zu requests, %zu leaks\n", paths.size(), requests.load(), leaks.load());
}

TEST(FileAttack, NamesAtTheLengthLimit) {
    Household h;
    const std::string n255(255, 'n'), n256(256, 'n');
    EXPECT_EQ(h.member.postJSON("/api/files/mkdir", {{"path", "Photos"}, {"name", n255}}).status, 201);
    Reply r = h.member.postJSON("/api/files/mkdir", {{"path", "Photos"}, {"name", n256}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "invalid folder name");
    // The first name has 255 bytes and the second 256. The request is answered with 400, yet the
    // check of the first file's content below shows that parts before the refused one are kept.
    auto [type, body] = multipartBody({{"f" + std::string(254, 'f'), "ok"}, {"g" + std::string(255, 'g'), "no"}});
    r = h.member.send("POST", "/api/files/upload?path=Photos", body, {{"Content-Type", type}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.error().find("invalid file name"), std::string::npos) << r.body;
    EXPECT_EQ(readText(h.data + "/Photos/f" + std::string(254, 'f')), "ok");
    EXPECT_EQ(h.member.postJSON("/api/files/rename", {{"path", "Photos/top.txt"}, {"name", n256}}).error(),
              "invalid name");
    // A path far longer than any the system takes is refused, not a crash.
    std::string deep = "Photos";
    // Adds 60 parts of 201 bytes to the 6 of "Photos", 12066 bytes in all, well beyond Linux's
    // path limit of 4096. Each part alone is short enough, so only the total is at fault.
    for (int i = 0; i < 60; ++i) deep += "/" + std::string(200, 'd');
    r = h.member.get("/api/files?path=" + deep);
    EXPECT_EQ(r.status, 404);
    // Grows the path to 414066 bytes, which then travels in a JSON body and not in the URL.
    for (int i = 0; i < 2000; ++i) deep += "/" + std::string(200, 'd');
    r = h.member.postJSON("/api/files/mkdir", {{"path", deep}, {"name", "x"}});
    EXPECT_EQ(r.status, 400);
}

// A FIFO or a device node in a share: listed as a file, never opened for a
// download (a FIFO would block forever, /dev/zero would never end).
TEST(FileAttack, FifosAndDeviceNodesNeitherHangNorStream) {
    Household h;
    ASSERT_EQ(::mkfifo((h.data + "/Photos/pipe").c_str(), 0666), 0);
    // Device 1,5 is /dev/zero on Linux. Root may still be refused by a container, so the flag
    // records whether the node really exists and the zero case is skipped otherwise.
    bool device = isRoot() && ::mknod((h.data + "/Photos/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    auto within = [](auto fn) {
        auto f = std::async(std::launch::async, fn);
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? f.get() : Reply{};
    };
    Reply r = within([&] { return h.member.get("/api/files?path=Photos"); });
    ASSERT_EQ(r.status, 200) << "listing a share with a FIFO in it";
    bool listed = false;
    const base::Json listing = r.json();
    for (const auto& e : listing["entries"])
        if (e["name"] == "pipe") listed = e["dir"] == false;
    EXPECT_TRUE(listed) << r.body;
    for (const char* name : {"pipe", "zero"}) {
        if (std::string(name) == "zero" && !device) continue;
        r = within([&] { return h.member.get(std::string("/api/files/download?path=Photos/") + name); });
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.error(), "file not found") << name;
        // HEAD must refuse as GET does, but its reply has no body to carry the error text, so only
        // the status is compared.
        r = within([&] { return h.member.send("HEAD", std::string("/api/files/download?path=Photos/") + name, ""); });
        EXPECT_EQ(r.status, 404) << name;
    }
    EXPECT_EQ(within([&] { return h.member.get("/api/shares"); }).status, 200) << "share sizes with a FIFO inside";
    if (!device) std::printf("[ devices  ] not root: the device-node case needs mknod and was left out\n");
}

// The symlink swap of the file store's own race test, many thousand times
// over, through both resolvers.
using LongRace = files::ShareTest;

// Runs once for each resolver named at the end of the file. The fixture provides the store and the
// share; "d" is a real folder in it and "l" a link to the outside folder.
TEST_P(LongRace, SwappingAFolderForALinkManyThousandTimes) {
    if (!longMode()) GTEST_SKIP() << "a long run (minutes): set PELRIN_LONG=1 to run it";
    put("d/inside.txt", "inside");
    tmp.write("outside/inside.txt", "SECRET");
    link(outside, "l");
    const auto before = tree(outside);
    std::atomic<long> swaps{0};
    // RENAME_EXCHANGE swaps both names in one step, so "d" never goes missing: at any moment it is
    // either the real folder or the link. The paths are captured by value for the thread's own
    // use.
    std::jthread swapper([&, d = at("d"), l = at("l")](std::stop_token stop) {
        while (!stop.stop_requested())
            if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    const int iterations = 10000;
    long opened = 0;
    for (int i = 0; i < iterations; ++i) {
        // A fresh number per turn keeps names from colliding. The results of the changes below are
        // ignored because they may rightly fail while "d" is the link; the final comparison of the
        // outside tree decides.
        const std::string n = std::to_string(i);
        // A failed open is fine, but a successful one must have reached the real folder. "inside"
        // and "SECRET" are both 6 bytes long, so the length alone would not tell them apart.
        if (auto f = fs.Open("Photos", "d/inside.txt")) {
            char buf[16] = {};
            ASSERT_EQ(::read(f->File.get(), buf, sizeof buf - 1), 6);
            ASSERT_STREQ(buf, "inside");
            ++opened;
        }
        (void)fs.Save("Photos", "d", "up" + n, files::stringReader("x"));
        (void)fs.Mkdir("Photos", "d", "m" + n);
        (void)fs.Rename("Photos", "d/m" + n, "r" + n);
        (void)fs.Delete("Photos", "d/up" + n);
        (void)fs.Delete("Photos", "d/r" + n);
        if (auto list = fs.List("Photos", "d")) {
            for (const auto& e : *list) ASSERT_NE(e.Name, "secret.txt");
        }
    }
    swapper.request_stop();
    // The swapping has to be over before the tree is compared and the final count is read.
    swapper.join();
    EXPECT_EQ(tree(outside), before);
    std::printf("[ race     ] %d iterations, %ld swaps, %ld opens inside\n", iterations, swaps.load(), opened);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, LongRace, ::testing::Values(files::Resolution::Auto, files::Resolution::Walk),
                         files::resolverName);

}  // namespace
}  // namespace pelrin::test::robust
