// Live metrics of the Linux probe: sensors, CPU and network samples,
// memory, uptime and host name.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "box.h"
#include "hw/linux.h"
#include "tree.h"

namespace pelrin::hw {
namespace {

using testing::Iface;
using testing::Tree;

// Each key is the chip's name, a slash and the input's name without "_input"; the value is the
// file's number divided by 1000, so 52000 reads as 52.0. The whole map is compared, so an extra
// key fails as surely as a missing one.
TEST(Temperatures, KeysFromHwmonNames) {
    Tree t;
    t.write("sys/class/hwmon/hwmon0/name", "armada_thermal\n");
    t.write("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
    // The label has no say in the key, which stays "armada_thermal/temp1".
    t.write("sys/class/hwmon/hwmon0/temp1_label", "cpu\n");
    // Without a name the part before the slash is empty, giving "/temp1", and the sensor is still
    // reported.
    t.write("sys/class/hwmon/hwmon1/temp1_input", "41500\n");  // no name file
    // Text that is no number gives 0.0 under its key, whereas an input that can't be read at all
    // gets no key.
    t.write("sys/class/hwmon/hwmon1/temp3_input", "oops\n");
    t.write("sys/class/hwmon/hwmon2/name", "drivetemp\n");
    t.write("sys/class/hwmon/hwmon2/temp1_input", "36000\n");
    // Both chips of a shared name get a suffix, not just the second. With no device to name them
    // by, the hwmon folder serves: "drivetemp-hwmon2" and "drivetemp-hwmon3".
    t.write("sys/class/hwmon/hwmon3/name", "drivetemp\n");
    t.write("sys/class/hwmon/hwmon3/temp1_input", "37000\n");  // the same name again: told apart
    t.mkdir("sys/class/hwmon/hwmon4/temp2_input");              // unreadable: skipped
    t.write("sys/class/hwmon/hwmon4/name", "gpio_fan\n");
    t.write("sys/class/hwmon/hwmon5/name", "lm75\n");
    // Readings below zero keep their sign: -5500 becomes -5.5.
    t.write("sys/class/hwmon/hwmon5/temp1_input", "-5500\n");

    auto temps = Linux(t.root()).Temperatures();
    const std::map<std::string, double> want = {
        {"armada_thermal/temp1", 52.0}, {"/temp1", 41.5},        {"/temp3", 0.0},
        {"drivetemp-hwmon2/temp1", 36.0}, {"drivetemp-hwmon3/temp1", 37.0}, {"lm75/temp1", -5.5},
    };
    EXPECT_EQ(temps, want);
}

// Shows where the suffix for chips of the same name comes from when the tree describes their
// devices: the disk's name for drive sensors, the device's address for the older layout. A chip
// whose name is unique gets no suffix in either layout.
TEST(Temperatures, KernelLayoutsOfATwoBayBox) {
    struct Case {
        const char* name;
        void (*layout)(const Tree&);
        std::map<std::string, double> want;
    };
    const Case cases[] = {
        // One drive sensor per disk: the hotter disk must not vanish
        // behind the other's key.
        {"drivetemp on both disks",
         [](const Tree& t) {
             testing::socSensor(t, 0, "52000");
             // Both chips are called drivetemp, so without "-sda" and "-sdb" the map could hold
             // only one of 36.0 and 58.0.
             testing::driveSensor(t, 1, "sda", 0, "36000");
             testing::driveSensor(t, 2, "sdb", 1, "58000");
         },
         {{"armada_thermal/temp1", 52.0}, {"drivetemp-sda/temp1", 36.0}, {"drivetemp-sdb/temp1", 58.0}}},
        // Drivers that keep name and inputs in the device folder.
        {"older hwmon layout",
         [](const Tree& t) {
             testing::socSensor(t, 0, "52000");
             testing::oldLayoutSensor(t, 1, "lm75", "0-0048", "41500");
         },
         {{"armada_thermal/temp1", 52.0}, {"lm75/temp1", 41.5}}},
        {"two chips of one kind in the older layout",
         [](const Tree& t) {
             // The same lm75 that was plain "lm75/temp1" in the case before is now one of two, so
             // both keys carry the address.
             testing::oldLayoutSensor(t, 3, "lm75", "0-0048", "41500");
             testing::oldLayoutSensor(t, 4, "lm75", "0-0049", "44000");
         },
         {{"lm75-0-0048/temp1", 41.5}, {"lm75-0-0049/temp1", 44.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps one layout's sensors from turning up in the next and
        // changing which names count as shared.
        Tree t;
        c.layout(t);
        EXPECT_EQ(Linux(t.root()).Temperatures(), c.want);
    }
}

// A tree without any hwmon folder gives an empty map, not an error.
TEST(Temperatures, NoSensors) {
    Tree t;
    EXPECT_TRUE(Linux(t.root()).Temperatures().empty());
}

// Writes a /proc/stat whose summary line also holds a fixed 10 ticks of softirq time, which count
// as busy. The per-CPU lines and the counters after them are there to be ignored; adding them in
// would shift the percentages the tests expect.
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

// The probe keeps the counters of its last successful sample, so the order of calls and writes
// matters: each expected load is the busy share of the ticks added since the call before.
TEST(CPULoad, SamplesAgainstThePreviousCall) {
    Tree t;
    Linux probe(t.root());
    EXPECT_EQ(probe.CPULoad(), 0);  // unreadable

    // Since boot: 200 of 1000 ticks busy.
    t.write("proc/stat", procStat(90, 100, 700, 100));
    // The failed read left no counters behind, so this sample is measured from zero: 90 user, 100
    // system and 10 softirq ticks make 200 busy, and 700 idle with 100 I/O wait bring the total to
    // 1000.
    EXPECT_DOUBLE_EQ(probe.CPULoad(), 20.0);
    // No tick in between.
    EXPECT_EQ(probe.CPULoad(), 0);
    // 100 more busy, 300 more idle (200 idle + 100 I/O wait).
    t.write("proc/stat", procStat(140, 150, 900, 200));
    // The total grows from 1000 to 1400 and the busy part from 200 to 300, so the load is 100 /
    // 400, or 25 percent. The softirq ticks are the same in both samples and add nothing.
    EXPECT_DOUBLE_EQ(probe.CPULoad(), 25.0);
    // An empty file reads as zero counters.
    t.write("proc/stat", "");
    // A new probe has no earlier sample, so this checks a total of zero ticks, where a plain
    // division would be 0 / 0.
    Linux fresh(t.root());
    EXPECT_EQ(fresh.CPULoad(), 0);
}

// Writes a /proc/net/dev in which received bytes are the first number after the colon and sent
// bytes the ninth. Only eth0 and lo vary; bond0 stays constant and so adds no traffic between
// samples. The last two rows, one with too few numbers and one without a colon, must be passed
// over without spoiling the rest.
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
    // The probe's clock reads this variable by reference, so moving it forward is what makes time
    // pass, and it has to be declared before the probe that uses it.
    base::Time now = base::Time::fromUnix(1718000000);
    Linux probe(t.root(), [&] { return now; });
    EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));  // unreadable

    t.write("proc/net/dev", netDev(9000000, 2000000, 123456789));
    EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));  // first sample

