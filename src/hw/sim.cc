/*
 * Answers every probe operation from fixed tables, with the scenario string compared afresh in the
 * one or two methods it affects. Identity readings pair a value with evidence text that must agree
 * with it, and flash images are computed from the device name, so repeated reads match. The live
 * figures add a sine of the wall clock to a base value and keep no state between calls. RAID text
 * goes through the same parser as the real probe's.
 */
#include "hw/sim.h"

#include <openssl/evp.h>

#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"
#include "hw/linux.h"

namespace pelrin::hw {
namespace {

using namespace std::chrono_literals;

// Serves both as the U-Boot version reading and as the first 30 bytes of every flash image.
constexpr const char* kUBootText = "U-Boot 2013.01-SIM (Sim Build)";

// Built once on first use and kept until the program ends, so ReadMTD may hold a pointer into it.
const std::vector<MTDPartition>& flash() {
    static const std::vector<MTDPartition> parts = {
        {"mtd0", "U-Boot", 0x500000},   {"mtd1", "uImage", 0x500000},   {"mtd2", "uRamdisk", 0x500000},
        {"mtd3", "image.cfs", 0xb00000}, {"mtd4", "rescue fw", 0xa00000}, {"mtd5", "config", 0x1400000},
        {"mtd6", "reserve1", 0xa00000},  {"mtd7", "reserve2", 0xa00000},
    };
    return parts;
}

constexpr const char* kHealthyMdstat =
    "Personalities : [linear] [raid0] [raid1]\n"
    "md1 : active raid1 sda2[0] sdb2[1]\n"
    "      3902886912 blocks super 1.0 [2/2] [UU]\n"
    "      bitmap: 0/30 pages [0KB], 65536KB chunk\n"
    "\n"
    "md0 : active raid1 sdb1[1] sda1[0]\n"
    "      2097088 blocks [2/2] [UU]\n"
    "\n"
    "unused devices: <none>";

// The figures agree with each other: 1069391360 of 3902886912 is 27.4%, and the rest at
// 114432K/sec takes about 412.6 minutes. [2/1] and [U_] mark the missing member of md1, while md0
// stays whole.
constexpr const char* kDegradedMdstat =
    "Personalities : [raid1]\n"
    "md1 : active raid1 sda2[0] sdb2[1]\n"
    "      3902886912 blocks super 1.0 [2/1] [U_]\n"
    "      [=====>...............]  recovery = 27.4% (1069391360/3902886912) finish=412.6min speed=114432K/sec\n"
    "\n"
    "md0 : active raid1 sdb1[1] sda1[0]\n"
    "      2097088 blocks [2/2] [UU]\n"
    "\n"
    "unused devices: <none>";

// Each thread seeds its own generator once, so concurrent calls need no lock.
double uniform(double lo, double hi) {
    thread_local std::mt19937_64 gen = [] {
        uint64_t seed = 0;
        base::randomBytes(&seed, sizeof seed);
        return std::mt19937_64(seed);
    }();
    return std::uniform_real_distribution<double>(lo, hi)(gen);
}

}  // namespace

// The period is the divisor of t, not the length of a cycle: a full swing takes 2π times as long,
// about 57 seconds for a period of 9.
double wobble(double period, double amplitude) {
    const double t = static_cast<double>(base::Time::now().unixNanos() / 1000000) / 1000.0;
    return amplitude * std::sin(t / period);
}

Sim::Sim(std::string scenario)
    : Scenario(std::move(scenario)), ReadDelay(150ms), start_(base::Time::now() - std::chrono::hours(73)) {}

std::unique_ptr<Sim> NewSim(std::string scenario) { return std::make_unique<Sim>(std::move(scenario)); }

std::string Sim::Name() { return "simulator"; }

Reading Sim::Model() {
    std::string model = Scenario == "wrong-model" ? "WD My Cloud EX4100" : "WD My Cloud EX2 Ultra";
    return Reading{model, "/proc/device-tree/model", model, ""};
}

Reading Sim::BoardRevision() {
    return Reading{"wd,mcex2u", "/proc/device-tree/compatible", "wd,mcex2u, marvell,armada385, marvell,armada380", ""};
}

// 1009552 kB × 1024 = 1033781248. MemUsed gives the same total, so the three numbers change
// together.
std::pair<int64_t, Reading> Sim::MemoryBytes() {
    return {1033781248, Reading{"1033781248", "/proc/meminfo", "MemTotal:        1009552 kB", ""}};
}

Reading Sim::UBootVersion() {
    std::string ver = Scenario == "unknown-uboot" ? "U-Boot 2019.10 (Mar 02 2021 - 11:20:31)" : kUBootText;
    return Reading{ver, "fw_printenv ver", ver, ""};
}

// The value is the number of variables in the evidence, six lines here.
Reading Sim::UBootEnv() {
    return Reading{"6", "fw_printenv",
                   "baudrate=115200\n"
                   "bootcmd=run nandboot\n"
                   "bootdelay=3\n"
                   "ethaddr=00:90:a9:00:00:00\n"
                   "nandboot=nand read.e 0x2000000 0x500000 0x500000; bootm 0x2000000\n"
                   "ver=U-Boot 2013.01-SIM",
                   ""};
}

std::pair<std::vector<MTDPartition>, Reading> Sim::MTDPartitions() {
    std::string evidence = "dev:    size   erasesize  name";
    // The first row comes out as mtd0: 00500000 00020000 "U-Boot", sizes in hexadecimal as in
    // /proc/mtd.
    for (const auto& p : flash()) evidence += fmt::format("\n{}: {:08x} 00020000 \"{}\"", p.Dev, p.Size, p.Name);
    return {flash(), Reading{std::to_string(flash().size()), "/proc/mtd", evidence, ""}};
}

base::Result<std::string> Sim::ReadMTD(const std::string& dev) {
    const MTDPartition* part = nullptr;
    for (const auto& p : flash()) {
        if (p.Dev == dev) part = &p;
    }
    if (!part) return base::fail("no such partition " + dev);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(dev.data(), dev.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        return base::fail("sha256 failed");

    // An image is a 64th of the partition's stated size: 0x500000 bytes give 81920. Byte i is the
    // name's digest byte i % 32 XORed with the number of its 256-byte block, so byte 300 is
    // digest[12] ^ 1.
    std::string content(static_cast<size_t>(part->Size / 64), '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(digest[i % 32] ^ static_cast<unsigned char>((i / 256) % 256));
    const std::string_view head = kUBootText;
    // Replacing equal lengths keeps the image's size, and the clamp covers an image shorter than
    // the text.
    content.replace(0, std::min(head.size(), content.size()), head.substr(0, std::min(head.size(), content.size())));

    std::this_thread::sleep_for(ReadDelay);
    return content;
}

// In the bad-disk scenario sdb has 112 reallocated and 8 pending sectors but still reports Passed
// true, so only the counters show the fault.
std::vector<DiskHealth> Sim::Disks() {
    const bool bad = Scenario == "bad-disk";
    std::vector<DiskHealth> disks = {
        {"/dev/sda", "WDC WD40EFZX-68AWUN0", "WD-SIMA0001", 4000787030016, true, 0, 0, 36, 18234, false, "", ""},
        {"/dev/sdb", "WDC WD40EFZX-68AWUN0", "WD-SIMB0002", 4000787030016, true, bad ? 112 : 0, bad ? 8 : 0, 37,
         18229, false, "", ""},
    };
    // Evidence is formatted from the finished record, so its counters cannot drift from the
    // fields.
    for (auto& d : disks) {
        d.Evidence = fmt::format(
            "smartctl -H -A {}\nSMART overall-health self-assessment test result: PASSED\n"
            "  5 Reallocated_Sector_Ct   {}\n194 Temperature_Celsius     {}\n197 Current_Pending_Sector  {}\n"
            "  9 Power_On_Hours          {}",
            d.Dev, d.Reallocated, d.TempC, d.Pending, d.PowerOnHrs);
    }
    return disks;
}

std::pair<std::vector<RAIDArray>, Reading> Sim::RAID() {
    const char* text = Scenario == "degraded-raid" ? kDegradedMdstat : kHealthyMdstat;
    return {ParseMdstat(text), Reading{"", "/proc/mdstat", text, ""}};
}

std::pair<hw::Volume, Reading> Sim::Volume(const std::string& path) {
    const int64_t total = 3840000000000;
    const int64_t free = Scenario == "low-space" ? 200000000 : 1412000000000;
    hw::Volume v{path, total, free, false};
    // The block counts are rounded down: 200000000 free bytes show as bavail=48828, which is
    // 199999488 bytes. The value keeps the exact figure.
    Reading r{std::to_string(free), "statfs",
              fmt::format("statfs({}): blocks={} bavail={} bsize=4096", path, total / 4096, free / 4096), ""};
    return {v, r};
}

Reading Sim::UPS() { return Reading{"", "upsc -l", "", "no UPS detected"}; }

// The disk figures repeat TempC from Disks; the cpu swings between 49 and 55.
std::map<std::string, double> Sim::Temperatures() {
    return {{"sda", 36}, {"sdb", 37}, {"cpu", 52 + wobble(17, 3)}};
}

// Ranges from 8 to 32, the random part adding up to 4.
double Sim::CPULoad() { return 18 + wobble(9, 10) + uniform(0, 4); }

std::pair<int64_t, int64_t> Sim::MemUsed() {
    return {static_cast<int64_t>(4.12e8 + wobble(23, 2e7)), 1033781248};
}

// Each amplitude is smaller than its base, so a rate never turns negative.
std::pair<double, double> Sim::NetRates() { return {3.8e7 + wobble(5, 2e7), 4e6 + wobble(7, 2e6)}; }

std::chrono::nanoseconds Sim::Uptime() { return base::Time::now() - start_; }

std::string Sim::Hostname() { return "pelrin-sim"; }

}  // namespace pelrin::hw
