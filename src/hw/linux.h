#pragma once
// The probe of the real box: the kernel's /proc and /sys files, the MTD
// device nodes, statfs and the box's own tools (fw_printenv, smartctl, upsc).
//
// Every kernel or system file is read below a root folder ("/" on the box),
// so the same code runs over a fixture tree. Sources and evidence always
// name the box's own paths ("/proc/mtd"), whatever the root; only errors
// from the operating system carry the full path that was opened. The data
// volume given to Volume() is taken as is: it is not a kernel file.
//
// Tools are looked up on PATH and run without a shell under a time limit
// (5 s for fw_printenv and upsc, 20 s for smartctl). A value is read from a
// tool's standard output alone; its standard error joins only the evidence.
//
// Temperatures are keyed by sensor name and input ("armada_thermal/temp1");
// a name two sensors share gets the device each belongs to
// ("drivetemp-sda/temp1", "drivetemp-sdb/temp1"). NetRates counts the
// interfaces that carry the box's own traffic (physical ones and bonds, not
// a bond's members, bridges or container links), or every interface but
// loopback where none of them is found.
//
// Thread safety: every operation may be called concurrently. CPULoad and
// NetRates share one mutex over their previous samples; files are read
// before it is taken. Nothing here ever writes the flash or the U-Boot
// environment.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "hw/probe.h"

namespace pelrin::hw {

class Linux : public Probe {
public:
    explicit Linux(std::string root = "/", base::Clock clock = base::systemClock());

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

    // The record of one disk from sysfs alone, used when smartctl is not
    // installed. dir is the box's path of the disk ("/sys/block/sda").
    DiskHealth sysfsDisk(const std::string& dir);

protected:
    // The operating system's host name (gethostname); a seam for tests.
    virtual std::string systemHostname();

private:
    struct CPUSample {
        uint64_t idle = 0;
        uint64_t total = 0;
    };
    struct NetSample {
        uint64_t rx = 0;
        uint64_t tx = 0;
    };

    // The path below the root of a box path such as "/proc/mtd".
    std::string at(std::string_view boxPath) const;
    // Box paths (without the root) of the entries of folder dir whose names
    // start with prefix and end with suffix, sorted by name.
    std::vector<std::string> list(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                  size_t exactLen = 0) const;

    // One hwmon device with temperature inputs. Its name and temp*_input
    // files lie in the hwmon folder, or in the hwmon folder's device folder
    // with drivers of the older layout.
    struct Sensor {
        std::string hwmon;                // box path, "/sys/class/hwmon/hwmon2"
        std::string name;                 // its name file; empty when unreadable
        std::vector<std::string> inputs;  // box paths of its temp*_input files
    };
    std::vector<Sensor> sensors() const;
    // A short stable name for the device a sensor belongs to: the disk of a
    // drive sensor ("sda"), else the device's own name ("0-0048"), else the
    // hwmon folder's.
    std::string sensorDevice(const Sensor& s) const;
    // Whether the interface carries the box's own traffic: a physical one
    // (it has a device) that is not a member of a bond, or a bond.
    bool ownTraffic(std::string_view iface) const;

    std::string root_;
    base::Clock clock_;

    std::mutex mu_;
    CPUSample lastCPU_;
    NetSample lastNet_;
    base::Time lastNetAt_;
};

// The whole file with trailing NUL bytes, then surrounding white space,
// removed (device-tree files end in a NUL byte).
base::Result<std::string> readTrim(const std::string& path);

// The evidence cap: texts over 4000 bytes keep their first 4000 bytes and
// get "\n… (truncated)".
std::string clip(std::string_view text);

// The record of one disk from "smartctl -j -H -A -i <dev>": its standard
// output, the run's error, its exit status (-1 when it did not exit) and
// its standard error (evidence only).
//
// The exit status is read as smartctl defines its bits: bits 0 to 2 (the
// command line, opening the device, a SMART command failed) leave the
// health unknown: SmartUnavailable, Passed false and Err "smartctl: SMART
// unavailable: " with smartctl's own error message or the bit's meaning.
// Bit 3 (the disk reports failing) makes Passed false; the other bits are
// notes and change nothing. Output that is not a JSON report gives Err
// "smartctl: " and runError's text when the tool failed, else the
// decoder's. Missing or mistyped keys leave zero values.
DiskHealth smartDisk(const std::string& dev, const std::string& output, const base::Error* runError,
                     int exitStatus = 0, const std::string& errors = {});

// The md arrays of a /proc/mdstat text, in order of appearance.
std::vector<RAIDArray> ParseMdstat(std::string_view text);

}  // namespace pelrin::hw