    now = now + std::chrono::milliseconds(2500);
    // Over 2.5 seconds eth0 receives 25000000 bytes and sends 5000, which gives 10000000 and 2000
    // bytes per second. Loopback grows by far more, so counting it would show at once.
    t.write("proc/net/dev", netDev(9000000 + 25000000, 2000000 + 5000, 999999999));
    auto [rx, tx] = probe.NetRates();
    EXPECT_DOUBLE_EQ(rx, 10000000.0);  // loopback left out
    EXPECT_DOUBLE_EQ(tx, 2000.0);

    // No time passed: nothing to divide by.
    EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));

    // A counter going backwards (an interface removed) counts as no traffic;
    // the other direction still reports its rate.
    now = now + std::chrono::seconds(1);
    // Received bytes drop from 34000000 to 1000. Subtracted as unsigned numbers that would wrap to
    // an enormous rate, so each direction has to be checked on its own before dividing.
    t.write("proc/net/dev", netDev(1000, 2000000 + 5000 + 3000, 0));
    auto [rx2, tx2] = probe.NetRates();
    EXPECT_EQ(rx2, 0);
    EXPECT_EQ(tx2, 3000);
}

// The byte counters alone can't tell which interfaces repeat each other's traffic; that comes from
// what netIface puts in the tree. Each case takes two samples one second apart, so the expected
// rates are simply the byte differences of the interfaces that count.
TEST(NetRates, CountTheInterfacesThatCarryTheBoxsOwnTraffic) {
    using testing::NetRow;
    using testing::netIface;
    struct Case {
        const char* name;
        void (*layout)(const Tree&);
        std::vector<NetRow> before, after;  // one second apart
        double rx, tx;
    };
    // In the last case tun0 gets no netIface entry and still counts: 2000000 from eth0 and 1000000
    // from tun0 make the 3000000 received.
    const Case cases[] = {
        // An app downloads 10 MB/s: the wire carries it once, the bridge
        // and the container's link carry it again.
        {"docker bridge and a container link",
         [](const Tree& t) {
             // Only eth0 counts: 11000000 - 1000000 received and 2100000 - 2000000 sent. Adding
             // docker0 and the veth link would put about 20 MB/s of sending on top of the real
             // 100000 bytes.
             netIface(t, "eth0", Iface::Physical);
             netIface(t, "docker0", Iface::Bridge);
             netIface(t, "veth1a2b3c4", Iface::Virtual, "docker0");
         },
         {{"lo", 5000, 5000}, {"eth0", 1000000, 2000000}, {"docker0", 300, 400}, {"veth1a2b3c4", 500, 600}},
         {{"lo", 9000, 9000},
          {"eth0", 11000000, 2100000},
          {"docker0", 100300, 10000400},
          {"veth1a2b3c4", 100500, 10000600}},
         10000000, 100000},
        // A bond counts once, instead of its two members.
        {"bond of two ports",
         [](const Tree& t) {
             // The members receive 6000000 and 4000000 bytes, exactly bond0's 10000000. The case
             // therefore catches double counting, which would give 20000000, but can't tell
             // whether the bond or its members were summed.
             netIface(t, "eth0", Iface::Physical, "bond0");
             netIface(t, "eth1", Iface::Physical, "bond0");
             netIface(t, "bond0", Iface::Bond);
         },
         {{"eth0", 100, 100}, {"eth1", 100, 100}, {"bond0", 200, 200}},
         {{"eth0", 6000100, 400100}, {"eth1", 4000100, 600100}, {"bond0", 10000200, 1000200}},
         10000000, 1000000},
        // A physical port in a bridge for virtual machines: the port counts.
        {"physical port in a bridge",
         [](const Tree& t) {
             // The port names br0 as its master just as the bond's members name bond0, so having a
             // master is not enough to drop an interface. Both rows grow alike, so counting both
             // would double the rates.
             netIface(t, "eth0", Iface::Physical, "br0");
             netIface(t, "br0", Iface::Bridge);
         },
         {{"eth0", 100, 100}, {"br0", 100, 100}},
         {{"eth0", 3000100, 200100}, {"br0", 3000100, 200100}},
         3000000, 200000},
        // No interface with a device (a virtual machine's or container's
        // view): every interface but loopback counts.
        {"nothing physical",
         [](const Tree& t) { netIface(t, "eth0", Iface::Virtual); },
         {{"lo", 1, 1}, {"eth0", 100, 100}, {"tun0", 100, 100}},
         {{"lo", 900001, 900001}, {"eth0", 2000100, 100100}, {"tun0", 1000100, 100}},
         3000000, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        c.layout(t);
        base::Time now = base::Time::fromUnix(1718000000);
        Linux probe(t.root(), [&] { return now; });
        t.write("proc/net/dev", testing::procNetDev(c.before));
        // The first call only stores the starting counters and reports no traffic; without it the
        // second sample would have nothing to be compared with.
        EXPECT_EQ(probe.NetRates(), (std::pair<double, double>{0, 0}));
        now = now + std::chrono::seconds(1);
        t.write("proc/net/dev", testing::procNetDev(c.after));
        auto [rx, tx] = probe.NetRates();
        EXPECT_DOUBLE_EQ(rx, c.rx);
        EXPECT_DOUBLE_EQ(tx, c.tx);
    }
}

// Both methods replace a stored sample on each call, so callers on several threads share that
// state. With constant counters, a mixed or half-written sample would show as a rate or load out
// of range.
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
                // Only a range can be checked, since the threads race for the first sample. That
                // one measures from zero and gets 12 busy of 14 ticks, about 85.7 percent; later
                // ones see no new ticks and get 0.
                EXPECT_GE(load, 0);
                EXPECT_LE(load, 100);
            }
        });
    }
    // The threads hold the probe by reference, so they must end before it goes out of scope.
    for (auto& th : threads) th.join();
}

