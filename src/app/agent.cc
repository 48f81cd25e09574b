#include "app/agent.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "api/server.h"
#include "app/flags.h"
#include "app/https.h"
#include "app/seed.h"
#include "app/shares.h"
#include "app/trash_purge.h"
#include "apps/runtime.h"
#include "backup/manager.h"
#include "backup/runner.h"
#include "boards/board.h"
#include "files/fs.h"
#include "install/manager.h"
#include "install/writer.h"
#include "release/sim_release.h"
#include "base/log.h"
#include "base/state_file.h"
#include "http/server.h"
#include "hw/linux.h"
#include "hw/sim.h"
#include "monitor/monitor.h"
#include "monitor/sensors.h"
#include "monitor/ups.h"
#include "users/history.h"
#include "users/store.h"
#include "webui/embedded.h"

namespace pelrin::app {
namespace {

int fatal(const std::string& message) {
    base::logLine(message);
    return 1;
}

// Every client connection is a descriptor, and the usual soft limit of
// 1,024 is reached by a few hundred clients: take what the hard limit
// allows. The HTTP server caps its connections below whatever is in force.
void raiseFileLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    rlim_t was = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0)
        base::logf("cannot raise the open-file limit from {}: {}", was, base::errnoText(errno));
}

// Large blocks (request bodies, the vectors of a parsed body, a big
// listing's reply) come from mmap and go back to the system when freed. By
// default glibc raises both thresholds after the first such block is freed,
// and from then on a megabyte body stays in a thread's heap for good: on a
// box of 1 GB the thresholds stay fixed.
void tuneAllocator() {
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

}  // namespace

