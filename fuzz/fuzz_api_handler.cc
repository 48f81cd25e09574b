// The whole request path: security headers, the X-Pelrin rule, the router,
// the access wrappers and every endpoint, called directly with a Request
// built from the input (no sockets). The input is a request in HTTP's own
// shape ("METHOD target", header lines, a blank line, the body) after one
// byte of switches: which session cookie to send, whether to add the
// X-Pelrin header, the platform mode and how the body is chunked.

#include <fuzzer/FuzzedDataProvider.h>

#include "api/server.h"
#include "apps/manager.h"
#include "apps/runtime.h"
#include "backup/manager.h"
#include "backup/runner.h"
#include "base/file_tree.h"
#include "base/text.h"
#include "fuzz_util.h"
#include "support/fake_probe.h"
#include "users/store.h"

using namespace pelrin;

namespace {

// Keeps one complete agent, with simulated app and backup runners, alive across all inputs and
// sends each input through its handler as a request. The constructor builds the stores, wires them
// into the server, takes the handler and only then signs in two users through it. Each run parses
// the input into a request, calls the handler and checks the status, the security headers and any
// JSON body. Since state carries over from one input to the next, a run ends by waiting for
// backups and renewing lost sessions.
struct Agent {
    // Members are destroyed in reverse order, so the scratch folder outlives the stores that keep
    // their files in it, and the server goes before the objects it points to.
    fuzz::Scratch dir;
    test::FakeProbe probe;
    std::unique_ptr<users::Store> store;
    std::unique_ptr<apps::Manager> apps;
    std::unique_ptr<backup::Manager> backups;
    base::FileTree ui;
    api::Server server;
    http::Handler handler;
    std::string adminCookie, memberCookie;

