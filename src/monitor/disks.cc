/*
 * Collects one reading per disk, either by running smartctl in its standby-aware mode or by taking
 * what the probe returns. The smartctl path finds the sd disks under sysfs, runs the tool on one
 * after another and sorts the results into sleeping disks, which carry just a device name, and
 * readings parsed by hw::smartDisk. Neither reader keeps results between calls.
 */
#include "monitor/disks.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>

#include "base/runner.h"
#include "base/state_file.h"
#include "hw/linux.h"

namespace pelrin::monitor {

bool smartSkippedAsleep(const std::string& output, int exitCode) {
    // A negative code needs its own test: -1 has bit 1 set in two's complement and would pass for
    // status 2.
    if (exitCode < 0 || (exitCode & 2) == 0) return false;
    return output.find("Device is in STANDBY mode") != std::string::npos ||
           output.find("Device is in SLEEP mode") != std::string::npos;
}

std::vector<DiskRead> SmartStandbyDisks::Read() {
    std::vector<DiskRead> out;
    const std::string smartctl = base::lookPath("smartctl");
    if (smartctl.empty()) return out;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(base::joinPath(root_, "sys/block").c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // Takes sda to sdz and leaves out names such as sdaa, nvme0n1 or loop0.
            if (n.size() == 3 && n.starts_with("sd") && n[2] >= 'a' && n[2] <= 'z') names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string dev = "/dev/" + n;
        base::Command cmd{.argv = {smartctl, "-n", "standby", "-j", "-H", "-A", "-i", dev},
                          .timeout = std::chrono::seconds(20)};
        auto r = base::runCommand(cmd);
        if (smartSkippedAsleep(r.out, r.exitCode)) {
            out.push_back({.Health = {.Dev = dev}, .Sleeping = true});
            continue;
        }
        const base::Error* err = r.error ? &*r.error : nullptr;
        out.push_back({.Health = hw::smartDisk(dev, r.out, err, r.exitCode, r.err)});
    }
    return out;
}

std::vector<DiskRead> ProbeDisks::Read() {
    std::vector<DiskRead> out;
    for (auto& d : probe_->Disks()) out.push_back({.Health = std::move(d)});
    return out;
}

}  // namespace pelrin::monitor
