#pragma once
// Disk readings that never wake a sleeping disk.
//
// The sampler asks for SMART at most every half hour, and on the box with
// "smartctl -n standby": a disk that has spun down is reported as sleeping
// and keeps its previous reading. The simulated and test probes have no
// sleep, so ProbeDisks simply asks the probe.

#include <memory>
#include <string>
#include <vector>

#include "hw/probe.h"

namespace pelrin::monitor {

struct DiskRead {
    hw::DiskHealth Health;  // Dev always set; the rest only when awake
    bool Sleeping = false;
};

class DiskReader {
public:
    virtual ~DiskReader() = default;
    virtual std::vector<DiskRead> Read() = 0;
};

// smartctl -n standby -j -H -A -i on each /sys/block/sd? below root. A box
// without smartctl gives no readings at all: the sysfs fallback the probe
// uses reads nothing SMART rules could judge.
class SmartStandbyDisks : public DiskReader {
public:
    explicit SmartStandbyDisks(std::string root = "/") : root_(std::move(root)) {}
    std::vector<DiskRead> Read() override;

private:
    std::string root_;
};

class ProbeDisks : public DiskReader {
public:
    explicit ProbeDisks(hw::Probe* probe) : probe_(probe) {}
    std::vector<DiskRead> Read() override;

private:
    hw::Probe* probe_;
};

// Whether a smartctl run skipped the disk because it is spun down: its exit
// status has bit 1 set (device open failed or low-power mode) and it says
// the device is in STANDBY or SLEEP mode.
bool smartSkippedAsleep(const std::string& output, int exitCode);

}  // namespace pelrin::monitor
