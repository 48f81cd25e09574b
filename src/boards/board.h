#pragma once
// The board profiles the installer knows. The installer only ever touches
// hardware it has a profile for; profiles are compiled in, and nothing adds
// one at run time.
//
// HardwareBoards() and SimBoards() are read-only program data (built once,
// safe to read from any thread); consumers copy what they keep.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelrin::boards {

struct Board {
    std::string ID;                        // "ex2-ultra"; release manifests name boards by it
    std::string DisplayName;               // a human name for messages
    std::vector<std::string> ModelMatch;   // lower-case fragments of the model reading
    std::vector<std::string> Compatible;   // device-tree compatible strings (compared ignoring case)
    int64_t MinRAMBytes = 0;               // least installed memory
    std::vector<std::string> TestedUBoot;  // prefixes of validated U-Boot versions; empty: none yet
    bool HardwareValidated = false;        // the install path has been proven on real hardware
    std::string SparePartition;            // MTD label that may take the new boot files; empty: none yet
    std::vector<std::string> Protected;    // MTD labels that must never be written
    std::string Notes;
    // Temperatures the board and its disks may reach, in degrees Celsius
    // (the SoC is specified to 85 °C, drives to about 55 °C). Not reported
    // in the profile's JSON.
    double BoardTempLimitC = 75;
    double DiskTempLimitC = 50;
};

// The profiles used on real hardware.
const std::vector<Board>& HardwareBoards();
// The profiles used in simulator mode.
const std::vector<Board>& SimBoards();

// The first profile (in list order) one of whose ModelMatch fragments occurs
// in the lower-cased model, or nullptr. The pointer points into boards.
const Board* MatchModel(const std::vector<Board>& boards, std::string_view model);

// JSON keys "id", "displayName", "modelMatch", "compatible", "minRamBytes",
// "testedUBoot", "hardwareValidated", "sparePartition", "protected", "notes";
// empty lists are written as [].
void to_json(base::Json& j, const Board& b);

}  // namespace pelrin::boards
