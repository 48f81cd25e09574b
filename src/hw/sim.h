#pragma once
// The simulated box: a healthy WD My Cloud EX2 Ultra, or one with a single
// fault chosen by scenario ("degraded-raid", "bad-disk", "unknown-uboot",
// "low-space", "wrong-model"; anything else is the healthy box).
//
// Readings carry the same sources and evidence shapes as the real probe, so
// checks and pages treat both alike. Live values swing slowly with the wall
// clock. Nothing of the host's hardware is read or written.
//
// Thread safety: a Sim is immutable after construction apart from tests
// setting ReadDelay before use; every operation may be called concurrently
// (the random source is per thread).

#include <memory>
#include <string>

#include "base/time.h"
#include "hw/probe.h"

namespace pelrin::hw {

class Sim : public Probe {
public:
    explicit Sim(std::string scenario);

    std::string Scenario;
    // The pause of every flash read, so a backup shows its progress.
    base::Duration ReadDelay;

    Reading BoardRevision() override;
    double CPULoad() override;
    std::vector<DiskHealth> Disks() override;
    std::string Hostname() override;
    std::pair<std::vector<MTDPartition>, Reading> MTDPartitions() override;
    std::pair<int64_t, int64_t> MemUsed() override;
    std::pair<int64_t, Reading> MemoryBytes() override;
    Reading Model() override;
    std::string Name() override;
    std::pair<double, double> NetRates() override;
    std::pair<std::vector<RAIDArray>, Reading> RAID() override;
    base::Result<std::string> ReadMTD(const std::string& dev) override;
    std::map<std::string, double> Temperatures() override;
    Reading UBootEnv() override;
    Reading UBootVersion() override;
    Reading UPS() override;
    std::chrono::nanoseconds Uptime() override;
    std::pair<hw::Volume, Reading> Volume(const std::string& path) override;

private:
    base::Time start_;  // the simulated boot, 73 hours before creation
};

std::unique_ptr<Sim> NewSim(std::string scenario);

// amplitude × sin(t ÷ period), t the wall clock in seconds since the Unix
// epoch with millisecond resolution: a smooth swing around a base value.
double wobble(double period, double amplitude);

}  // namespace pelrin::hw
