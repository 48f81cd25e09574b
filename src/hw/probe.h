#pragma once
// Every fact the agent knows about the box comes through Probe.
//
// Identity readings carry their source and the raw evidence they were
// parsed from, so a user can see why a check passed or failed. Readings
// report failure in Reading::Err, never as an exception; ReadMTD is the one
// operation that returns an error value. One probe instance is shared by
// every request and background job: implementations are thread safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelrin::hw {

struct Reading {
    std::string Value;
    std::string Source;
    std::string Evidence;
    std::string Err;  // non-empty exactly when the reading failed
    bool failed() const { return !Err.empty(); }
};

struct MTDPartition {
    std::string Dev;   // "mtd0"
    std::string Name;  // label without quotes
    int64_t Size = 0;  // bytes
};

struct DiskHealth {
    std::string Dev;
    std::string Model;
    std::string Serial;
    int64_t SizeBytes = 0;
    bool Passed = false;
    int64_t Reallocated = 0;
    int64_t Pending = 0;
    int TempC = 0;
    int64_t PowerOnHrs = 0;
    bool SmartUnavailable = false;  // no SMART health could be read (no tool, or the disk answered none)
    std::string Evidence;
    std::string Err;
};

struct RAIDArray {
    std::string Name;
    std::string Level;
    std::string Members;
    std::string State;
    bool Clean = false;
    std::string Activity;
    bool ReadOnly = false;
};

struct Volume {
    std::string Mount;
    int64_t TotalBytes = 0;
    int64_t FreeBytes = 0;
    bool ReadOnly = false;
};

class Probe {
public:
    virtual ~Probe() = default;
    virtual Reading BoardRevision() = 0;
    virtual double CPULoad() = 0;
    virtual std::vector<DiskHealth> Disks() = 0;
    virtual std::string Hostname() = 0;
    virtual std::pair<std::vector<MTDPartition>, Reading> MTDPartitions() = 0;
    virtual std::pair<int64_t, int64_t> MemUsed() = 0;  // used, total bytes
    virtual std::pair<int64_t, Reading> MemoryBytes() = 0;
    virtual Reading Model() = 0;
    virtual std::string Name() = 0;
    virtual std::pair<double, double> NetRates() = 0;  // received, transmitted bytes/s
    virtual std::pair<std::vector<RAIDArray>, Reading> RAID() = 0;
    virtual base::Result<std::string> ReadMTD(const std::string& dev) = 0;
    virtual std::map<std::string, double> Temperatures() = 0;
    virtual Reading UBootEnv() = 0;
    virtual Reading UBootVersion() = 0;
    virtual Reading UPS() = 0;
    virtual std::chrono::nanoseconds Uptime() = 0;
    virtual std::pair<hw::Volume, Reading> Volume(const std::string& path) = 0;
};

// JSON forms, keys as the API gives them.
void to_json(base::Json& j, const Reading& r);
void to_json(base::Json& j, const MTDPartition& p);
void to_json(base::Json& j, const DiskHealth& d);
void to_json(base::Json& j, const RAIDArray& a);
void to_json(base::Json& j, const Volume& v);

}  // namespace pelrin::hw
