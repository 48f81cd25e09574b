// Live metrics of the Linux probe: sensors, CPU and network samples,
// memory, uptime and host name.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hw/linux.h"
#include "tree.h"

namespace pelrin::hw {
namespace {

using testing::Tree;

TEST(Temperatures, KeysFromHwmonNames) {
    Tree t;
    t.write("sys/class/hwmon/hwmon0/name", "armada_thermal\n");
    t.write("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
    t.write("sys/class/hwmon/hwmon0/temp1_label", "cpu\n");
    t.write("sys/class/hwmon/hwmon1/temp1_input", "41500\n");  // no name file
    t.write("sys/class/hwmon/hwmon1/temp3_input", "oops\n");
    t.write("sys/class/hwmon/hwmon2/name", "drivetemp\n");
    t.write("sys/class/hwmon/hwmon2/temp1_input", "36000\n");
    t.write("sys/class/hwmon/hwmon3/name", "drivetemp\n");
    t.write("sys/class/hwmon/hwmon3/temp1_input", "37000\n");  // same key: the later one stays
    t.mkdir("sys/class/hwmon/hwmon4/temp2_input");              // unreadable: skipped
    t.write("sys/class/hwmon/hwmon4/name", "gpio_fan\n");
    t.write("sys/class/hwmon/hwmon5/name", "lm75\n");
    t.write("sys/class/hwmon/hwmon5/temp1_input", "-5500\n");

    auto temps = Linux(t.root()).Temperatures();
    const std::map<std::string, double> want = {
        {"armada_thermal/temp1", 52.0}, {"/temp1", 41.5}, {"/temp3", 0.0},
        {"drivetemp/temp1", 37.0},      {"lm75/temp1", -5.5},
    };
    EXPECT_EQ(temps, want);
}

TEST(Temperatures, NoSensors) {
    Tree t;
    EXPECT_TRUE(Linux(t.root()).Temperatures().empty());
}

std::string procStat(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait) {
    return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) + " " +
           std::to_string(iowait) + " 0 10 0 0 0\n"
           "cpu0 1 0 1 1 0 0 0 0 0 0\n"
           "cpu1 1 0 1 1 0 0 0 0 0 0\n"
           "intr 1234567 0 0 0\n"
           "ctxt 9876543\n"
           "btime 1718000000\n"
           "processes 4321\n";
}

TEST(CPULoad, SamplesAgainstThePreviousCall) {
    Tree t;
    Linux probe(t.root());
    EXPECT_EQ(probe.CPULoad(), 0);  // unreadable

    // Since boot: 200 of 1000 ticks busy.
    t.write("proc/stat", procStat(90, 100, 700, 100));
    EXPECT_DOUBLE_EQ(probe.CPULoad(), 20.0);
    // No tick in between.
    EXPECT_EQ(probe.CPULoad(), 0);
    // 100 more busy, 300 more idle (200 idle + 100 I/O wait).
    t.write("proc/stat", procStat(140, 150, 900, 200));
    EXPECT_DOUBLE_EQ(probe.CPULoad(), 25.0);
    // An empty file reads as zero counters.
    t.write("proc/stat", "");
    Linux fresh(t.root());
    EXPECT_EQ(fresh.CPULoad(), 0);
}

std::string netDev(uint64_t ethRx, uint64_t ethTx, uint64_t loBytes) {
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n"
           "    lo: " + std::to_string(loBytes) + "    1000    0    0    0     0          0         0 " +
           std::to_string(loBytes) + "    1000    0    0    0     0       0          0\n"
           "  eth0: " + std::to_string(ethRx) + " 8123456    0   12    0     0          0      4567 " +
           std::to_string(ethTx) + " 3456789    0    0    0     0       0          0\n"
           "  sit0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n"
           "bond0: 1000 1 0 0 0 0 0 0 500 1 0 0 0 0 0 0\n"
           "short: 1 2 3\n"
           "no colon here\n";
}

TEST(NetRates, DeltasOverElapsedTime) {
    Tree t;
    base::Time now = base::Time::fromUnix(1718000000);
    Linux probe(t.root(), [&] { return now; });
    EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));  // unreadable