// The pair is used and total memory in bytes, from lines given in kB. The line without a unit and
// the blank line must not upset the parsing.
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

    // Kernels before 3.14 have no MemAvailable: free memory and the
    // caches the kernel can give back stand in for it (SwapCached is not
    // Cached).
    t.write("proc/meminfo",
            "MemTotal:         509504 kB\n"
            "MemFree:           26532 kB\n"
            "Buffers:           38436 kB\n"
            "Cached:           313820 kB\n"
            "SwapCached:         1200 kB\n"
            "Active:           178796 kB\n"
            "Inactive:         262548 kB\n"
            "HighTotal:             0 kB\n"
            "LowTotal:         509504 kB\n"
            "SwapTotal:       1048568 kB\n"
            "SwapFree:        1047368 kB\n"
            "Dirty:                 8 kB\n"
            "Mapped:            20488 kB\n"
            "Slab:              25732 kB\n"
            "SReclaimable:      17588 kB\n"
            "SUnreclaim:         8144 kB\n"
            "CommitLimit:     1303320 kB\n"
            "VmallocTotal:     499712 kB\n");
    // Used memory comes to 113128 kB here. SReclaimable is subtracted but SUnreclaim isn't, as the
    // kernel can't give that part back.
    EXPECT_EQ(Linux(t.root()).MemUsed(),
              (std::pair<int64_t, int64_t>{(509504LL - 26532 - 38436 - 313820 - 17588) * 1024, 509504LL * 1024}));
    // Nothing to estimate from: all of it in use.
    t.write("proc/meminfo", "MemTotal: 1000 kB\n");
    EXPECT_EQ(Linux(t.root()).MemUsed(), (std::pair<int64_t, int64_t>{1024000, 1024000}));

    Tree empty;
    // With no meminfo both numbers are zero, so a caller that works out a percentage has to expect
    // a zero total.
    EXPECT_EQ(Linux(empty.root()).MemUsed(), (std::pair<int64_t, int64_t>{0, 0}));
}