int runAgent(const std::vector<std::string>& args) {
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    tuneAllocator();
    Flags flags;
    std::string complaint;
    switch (parseFlags(args, flags, complaint)) {
        case ParseOutcome::Help:
            std::fputs(usage().c_str(), stderr);
            return 0;
        case ParseOutcome::Error:
            std::fprintf(stderr, "%s\n%s", complaint.c_str(), usage().c_str());
            return 2;
        case ParseOutcome::Ok:
            break;
    }
    auto config = settle(flags);
    if (!config) return fatal(config.error().message());
    const Config& c = *config;

    if (auto r = base::makeDirs(c.data, 0755); !r) return fatal(r.error().message());
    if (auto r = base::makeDirs(c.state, 0755); !r) return fatal(r.error().message());

    std::unique_ptr<hw::Probe> probe;
    if (c.sim) probe = std::make_unique<hw::Sim>(c.scenario);
    else probe = std::make_unique<hw::Linux>();

    auto store = users::Store::Open(base::joinPath(c.state, "users.json"));
    if (!store) return fatal(store.error().message());
    auto history = users::History::Open(base::joinPath(c.state, "signins.json"));
    if (!history) return fatal(history.error().message());

    if (!c.platform.empty()) {
        if (auto r = syncShares(**store, c.data); !r) return fatal("shares: " + r.error().message());
    }
    if (c.sim) {
        if (auto r = seedSimHousehold(**store, c.data, PELRIN_DEMO_PASSWORD); !r)
            return fatal("seed: " + r.error().message());
    }

    // Before anything is served: no upload can be under way yet.
    {
        const files::FS shareFiles{c.data};
        for (const auto& share : (*store)->Shares()) {
            if (int64_t n = shareFiles.SweepUploads(share.Name))
                base::logf("removed {} unfinished uploads from {}", n, share.Name);
        }
    }

    // The installer's first pre-flight run must find the demo release.
    if (c.sim) {
        struct stat st{};
        if (::stat(base::joinPath(c.release, "manifest.json").c_str(), &st) != 0) {
            if (auto r = release::makeSimRelease(c.release); !r) return fatal("seed: " + r.error().message());
        }
    }
    checks::Env env{.Probe = probe.get(),
                    .Boards = c.sim ? boards::SimBoards() : boards::HardwareBoards(),
                    .Sim = c.sim,
                    .DataPath = c.data,
                    .ReleaseDir = c.release};
    std::shared_ptr<install::Writer> writer;
    if (c.sim) writer = std::make_shared<install::SimWriter>(probe.get(), c.data);
    else writer = std::make_shared<install::HardwareWriter>(probe.get(), c.data);
    auto installer = install::NewManager(env, writer, base::joinPath(c.state, "backups"));

    // The runtime of a platform mode replaces docker: the stock system has none to offer.
    std::shared_ptr<apps::Runtime> runtime;
    if (c.sim) runtime = std::make_shared<apps::Sim>();
    else if (c.platform == "wdos5")
        runtime = std::make_shared<apps::Unavailable>(
            "Apps need the full Pelrin system. On top of My Cloud OS they can't run yet.");
    else if (c.platform == "kexec")
        runtime = std::make_shared<apps::Unavailable>("Apps are not available on Pelrin's own system yet.");
    else runtime = std::make_shared<apps::Docker>();
    hw::Probe* probeRef = probe.get();
    auto appsManager = apps::NewManager(runtime, base::joinPath(c.state, "apps.json"), base::joinPath(c.state, "appdata"),
                                        c.data, [probeRef] { return probeRef->MemUsed().second; });
    if (!appsManager) return fatal(appsManager.error().message());

    std::shared_ptr<backup::Runner> runner;
    if (c.sim) runner = std::make_shared<backup::Sim>();
    else {
        auto exec = std::make_shared<backup::Exec>();
        if (c.platform == "wdos5") exec->USBRoot = "/mnt/USB";
        runner = std::move(exec);
    }
    auto backups = backup::Manager::Open(runner, base::joinPath(c.state, "backups.json"), c.data, c.data);
    if (!backups) return fatal(backups.error().message());
    if (c.platform == "wdos5") (*backups)->USBRoot = "/mnt/USB";

    if (c.sim) {
        const base::Time now = base::Time::now();
        if (auto r = (*appsManager)->Seed(demoApps(now)); !r) return fatal("seed: " + r.error().message());
        auto demo = demoBackups(now);
        if (auto r = (*backups)->Seed(std::move(demo.jobs), std::move(demo.runs)); !r)
            return fatal("seed: " + r.error().message());
    }

    // The scheduler checks for due jobs once a minute for the life of the process.
    std::jthread scheduler([m = backups->get()](std::stop_token stop) { m->Loop(stop); });

    // The monitor watches the box in the background; its first tick raises
    // whatever the simulator's scenario breaks.
    monitor::Sources watch{.Probe = probeRef, .DataPath = c.data, .Backup = backups->get(),
                           .Apps = appsManager->get(), .Install = installer.get()};
    if (c.sim) {
        watch.Disks = std::make_unique<monitor::ProbeDisks>(probeRef);
    } else {
        watch.Disks = std::make_unique<monitor::SmartStandbyDisks>();
        watch.Temps = [] { return monitor::boardTemperatures(); };
        watch.UPSStatus = monitor::UPSWatch(probeRef, base::systemClock());
    }
    if (const auto* board = boards::MatchModel(env.Boards, probeRef->Model().Value))
        watch.Limits = {.BoardC = board->BoardTempLimitC, .DiskC = board->DiskTempLimitC};
    monitor::Monitor watcher(std::move(watch), c.state);
    if (auto r = watcher.Load(); !r) return fatal(r.error().message());
    watcher.StartDelivery();
    std::jthread sampler([&watcher](std::stop_token stop) { watcher.Loop(stop); });

    api::Server server;
    server.Monitor = &watcher;
    server.Apps = appsManager->get();
    server.Backup = backups->get();
    server.Install = installer.get();
    server.Probe = probe.get();
    server.Users = store->get();
    server.History = history->get();
    server.Files = files::FS{.Root = c.data, .InheritOwner = !c.platform.empty()};
    // Items deleted more than 30 days ago leave the trash, checked hourly.
    std::jthread trashKeeper([fs = server.Files, st = store->get()](std::stop_token stop) { TrashLoop(fs, *st, stop); });
    server.DataPath = c.data;
    server.UploadsState = base::joinPath(c.state, "uploads.json");
    server.Version = PELRIN_VERSION;
    server.Sim = c.sim;
    server.Platform = c.platform;
    server.UI = &webui::files();

    base::logf("Pelrin OS {}, {}, listening on {}", server.Version, c.description, c.listen);
    // The demo password is a build setting and never written to the log.
    if (c.sim) base::logLine("demo sign-in: admin (with the simulator's demo password)");

    const http::Handler handler = server.Handler();
    http::Server http(handler, api::Server::HttpOptions());
    if (auto r = http.listen(c.listen); !r) return fatal(r.error().message());
    std::unique_ptr<Https> https;
    if (!c.tlsListen.empty()) {
        auto started = StartHttps(server, handler, c.state, c.tlsListen, c.sim);
        if (!started) return fatal(started.error().message());
        https = std::move(*started);
        base::logf("HTTPS on {}, certificate {}", c.tlsListen, https->identity->Get().info.fingerprint);
    }
    auto r = http.serve();
    if (!r) return fatal(r.error().message());
    return fatal("http: server closed");
}

}  // namespace pelrin::app
