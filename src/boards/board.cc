/*
 * Holds one list of board profiles for hardware and one for simulation, finds a profile by model
 * text and turns profiles into JSON. MatchModel takes the list as a parameter, so the same lookup
 * serves both. Each list is built on the first call and lives until the program ends, so a pointer
 * found in it stays valid.
 */
#include "boards/board.h"

#include "base/text.h"

namespace pelrin::boards {

const std::vector<Board>& HardwareBoards() {
    static const std::vector<Board> list = {
        Board{
            .ID = "ex2-ultra",
            .DisplayName = "EX2 Ultra (Armada 385, 2-bay)",
            .ModelMatch = {"rangerpeak", "ex2ultra", "ex2 ultra", "mcex2u"},
            .Compatible = {"marvell,armada385-db-rp", "wd,mcex2u"},
            .MinRAMBytes = 943718400,
            .TestedUBoot = {},
            .HardwareValidated = false,
            .SparePartition = "",
            .Protected = {"u-boot", "uimage", "uramdisk", "image.cfs", "rescue fw", "config", "reserve1",
                          "reserve2"},
            .Notes = "Surveyed 2026-12-13. Awaiting U-Boot env location and a serial-console boot test.",
        },
    };
    return list;
}

// The profile here has the same ID as the hardware one, so an ID alone does not tell which list a
// profile came from.
const std::vector<Board>& SimBoards() {
    static const std::vector<Board> list = {
        Board{
            .ID = "ex2-ultra",
            .DisplayName = "EX2 Ultra (simulated)",
            .ModelMatch = {"ex2 ultra"},
            .Compatible = {"wd,mcex2u"},
            .MinRAMBytes = 943718400,
            .TestedUBoot = {"U-Boot 2013.01-SIM"},
            .HardwareValidated = true,
            .SparePartition = "reserve1",
            .Protected = {"u-boot", "uimage", "uramdisk", "image.cfs", "rescue fw", "config"},
            .Notes = "Simulator profile. Never used on hardware.",
        },
    };
    return list;
}

const Board* MatchModel(const std::vector<Board>& boards, std::string_view model) {
    // Only the model is lower-cased, so a fragment with a capital letter would never match. "EX2
    // Ultra" becomes "ex2 ultra" and is found; an empty fragment would match every model.
    const std::string lower = base::toLowerASCII(model);
    for (const Board& b : boards) {
        for (const std::string& frag : b.ModelMatch) {
            if (lower.find(frag) != std::string::npos) return &b;
        }
    }
    return nullptr;
}

void to_json(base::Json& j, const Board& b) {
    // Starting from an explicit array keeps the type for a list without entries, such as
    // TestedUBoot of the hardware profile.
    auto list = [](const std::vector<std::string>& v) {
        base::Json a = base::Json::array();
        for (const auto& s : v) a.push_back(s);
        return a;
    };
    j = base::Json::object();
    j["id"] = b.ID;
    j["displayName"] = b.DisplayName;
    j["modelMatch"] = list(b.ModelMatch);
    j["compatible"] = list(b.Compatible);
    j["minRamBytes"] = b.MinRAMBytes;
    j["testedUBoot"] = list(b.TestedUBoot);
    j["hardwareValidated"] = b.HardwareValidated;
    j["sparePartition"] = b.SparePartition;
    j["protected"] = list(b.Protected);
    j["notes"] = b.Notes;
}

}  // namespace pelrin::boards