// The first number is the uptime in seconds and its fraction is kept: 265034.50 becomes 265034500
// ms. The second is idle time and is ignored. A missing file gives zero.
TEST(Uptime, FromProcUptime) {
    Tree t;
    EXPECT_EQ(Linux(t.root()).Uptime().count(), 0);
    t.write("proc/uptime", "265034.50 512345.12\n");
    EXPECT_EQ(Linux(t.root()).Uptime(), std::chrono::milliseconds(265034500));
}

// Replaces the one call that would ask the running system for its name, so that the results of
// Hostname() don't depend on the machine the tests run on.
class FixedHostname : public Linux {
public:
    FixedHostname(std::string root, std::string name) : Linux(std::move(root)), name_(std::move(name)) {}

protected:
    std::string systemHostname() override { return name_; }

private:
    std::string name_;
};

// The system's name wins unless it is empty or "(none)", which Linux reports when no name was set.
// Only then is etc/hostname read, with its newline trimmed.
TEST(Hostname, FallsBackToEtcHostname) {
    Tree t;
    t.write("etc/hostname", "MyCloudEX2Ultra\n");
    EXPECT_EQ(FixedHostname(t.root(), "(none)").Hostname(), "MyCloudEX2Ultra");
    EXPECT_EQ(FixedHostname(t.root(), "").Hostname(), "MyCloudEX2Ultra");
    EXPECT_EQ(FixedHostname(t.root(), "nas").Hostname(), "nas");
    Tree empty;
    // With no file to fall back to the result is empty; the "(none)" placeholder is never passed
    // on as a name.
    EXPECT_EQ(FixedHostname(empty.root(), "(none)").Hostname(), "");
}

}  // namespace
}  // namespace pelrin::hw
