// The Linux probe over a fixture root whose kernel files hold the input:
// /proc/mtd, meminfo, stat, net/dev, uptime, mdstat, the device-tree
// model and compatible strings and a hwmon sensor. The input is the files'
// contents separated by NUL NUL.

#include "fuzz_util.h"
#include "hw/linux.h"

using namespace pelrin;

namespace {

const char* const kFiles[] = {
    "proc/mtd",           "proc/meminfo", "proc/stat",
    "proc/net/dev",       "proc/uptime",  "proc/mdstat",
    "proc/device-tree/model", "proc/device-tree/compatible",
    "sys/class/hwmon/hwmon0/temp1_input", "sys/block/sda/size",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Scratch root;
    static bool once = [] {
        root.write("sys/class/hwmon/hwmon0/name", "drivetemp\n");
        root.write("sys/block/sda/device/model", "WDC WD40EFRX\n");
        return true;
    }();
    (void)once;
    std::string_view text = fuzz::asText(data, size);
    for (const char* f : kFiles) {
        auto sep = text.find(std::string_view("\0\0", 2));
        root.write(f, text.substr(0, sep));
        text = sep == std::string_view::npos ? std::string_view{} : text.substr(sep + 2);
    }

    // A fixed clock: two samples in a row give rates over one second.
    base::Time t0 = base::Time::fromUnix(1'700'000'000);
    int calls = 0;
    hw::Linux probe(root.path(), [&] { return t0 + std::chrono::seconds(calls++); });
    auto [parts, mtd] = probe.MTDPartitions();
    for (const auto& p : parts) FUZZ_CHECK(p.Dev.rfind("mtd", 0) == 0, p.Dev);
    (void)probe.MemUsed();
    (void)probe.MemoryBytes();
    (void)probe.CPULoad();
    (void)probe.CPULoad();
    (void)probe.NetRates();
    (void)probe.NetRates();
    (void)probe.Uptime();
    (void)probe.RAID();
    (void)probe.Model();
    (void)probe.BoardRevision();
    (void)probe.Temperatures();
    hw::DiskHealth d = probe.sysfsDisk("/sys/block/sda");
    base::Json j = d;
    (void)base::dumpJSON(j);
    base::Json m = mtd;
    (void)base::dumpJSON(m);
    return 0;
}
