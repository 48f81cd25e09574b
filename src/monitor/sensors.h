#pragma once
// The temperatures the sampler may read every few seconds: every hwmon
// sensor of the board, but none of a disk's. The kernel's drivetemp sensor
// asks the disk itself, which can keep a spun-down disk awake; disks'
// temperatures come from the half-hourly SMART reading instead.

#include <map>
#include <string>

namespace pelrin::monitor {

// Keys as the probe names them: the sensor's name file + "/" + "tempN".
std::map<std::string, double> boardTemperatures(const std::string& root = "/");

}  // namespace pelrin::monitor