    t.write("proc/net/dev", netDev(9000000, 2000000, 123456789));
    EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));  // first sample

    now = now + std::chrono::milliseconds(2500);
    t.write("proc/net/dev", netDev(9000000 + 25000000, 2000000 + 5000, 999999999));
    auto [rx, tx] = probe.NetRates();
    EXPECT_DOUBLE_EQ(rx, 10000000.0);  // loopback left out
    EXPECT_DOUBLE_EQ(tx, 2000.0);

    // No time passed: nothing to divide by.
    EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));

    // A counter going backwards (an interface removed) counts as no traffic;
    // the other direction still reports its rate.
    now = now + std::chrono::seconds(1);
    t.write("proc/net/dev", netDev(1000, 2000000 + 5000 + 3000, 0));
    auto [rx2, tx2] = probe.NetRates();
    EXPECT_EQ(rx2, 0);
    EXPECT_EQ(tx2, 3000);
}

TEST(NetRates, ConcurrentCallersShareOneSample) {
    Tree t;
    t.write("proc/net/dev", netDev(5000, 5000, 0));
    t.write("proc/stat", procStat(1, 1, 1, 1));
    Linux probe(t.root());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                auto [rx, tx] = probe.NetRates();
                EXPECT_GE(rx, 0);  // counters never move here: never a wrapped delta
                EXPECT_LT(rx, 1);
                EXPECT_LT(tx, 1);
                double load = probe.CPULoad();
                EXPECT_GE(load, 0);
                EXPECT_LE(load, 100);
            }
        });
    }
    for (auto& th : threads) th.join();
}

TEST(MemUsed, TotalLessAvailable) {
    Tree t;
    t.write("proc/meminfo",
            "MemTotal:        1009552 kB\n"
            "MemFree:          484120 kB\n"
            "MemAvailable:     731460 kB\n"
            "Buffers:           20816 kB\n"
            "HugePages_Total:       0\n"
            "\n");
    EXPECT_EQ(Linux(t.root()).MemUsed(), (std::pair<int64_t, int64_t>{(1009552 - 731460) * 1024LL, 1009552 * 1024LL}));

    t.write("proc/meminfo", "MemTotal: 1000 kB\n");  // old kernels lack MemAvailable
    EXPECT_EQ(Linux(t.root()).MemUsed(), (std::pair<int64_t, int64_t>{1024000, 1024000}));

    Tree empty;
    EXPECT_EQ(Linux(empty.root()).MemUsed(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(Uptime, FromProcUptime) {
    Tree t;
    EXPECT_EQ(Linux(t.root()).Uptime().count(), 0);
    t.write("proc/uptime", "265034.50 512345.12\n");
    EXPECT_EQ(Linux(t.root()).Uptime(), std::chrono::milliseconds(265034500));
}

class FixedHostname : public Linux {
public:
    FixedHostname(std::string root, std::string name) : Linux(std::move(root)), name_(std::move(name)) {}

protected:
    std::string systemHostname() override { return name_; }

private:
    std::string name_;
};

TEST(Hostname, FallsBackToEtcHostname) {
    Tree t;
    t.write("etc/hostname", "MyCloudEX2Ultra\n");
    EXPECT_EQ(FixedHostname(t.root(), "(none)").Hostname(), "MyCloudEX2Ultra");
    EXPECT_EQ(FixedHostname(t.root(), "").Hostname(), "MyCloudEX2Ultra");
    EXPECT_EQ(FixedHostname(t.root(), "nas").Hostname(), "nas");
    Tree empty;
    EXPECT_EQ(FixedHostname(empty.root(), "(none)").Hostname(), "");
}

}  // namespace
}  // namespace pelrin::hw
