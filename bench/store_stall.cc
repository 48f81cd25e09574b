// How long readers of the users, backup and apps stores wait while changes
// are saved to a slow disk: each flush is made to take 100 ms (an SD card
// under load), one thread changes the store over and over, two threads read
// it (a session check, a job listing, the memory budget) and time each read.
// Prints the slowest and the 99th-percentile read; never fails on speed.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "apps/manager.h"
#include "backup/manager.h"
#include "backup/runner.h"
#include "base/disk.h"
#include "users/store.h"

namespace fs = std::filesystem;
using namespace pelrin;
using Steady = std::chrono::steady_clock;

namespace {

// Sets up the users, backup and apps stores in a temporary folder at normal disk speed, then
// installs a disk whose flushes sleep and measures each store in turn. The main thread makes the
// changes while two reader threads time their calls, so a read that has to wait for a save shows
// up as a long one. The slow disk is taken out again before the folder is removed.
constexpr auto kFlush = std::chrono::milliseconds(100);
constexpr int kChanges = 12;

// Sleeps first and then still calls the real flush, so the delay comes on top of the true cost. A
// save that flushes both its file and its folder takes at least 200 ms.
struct SlowDisk : base::Disk {
    int Sync(int fd) override {
        std::this_thread::sleep_for(kFlush);
        return base::Disk::Sync(fd);
    }
    int SyncDir(int fd) override {
        std::this_thread::sleep_for(kFlush);
        return base::Disk::SyncDir(fd);
    }
};

// Runs change kChanges times while two readers call read; prints their waits.
void measure(const char* what, const std::function<void(int)>& change, const std::function<void()>& read) {
    // Atomic because the main thread sets it while both readers poll it.
    std::atomic<bool> done{false};
    // Each reader appends to its own vector, so no lock distorts the timings. The main thread
    // touches them only after the joins.
    std::vector<double> waits[2];
    std::thread readers[2];
    for (int r = 0; r < 2; ++r) {
        // The reader number is captured by value because the loop variable moves on. The other
        // captures are references, which stay valid since both threads are joined before measure
        // returns.
        readers[r] = std::thread([&, r] {
            while (!done) {
                const auto t0 = Steady::now();
                read();
                waits[r].push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
                // The pause lies outside the timed span, so it lowers the number of reads but does
                // not lengthen a wait.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    const auto t0 = Steady::now();
    for (int i = 0; i < kChanges; ++i) change(i);
    const double changes = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    done = true;
    for (auto& t : readers) t.join();
    std::vector<double> all(waits[0]);
    all.insert(all.end(), waits[1].begin(), waits[1].end());
    std::sort(all.begin(), all.end());
    // Of 500 sorted waits this takes index 495. With 100 reads or fewer the index is that of the
    // last element, so p99 equals the slowest.
    const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    std::printf("%-34s %6zu reads  slowest %8.1f ms  p99 %8.1f ms  (%d saves took %.0f ms)\n", what, all.size(),
                all.empty() ? 0 : all.back(), p99, kChanges, changes);
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("pelrin-bench-stall-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("store reads while saving, each flush %lld ms\n", static_cast<long long>(kFlush.count()));

    auto store = users::Store::Open((dir / "users.json").string());
    if (!store) return 1;
    users::NewUser n;
    n.Username = "owner";
    n.Password = "correct horse";
    n.Role = "admin";
    auto created = (*store)->Create(n);
    if (!created.ok()) return 1;
    const std::string id = created.value->ID;

    auto backups = backup::Manager::Open(std::make_shared<backup::Sim>(), (dir / "backups.json").string(),
                                         (dir / "shares").string(), (dir / "data").string());
    if (!backups) return 1;
    fs::create_directories(dir / "shares" / "Photos");
    backup::Job job;
    job.Name = "nightly";
    job.Kind = "usb";
    job.Shares = {"Photos"};
    job.Schedule = "manual";
    (*backups)->USBRoot = (dir / "usb").string();
    job.Target = (dir / "usb" / "disk" / "backups").string();
    auto madeJob = (*backups)->Create(job, [](const std::string&) { return true; });
    // A refused job does not end the benchmark. It is reported here, and the backup measurement
    // further down is skipped.
    if (!madeJob) std::printf("backup job: %s\n", madeJob.error().message().c_str());

    auto rt = std::make_shared<apps::Sim>();
    rt->InstallDelay = rt->UpdateDelay = base::Duration(0);
    auto appsMgr = apps::NewManager(rt, (dir / "apps.json").string(), (dir / "appdata").string(),
                                    (dir / "shares").string(), [] { return int64_t(1) << 32; });
    if (!appsMgr) return 1;
    const std::string appID = "navidrome";
    (void)(*appsMgr)->Install(appID);

    SlowDisk slow;
    // The disk is installed as a pointer to a local object, so it has to be reset before main
    // returns.
    base::setDisk(&slow);
    // The name differs in every round, from "Owner 0" to "Owner 11", so no edit repeats the value
    // already stored.
    measure("users: session check vs user edit", [&](int i) {
        users::Patch p;
        p.FullName = "Owner " + std::to_string(i);
        (void)(*store)->Update(id, p);
    }, [&] { (void)(*store)->Get(id); });
    if (madeJob) {
        // Even rounds enable the job and odd rounds disable it, so each call asks for the opposite
        // of the one before.
        measure("backups: job list vs enable/disable", [&](int i) {
            (void)(*backups)->SetEnabled(madeJob->ID, i % 2 == 0);
        }, [&] { (void)(*backups)->List(); });
    }
    measure("apps: budget vs start/stop", [&](int i) { (void)(*appsMgr)->SetRunning(appID, i % 2 == 0); },
            [&] { (void)(*appsMgr)->Budget(); });
    base::setDisk(nullptr);
    fs::remove_all(dir);
    return 0;
}
