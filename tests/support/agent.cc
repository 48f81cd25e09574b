/*
 * Runs a whole API server inside the test process. The constructor opens the stores under one
 * temporary folder, gives the server raw pointers to them, and starts a plain listener and, when
 * asked, a TLS listener on the same handler. Both listen on loopback with port 0, so the kernel
 * picks free ports and port() and httpsPort() tell which. The server asks for the time through a
 * callback that shares a mutex with advance(), so a test can move the clock while requests run.
 */
#include "support/agent.h"

#include "app/https.h"

#include <stdexcept>

#include "apps/runtime.h"
#include "backup/runner.h"
#include "boards/board.h"
#include "install/writer.h"
#include "release/sim_release.h"

namespace pelrin::test {

// Order matters here: an object is opened before its pointer goes into server, and the handler is
// made once the stores, UI and clock are in place. A constructor can't return an error, so a
// failed open or listen throws and the test stops with that message.
TestAgent::TestAgent(AgentOptions opts) {
    auto s = users::Store::Open(dir.path() + "/state/users.json");
    if (!s) throw std::runtime_error(s.error().message());
    store = std::move(*s);
    auto h = users::History::Open(dir.path() + "/state/signins.json");
    if (!h) throw std::runtime_error(h.error().message());
    history = std::move(*h);
    // Used when opts.ui is null; a test that passes its own tree never serves these four files.
    defaultUI_.add("index.html", "<!doctype html><title>console</title>");
    defaultUI_.add("favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    defaultUI_.add("assets/index-YgVz6zVj.js", "console.log('hi')");
    defaultUI_.add("assets/index-Bx1.css", "body{}");
    now_ = base::Time::now();

    server.Probe = &probe;
    server.Users = store.get();
    server.History = history.get();
    server.DataPath = dir.path() + "/data";
    server.Files.Root = server.DataPath;
    server.UploadsState = dir.path() + "/state/uploads.json";
    auto sim = std::make_shared<apps::Sim>();
    sim->InstallDelay = sim->UpdateDelay = std::chrono::milliseconds(0);
    // The simulated runtime is the default; platform "wdos5" swaps in one that refuses with the
    // given reason.
    std::shared_ptr<apps::Runtime> rt = sim;
    if (opts.platform == "wdos5")
        rt = std::make_shared<apps::Unavailable>(
            "Apps need the full Pelrin system. On top of My Cloud OS they can't run yet.");
    // The callback returns the same figure that FakeProbe gives as total memory.
    auto am = apps::NewManager(rt, dir.path() + "/state/apps.json", dir.path() + "/state/appdata", server.DataPath,
                               [] { return int64_t(1'033'781'248); });
    if (!am) throw std::runtime_error(am.error().message());
    appsManager = std::move(*am);
    server.Apps = appsManager.get();
    auto runner = std::make_shared<backup::Sim>();
    runner->Delay = std::chrono::milliseconds(1500);
    auto bm = backup::Manager::Open(runner, dir.path() + "/state/backups.json", server.DataPath, server.DataPath);
    if (!bm) throw std::runtime_error(bm.error().message());
    backups = std::move(*bm);
    server.Backup = backups.get();
    if (opts.installer) {
        // The installer works on this simulated box, while server.Probe stays the FakeProbe.
        simProbe = std::make_unique<hw::Sim>("");
        simProbe->ReadDelay = std::chrono::milliseconds(30);  // a backup takes about half a second
        const std::string release = dir.path() + "/state/release";
        if (auto r = release::makeSimRelease(release); !r) throw std::runtime_error(r.error().message());
        // The writer keeps working through a raw pointer to simProbe. In the class simProbe is
        // declared before installer, so it is destroyed after it.
        auto writer = std::make_shared<install::SimWriter>(simProbe.get(), server.DataPath);
        writer->RehearseDelay = writer->ApplyDelay = writer->VerifyDelay = std::chrono::milliseconds(20);
        writer->ApplyJitter = std::chrono::milliseconds(0);
        installer = install::NewManager({.Probe = simProbe.get(),
                                         .Boards = boards::SimBoards(),
                                         .Sim = true,
                                         .DataPath = server.DataPath,
                                         .ReleaseDir = release},
                                        writer, dir.path() + "/state/backups");
        server.Install = installer.get();
    }
    server.Version = "0.1.0-dev";
    server.Sim = opts.sim;
    server.Platform = opts.platform;
    server.UI = opts.ui ? opts.ui : &defaultUI_;
    server.Now = [this] {
        std::lock_guard lock(clockMu_);
        return now_;
    };
    const http::Handler handler = server.Handler();
    http_ = std::make_unique<http::Server>(handler, api::Server::HttpOptions(opts.http));
    if (auto r = http_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message());
    http_->start();
    if (opts.https) {
        identity_ = tls::Identity::Open(dir.path() + "/state").value();
        const tls::Names names{.hostname = "pelrin-test", .addresses = {"127.0.0.1"}};
        if (auto r = identity_->Ensure(names); !r) throw std::runtime_error(r.error().message());
        // These options start from the app's own HTTPS settings. Three fields of opts.http are
        // copied over them; the others don't reach the TLS listener.
        http::ServerOptions o = app::HttpsOptions(*identity_);
        o.headerTimeout = opts.http.headerTimeout;
        o.stallTimeout = opts.http.stallTimeout;
        o.kernelTls = opts.http.kernelTls;
        https_ = std::make_unique<http::Server>(handler, std::move(o));
        if (auto r = https_->listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().message());
        server.Tls = identity_.get();
        server.TlsPort = https_->port();
        // Captured by value, since the local names ends with the constructor.
        server.TlsNames = [names] { return names; };
        https_->start();
    }
}

// Stops the listeners while the server and the stores behind the handler still exist. https_ is
// null unless opts.https was set.
TestAgent::~TestAgent() {
    if (https_) https_->stop();
    http_->stop();
}

// The clock stands still between calls: it starts at the real time of construction and moves by
// exactly d.
void TestAgent::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu_);
    now_ = now_ + d;
}

ApiClient TestAgent::signedInAdmin(const std::string& username, const std::string& password) {
    ApiClient c = client();
    base::Json body;
    body["username"] = username;
    body["password"] = password;
    Reply r = c.postJSON("/api/setup", body);
    // Setup may be refused, for example because an admin already exists; then the same name and
    // password are tried as a login. The session cookies stay in c, so the returned client is
    // signed in.
    if (r.status != 200) {
        r = c.postJSON("/api/login", body);
        if (r.status != 200) throw std::runtime_error("sign-in failed: " + r.body);
    }
    return c;
}

}  // namespace pelrin::test
