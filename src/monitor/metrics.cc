// The Prometheus text exposition format, version 0.0.4.

#include <fmt/format.h>

#include "monitor/monitor.h"

namespace pelrin::monitor {
namespace {

std::string label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

class Text {
public:
    // Must come before the first value of the same name, because the format expects a family's
    // header and samples in one block. help goes in unescaped, so it has to stay free of
    // backslashes and line breaks.
    void family(const char* name, const char* help, const char* type = "gauge") {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    void value(const char* name, double v) { out += fmt::format("{} {}\n", name, v); }
    // The doubled braces in the format string print as single ones: name "x", key "k", label "a"
    // and 0.5 give x{k="a"} 0.5. lv is the one part that gets escaped; name and key must already
    // be valid identifiers.
    void value(const char* name, const char* key, std::string_view lv, double v) {
        out += fmt::format("{}{{{}=\"{}\"}} {}\n", name, key, label(lv), v);
    }
    std::string out;
};

}  // namespace

// Appends one block per source and skips a source that has no reading, so a missing measurement
// shows up as an absent series and not as a false zero. The alert counts at the end do not depend
// on any reading.
std::string PrometheusText(const monitor::Latest& l, const std::vector<Alert>& alerts) {
    Text t;
    // Valid turns true at the end of the first tick's sampling. That tick also reads the minute
    // levels, so UptimeSec and the temperatures are already filled when this block first appears.
    if (l.Valid) {
        t.family("pelrin_cpu_busy_percent", "CPU time not idle over the last sample, in percent.");
        t.value("pelrin_cpu_busy_percent", l.Now.CPU);
        t.family("pelrin_memory_used_bytes", "Memory in use (total minus available).");
        t.value("pelrin_memory_used_bytes", double(l.Now.MemUsed));
        t.family("pelrin_memory_total_bytes", "Memory of the box.");
        t.value("pelrin_memory_total_bytes", double(l.Now.MemTotal));
        t.family("pelrin_network_receive_bytes_per_second", "Bytes received per second, all interfaces.");
        t.value("pelrin_network_receive_bytes_per_second", l.Now.NetRx);
        t.family("pelrin_network_transmit_bytes_per_second", "Bytes sent per second, all interfaces.");
        t.value("pelrin_network_transmit_bytes_per_second", l.Now.NetTx);
        t.family("pelrin_uptime_seconds", "Time since the box started.");
        t.value("pelrin_uptime_seconds", l.UptimeSec);
        t.family("pelrin_temperature_celsius", "Board sensor temperatures.");
        for (const auto& [k, v] : l.Now.Temps) t.value("pelrin_temperature_celsius", "sensor", k, v);
    }
    // Empty until the volume is first read, and again after a reading that failed.
    if (l.Volume) {
        t.family("pelrin_volume_size_bytes", "Size of the data volume.");
        t.value("pelrin_volume_size_bytes", double(l.Volume->TotalBytes));
        t.family("pelrin_volume_free_bytes", "Free bytes of the data volume.");
        t.value("pelrin_volume_free_bytes", double(l.Volume->FreeBytes));
        t.family("pelrin_volume_read_only", "1 when the data volume is read-only.");
        t.value("pelrin_volume_read_only", l.Volume->ReadOnly ? 1 : 0);
    }
    if (!l.RAID.empty()) {
        t.family("pelrin_raid_clean", "1 when the md array is clean.");
        for (const auto& a : l.RAID) t.value("pelrin_raid_clean", "array", a.Name, a.Clean ? 1 : 0);
        t.family("pelrin_raid_degraded", "1 when the md array has lost a member.");
        // An underscore in the state text also counts as degraded: md marks a missing member that
        // way, as in [U_] for a mirror with one disk gone. The conditional binds more loosely than
        // ||, so both tests together choose between 1 and 0.
        for (const auto& a : l.RAID)
            t.value("pelrin_raid_degraded", "array", a.Name, raidState(a) == "degraded" || a.State.find('_') != std::string::npos ? 1 : 0);
    }
    if (!l.Disks.empty()) {
        t.family("pelrin_disk_sleeping", "1 when the disk was spun down at its last SMART reading.");
        // Written for each disk, while the SMART values below need Known. A disk that has been
        // asleep since the start has a device name but no health data, and zeros would look like
        // real readings.
        for (const auto& d : l.Disks) t.value("pelrin_disk_sleeping", "disk", d.Health.Dev, d.Sleeping ? 1 : 0);
        t.family("pelrin_disk_smart_passed", "1 when the disk's SMART self-assessment passed.");
        for (const auto& d : l.Disks)
            if (d.Known) t.value("pelrin_disk_smart_passed", "disk", d.Health.Dev, d.Health.Passed ? 1 : 0);
        t.family("pelrin_disk_reallocated_sectors", "SMART attribute 5, raw value.");
        for (const auto& d : l.Disks)
            if (d.Known) t.value("pelrin_disk_reallocated_sectors", "disk", d.Health.Dev, double(d.Health.Reallocated));
        t.family("pelrin_disk_pending_sectors", "SMART attribute 197, raw value.");
        for (const auto& d : l.Disks)
            if (d.Known) t.value("pelrin_disk_pending_sectors", "disk", d.Health.Dev, double(d.Health.Pending));
        t.family("pelrin_disk_temperature_celsius", "Disk temperature at the last waking SMART reading.");
        for (const auto& d : l.Disks)
            if (d.Known) t.value("pelrin_disk_temperature_celsius", "disk", d.Health.Dev, d.Health.TempC);
    }
    t.family("pelrin_alerts_open", "Open alerts by severity.");
    // Each severity gets a sample even at zero, so a series drops to 0 and does not vanish when
    // its last alert clears. Two open warnings and one cleared critical alert give 2 for kWarning
    // and 0 for the other two.
    for (const char* sev : {kCritical, kWarning, kInfo}) {
        int n = 0;
        for (const auto& a : alerts) n += a.open() && a.Severity == sev;
        t.value("pelrin_alerts_open", "severity", sev, n);
    }
    return t.out;
}

}  // namespace pelrin::monitor
