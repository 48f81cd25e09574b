// The sampler's CPU time for a day of sampling (8,640 ticks, 1,440 minute
// evaluations, 48 SMART reads, 144 history saves) on a fake clock, over the simulated box or
// the Linux probe reading a fixture box. With --fill-day DIR it writes a
// full day of history into DIR/history.json instead (the memory benchmark
// starts an agent over it).

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/state_file.h"
#include "hw/linux.h"
#include "hw/sim.h"
#include "monitor/monitor.h"
#include "monitor/sensors.h"
#include "monitor/ups.h"

using namespace pelrin;

namespace {

double cpuSeconds() {
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
}

void fixtureBox(const std::string& root) {
    auto put = [&](const std::string& rel, const std::string& text) {
        (void)base::makeDirs(base::dirName(root + "/" + rel), 0755);
        (void)base::writeFile(root + "/" + rel, text, 0644);
    };
    put("proc/stat", "cpu  74608 2520 24433 1117073 6176 4054 0 0 0 0\ncpu0 37304 1260 12216 558536 3088 2027 0 0 0 0\n");
    put("proc/meminfo", "MemTotal:        1009552 kB\nMemFree:          312000 kB\nMemAvailable:     598000 kB\n"
                        "Buffers:           20000 kB\nCached:           250000 kB\n");
    put("proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo:  123456     100    0    0    0     0          0         0   123456     100    0    0    0     0       0          0\n"
        "  eth0: 98765432  654321    0    0    0     0          0         0 12345678  123456    0    0    0     0       0          0\n");
    put("proc/mdstat", "Personalities : [raid1]\nmd1 : active raid1 sda2[0] sdb2[1]\n      3902886912 blocks super 1.0 [2/2] [UU]\n\n"
                       "md0 : active raid1 sdb1[1] sda1[0]\n      2097088 blocks [2/2] [UU]\n\nunused devices: <none>\n");
    put("proc/uptime", "262800.51 500000.00\n");
    put("sys/class/hwmon/hwmon0/name", "armada_thermal\n");
    put("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
    put("sys/class/hwmon/hwmon1/name", "drivetemp\n");
    put("sys/class/hwmon/hwmon1/temp1_input", "36000\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "--sim";
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    base::Time now = base::Time::now() - std::chrono::hours(25);
    auto clock = [&now] { return now; };
    auto noPost = [](const monitor::Post&) -> base::Status { return {}; };

    std::unique_ptr<hw::Probe> probe;
    monitor::Sources src{.DataPath = dir};
    if (mode == "--fixture") {
        fixtureBox(dir);
        probe = std::make_unique<hw::Linux>(dir, clock);
        src.Disks = std::make_unique<monitor::SmartStandbyDisks>(dir);
        src.Temps = [dir] { return monitor::boardTemperatures(dir); };
        src.UPSStatus = monitor::UPSWatch(probe.get(), clock);
    } else {
        probe = std::make_unique<hw::Sim>("degraded-raid");
        src.Disks = std::make_unique<monitor::ProbeDisks>(probe.get());
    }
    src.Probe = probe.get();
    const std::string state = dir + "/bench-state";
    (void)base::makeDirs(state, 0700);
    monitor::Monitor m(std::move(src), state, clock, noPost);

    if (mode == "--fill-day") {
        for (int i = 0; i < 25 * 360; ++i, now = now + monitor::kTickEvery) m.Tick();
        if (!m.SaveHistory()) return 1;
        std::rename((state + "/history.json").c_str(), (dir + "/history.json").c_str());
        return 0;
    }
    m.Tick();  // the first tick reads everything once; count the day after it
    now = now + monitor::kTickEvery;
    const double before = cpuSeconds();
    for (int i = 0; i < 24 * 360; ++i, now = now + monitor::kTickEvery) m.Tick();
    // CPU seconds of the day, and the bytes the history holds at its end.
    std::printf("%.6f %zu\n", cpuSeconds() - before, m.HistoryColumns("24h").size());
    return 0;
}
