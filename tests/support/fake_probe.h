/*
 * Answers hardware questions with canned values, so API tests don't depend on the machine they run
 * on. A test changes the host name, the volume sizes or the read-only flag through the public
 * fields, and the next call reports them; the other answers are constants.
 */
#pragma once
// A probe whose answers tests set directly.

#include <atomic>

#include "hw/probe.h"

namespace pelrin::test {

class FakeProbe : public hw::Probe {
public:
    std::string hostname = "pelrin-test";
    // Atomic, so a test can flip it while a server thread is inside Volume(). The plain fields
    // need to be set while no request reads them.
    std::atomic<bool> readOnly{false};
    int64_t totalBytes = 4'000'000'000'000;
    int64_t freeBytes = 1'000'000'000'000;

    hw::Reading BoardRevision() override { return {"wd,mcex2u", "/proc/device-tree/compatible", "wd,mcex2u", ""}; }
    double CPULoad() override { return 12.5; }
    std::vector<hw::DiskHealth> Disks() override { return {}; }
    std::string Hostname() override { return hostname; }
    std::pair<std::vector<hw::MTDPartition>, hw::Reading> MTDPartitions() override { return {}; }
    // Used and total; the total must match MemoryBytes().
    std::pair<int64_t, int64_t> MemUsed() override { return {400'000'000, 1'033'781'248}; }
    std::pair<int64_t, hw::Reading> MemoryBytes() override { return {1'033'781'248, {}}; }
    hw::Reading Model() override { return {"WD My Cloud EX2 Ultra", "/proc/device-tree/model", "", ""}; }
    std::string Name() override { return "fake"; }
    std::pair<double, double> NetRates() override { return {0, 0}; }
    std::pair<std::vector<hw::RAIDArray>, hw::Reading> RAID() override { return {}; }
    // Fails for every name, in line with the empty list from MTDPartitions().
    base::Result<std::string> ReadMTD(const std::string&) override { return base::fail("no flash"); }
    std::map<std::string, double> Temperatures() override { return {}; }
    hw::Reading UBootEnv() override { return {}; }
    hw::Reading UBootVersion() override { return {}; }
    hw::Reading UPS() override { return {"", "upsc -l", "", "no UPS detected"}; }
    std::chrono::nanoseconds Uptime() override { return std::chrono::hours(1); }
    // Echoes whatever path it is asked about, with the same sizes for all: by default 1 TB free of
    // 4 TB.
    std::pair<hw::Volume, hw::Reading> Volume(const std::string& path) override {
        return {hw::Volume{path, totalBytes, freeBytes, readOnly.load()}, hw::Reading{}};
    }
};

}  // namespace pelrin::test