    Agent() {
        auto s = users::Store::Open(dir.path() + "/state/users.json");
        if (!s) fuzz::die("store", s.error().message());
        store = std::move(*s);
        auto rt = std::make_shared<apps::Sim>();
        rt->InstallDelay = rt->UpdateDelay = std::chrono::milliseconds(0);
        const std::string data = dir.path() + "/data";
        auto am = apps::NewManager(rt, dir.path() + "/state/apps.json", dir.path() + "/state/appdata", data,
                                   [] { return int64_t(1'033'781'248); });
        if (!am) fuzz::die("apps", am.error().message());
        apps = std::move(*am);
        auto runner = std::make_shared<backup::Sim>();
        runner->Delay = std::chrono::milliseconds(0);
        auto bm = backup::Manager::Open(runner, dir.path() + "/state/backups.json", data, data);
        if (!bm) fuzz::die("backups", bm.error().message());
        backups = std::move(*bm);
        backups->USBRoot = dir.path() + "/media";
        dir.write("media/usb1/.keep", "");

        ui.add("index.html", "<!doctype html><title>console</title>");
        ui.add("assets/index-1.js", "console.log(1)");
        // The server gets plain pointers here, while Agent keeps the ownership.
        server.Probe = &probe;
        server.Users = store.get();
        server.DataPath = data;
        server.Files.Root = data;
        server.Apps = apps.get();
        server.Backup = backups.get();
        server.Version = "0.1.0-dev";
        server.UI = &ui;
        server.ProcDir = dir.path() + "/proc";
        // The hook does nothing and reports success, and the delay below is zero.
        server.PowerHook = [](const std::string&) { return std::optional<base::Error>(); };
        server.PowerDelay = std::chrono::milliseconds(0);
        handler = server.Handler();

        users::NewUser owner{.Username = "owner", .Role = "admin", .Password = "correct horse"};
        // This member may read Photos and write Music but has no entry for Secret, so each level
        // of access has a share to be tried on.
        users::NewUser kim{.Username = "kim", .Role = "member", .Password = "kim-password",
                           .Access = {{"Photos", "ro"}, {"Music", "rw"}}};
        if (!store->Create(owner).ok() || !store->Create(kim).ok()) fuzz::die("users");
        for (const char* share : {"Photos", "Music", "Secret"})
            if (!store->CreateShare(users::Share{.Name = share}).ok()) fuzz::die("share");
        dir.write("data/Photos/2024/beach.jpg", "JPEGDATA");
        dir.write("data/Photos/notes.txt", std::string(5000, 'n'));
        dir.write("data/Music/a.mp3", "ID3");
        dir.write("data/Secret/s.txt", "secret");
        dir.write("proc/1/comm", "smbd\n");
        // Signing in goes through the handler, so it has to follow both the wiring and the
        // creation of the users.
        adminCookie = signIn("owner", "correct horse");
        memberCookie = signIn("kim", "kim-password");
    }

    // Logs in with an ordinary request to the handler and returns the cookie in the form a client
    // sends back. The JSON is joined without escaping, so a name or password must not contain
    // quotes or backslashes.
    std::string signIn(const std::string& user, const std::string& password) {
        std::string body = R"({"username":")" + user + R"(","password":")" + password + R"("})";
        fuzz::ChunkedBody reader(body, {});
        http::Request req;
        req.method = "POST";
        req.target = req.rawPath = req.path = "/api/login";
        req.headers.add("X-Pelrin", "1");
        // Fuzzed requests use addresses in 192.0.2.x, so these sign-ins never share an address
        // with them.
        req.remoteAddr = "127.0.0.1:1";
        req.body = &reader;
        http::ResponseWriter w;
        handler(w, req);
        for (auto v : w.header().values("Set-Cookie")) {
            std::string_view c = v;
            // Only the name and value are kept: "a=b; Path=/" becomes "a=b". Without a semicolon
            // the whole value is returned.
            return std::string(c.substr(0, c.find(';')));
        }
        fuzz::die("sign-in", w.body());
    }

    // A signed-out session (the input may have been a sign-out) is renewed.
    void keepSignedIn() {
        // Asks the server directly whether the cookie still belongs to a session, without sending
        // a request through the handler.
        auto valid = [&](const std::string& cookie) {
            http::Request r;
            r.headers.add("Cookie", cookie);
            return server.current(r).has_value();
        };
        if (!valid(adminCookie)) adminCookie = signIn("owner", "correct horse");
        if (!valid(memberCookie)) memberCookie = signIn("kim", "kim-password");
    }
};

// Any status not listed, such as 405, counts as a finding. A new endpoint that answers with
// another code needs it added here.
bool allowedStatus(int s) {
    switch (s) {
        case 200: case 201: case 202: case 206: case 304: case 400: case 401: case 403: case 404:
        case 409: case 412: case 416: case 429: case 500: case 503:
        // The resumable upload protocol's own: a piece taken, another body type.
        case 204: case 415:
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and reused afterwards, so a result can depend on what earlier
    // inputs changed.
    static Agent a;
    if (size < 2) return 0;
    const uint8_t flags = data[0], flags2 = data[1];
    std::string_view text = fuzz::asText(data + 2, size - 2);

    http::Request req;
    // Without a newline the position is npos, so the whole text becomes the request line and
    // nothing is left for headers or body.
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto sp = line.find(' ');
    req.method = std::string(line.substr(0, sp));
    // A line without a space is taken as a method alone, and the target falls back to "/".
    req.target = sp == std::string_view::npos ? "/" : std::string(base::trimSpace(line.substr(sp + 1)));
    // "/a?b=1" gives the raw path "/a" and the raw query "b=1". The cut comes before unescaping,
    // so an encoded question mark stays part of the path.
    size_t q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    auto decoded = http::unescape(req.rawPath, false);
    if (!decoded) return 0;  // the server answers these itself
    req.path = std::move(*decoded);
    // Takes header lines until a blank one, and what then remains in text is the body. If no blank
    // line comes, the body is empty.
    while (!text.empty()) {
        nl = text.find('\n');
        std::string_view h = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Lines may end in CRLF or in a bare LF.
        if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
        if (h.empty()) break;
        auto colon = h.find(':');
        // A line without a colon or with an empty name is dropped, and parsing goes on with the
        // next.
        if (colon == std::string_view::npos || colon == 0) continue;
        req.headers.add(std::string(h.substr(0, colon)), std::string(base::trimSpace(h.substr(colon + 1))));
    }
    // The values 0 and 3 add no session. A Cookie header from the input itself stays in the
    // request in each case.
    switch (flags & 3) {
        case 1: req.headers.add("Cookie", a.adminCookie); break;
        case 2: req.headers.add("Cookie", a.memberCookie); break;
        default: break;
    }
    if (flags & 4) req.headers.add("X-Pelrin", "1");
    static const char* const kPlatforms[] = {"", "", "wdos5", "kexec"};
    // Bits 3 and 4 choose the platform: flags of 16 give index 2, "wdos5". Two of the four entries
    // are empty, so half of the values leave it unset.
    a.server.Platform = kPlatforms[(flags >> 3) & 3];
    // This and the read-only switch are assigned for every input, so neither carries over from the
    // last one.
    a.server.Sim = flags & 32;
    a.probe.readOnly = flags & 64;
    req.remoteAddr = "192.0.2." + std::to_string(flags2) + ":4000";
    // The length is that of the actual body, whatever a Content-Length header in the input says.
    req.contentLength = text.size();

    // The low five bits set the piece size: 0 gives single bytes, 3 gives 1,537 and 31 gives
    // 15,873.
    fuzz::ChunkedBody body(text, {size_t(1) + (flags2 & 0x1f) * 512});
    req.body = &body;
    http::ResponseWriter w;
    a.handler(w, req);

    // A streamed body (a zip download) is produced as the connection would.
    if (w.producer()) (void)w.producer()([](std::string_view) { return true; });
    FUZZ_CHECK(allowedStatus(w.status()), std::to_string(w.status()) + " for " + req.method + " " + req.target);
    FUZZ_CHECK(w.header().get("X-Content-Type-Options") == "nosniff", "security header missing");
    FUZZ_CHECK(w.header().get("X-Frame-Options") == "DENY", "security header missing");
    FUZZ_CHECK(w.header().get("Referrer-Policy") == "same-origin", "security header missing");
    if (w.header().get("Content-Type") == "application/json") {
        FUZZ_CHECK(!w.body().empty() && w.body().back() == '\n', w.body());
        FUZZ_CHECK(base::Json::accept(w.body()), w.body());
        // Every JSON error answer must be an object with a string under "error".
        if (w.status() >= 400) {
            auto j = base::Json::parse(w.body());
            FUZZ_CHECK(j.is_object() && j.contains("error") && j["error"].is_string(), w.body());
        }
    }
    // Backup work begun by this input should be over before the next one starts on the same
    // stores.
    a.backups->Wait();
    a.keepSignedIn();
    return 0;
}
