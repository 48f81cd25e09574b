#pragma once
// Kernel layouts of a real box, written into a fixture tree: hwmon sensors
// as the drivers register them, network interfaces as sysfs shows physical,
// virtual and bonded ones, and a whole two-bay box with a USB drive.

#include <string>
#include <vector>

#include "tree.h"

namespace pelrin::hw::testing {

// A drive sensor of the drivetemp driver for disk (e.g. "sda") on SCSI
// host `host`: the hwmon folder lives below the disk's SCSI device, and
// the class folder links to it.
inline void driveSensor(const Tree& t, int hwmon, const std::string& disk, int host, const std::string& milli) {
    const std::string scsi = std::to_string(host) + ":0:0:0";
    const std::string dev = "sys/devices/platform/soc/soc:internal-regs/f10a8000.sata/ata" + std::to_string(host + 1) +
                            "/host" + std::to_string(host) + "/target" + scsi.substr(0, scsi.size() - 2) + "/" + scsi;
    const std::string mon = dev + "/hwmon/hwmon" + std::to_string(hwmon);
    t.mkdir(dev + "/block/" + disk);
    t.write(mon + "/name", "drivetemp\n");
    t.write(mon + "/temp1_input", milli + "\n");
    t.write(mon + "/temp1_lowest", "21000\n");
    t.link(mon + "/device", "../../../" + scsi);
    t.link("sys/class/hwmon/hwmon" + std::to_string(hwmon), "../../" + dev.substr(4) + "/hwmon/hwmon" + std::to_string(hwmon));
}

// The SoC's own sensor in the current layout: name and inputs in the hwmon folder.
inline void socSensor(const Tree& t, int hwmon, const std::string& milli) {
    const std::string dev = "sys/devices/platform/soc/soc:internal-regs/f10e4078.thermal";
    const std::string mon = dev + "/hwmon/hwmon" + std::to_string(hwmon);
    t.write(mon + "/name", "armada_thermal\n");
    t.write(mon + "/temp1_input", milli + "\n");
    t.link(mon + "/device", "../../../f10e4078.thermal");
    t.link("sys/class/hwmon/hwmon" + std::to_string(hwmon), "../../" + dev.substr(4) + "/hwmon/hwmon" + std::to_string(hwmon));
}

// A board sensor of the older layout: the hwmon folder holds only the
// device link; name and inputs are the device's own files.
inline void oldLayoutSensor(const Tree& t, int hwmon, const std::string& name, const std::string& i2c,
                            const std::string& milli) {
    const std::string dev = "sys/devices/platform/soc/soc:internal-regs/f1011000.i2c/i2c-0/" + i2c;
    const std::string mon = dev + "/hwmon/hwmon" + std::to_string(hwmon);
    t.write(dev + "/name", name + "\n");
    t.write(dev + "/temp1_input", milli + "\n");
    t.write(dev + "/temp1_max", "80000\n");
    t.mkdir(mon);
    t.link(mon + "/device", "../../../" + i2c);
    t.link("sys/class/hwmon/hwmon" + std::to_string(hwmon), "../../" + dev.substr(4) + "/hwmon/hwmon" + std::to_string(hwmon));
}

// A network interface in /sys/class/net: physical ones have a device link,
// virtual ones live under devices/virtual; master names the bond or bridge
// the interface belongs to; a bond has its bonding folder, a bridge its
// bridge folder.
enum class Iface { Physical, Virtual, Bond, Bridge };
inline void netIface(const Tree& t, const std::string& name, Iface kind, const std::string& master = "") {
    const std::string dev = kind == Iface::Physical ? "sys/devices/platform/soc/soc:internal-regs/f1070000.ethernet/net/" + name
                                                     : "sys/devices/virtual/net/" + name;
    t.write(dev + "/operstate", "up\n");
    if (kind == Iface::Physical) t.link(dev + "/device", "../../../f1070000.ethernet");
    if (kind == Iface::Bond) t.write(dev + "/bonding/mode", "balance-alb 6\n");
    if (kind == Iface::Bridge) t.write(dev + "/bridge/stp_state", "0\n");
    if (!master.empty()) {
        const std::string up = (kind == Iface::Physical ? "../../../../../../virtual/net/" : "../") + master;
        t.link(dev + "/master", up);
        t.link(dev + "/upper_" + master, up);
    }
    t.link("sys/class/net/" + name, "../../" + dev.substr(4));
}

// /proc/net/dev with the kernel's two header lines; rows are
// "name rx tx" with the other counters filled in.
struct NetRow {
    std::string name;
    uint64_t rx, tx;
};
inline std::string procNetDev(const std::vector<NetRow>& rows) {
    std::string out =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    for (const auto& r : rows) {
        out += std::string(r.name.size() < 6 ? 6 - r.name.size() : 0, ' ') + r.name + ": " + std::to_string(r.rx) +
               "  812345    0    0    0     0          0       120 " + std::to_string(r.tx) +
               "  345678    0    0    0     0       0          0\n";
    }
    return out;
}

// A recorded smartctl output from tests/hw/smartctl.
inline std::string recordedSmart(const std::string& file) {
    return std::string(PELRIN_SOURCE_DIR) + "/tests/hw/smartctl/" + file;
}

// A smartctl stand-in: for each device, a recorded output and the exit
// status smartctl exited with when it printed it.
struct SmartRun {
    std::string dev, file;
    int status;
};
inline void smartctlStandIn(const Tree& t, const std::vector<SmartRun>& runs) {
    std::string body = "[ \"$1 $2 $3 $4\" = \"-j -H -A -i\" ] || exit 1\ncase \"$5\" in\n";
    for (const auto& r : runs)
        body += "  " + r.dev + ") /bin/cat '" + recordedSmart(r.file) + "'; exit " + std::to_string(r.status) + ";;\n";
    body += "esac\nexit 2";
    t.tool("smartctl", body);
}

// A two-bay box as its kernel shows it: two disks with a drive sensor each
// (sdb running hot at 58 °C), a USB backup drive behind a bridge smartctl
// cannot talk through, arrays named by mdadm, the SoC sensor, and an app's
// container traffic through docker0 beside the one physical port.
inline void twoBayBox(const Tree& t) {
    for (const char* d : {"sda", "sdb", "sdc", "md0", "md127", "loop0", "mtdblock0"}) t.mkdir(std::string("sys/block/") + d);
    t.write("sys/block/sdc/size", "1953525168\n");
    socSensor(t, 0, "52000");
    driveSensor(t, 1, "sda", 0, "36000");
    driveSensor(t, 2, "sdb", 1, "58000");
    smartctlStandIn(t, {{"/dev/sda", "healthy.json", 0}, {"/dev/sdb", "healthy.json", 0}, {"/dev/sdc", "unknown-type.json", 1}});
    t.write("proc/mdstat",
            "Personalities : [raid1] [linear]\n"
            "md_system : active raid1 sdb1[1] sda1[0]\n"
            "      2097088 blocks [2/2] [UU]\n"
            "\n"
            "md_data : active raid1 sdb2[1] sda2[0]\n"
            "      3902886912 blocks super 1.2 [2/2] [UU]\n"
            "      bitmap: 0/30 pages [0KB], 65536KB chunk\n"
            "\n"
            "unused devices: <none>\n");
    netIface(t, "eth0", Iface::Physical);
    netIface(t, "docker0", Iface::Bridge);
    netIface(t, "veth1a2b3c4", Iface::Virtual, "docker0");
}

}  // namespace pelrin::hw::testing
