// Board profiles: model matching and the JSON form the pre-flight report uses.

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "boards/board.h"

namespace pelrin::boards {
namespace {

// Looks up board profiles by the model text read from a box, then pins the contents of the
// built-in profiles and their JSON form. The lookup returns a pointer to an element of the list it
// was given, or null when nothing matches. Real and simulated boards live in separate lists, so
// the same text can match in one and not in the other: "mcex2u" names a hardware board but no
// simulated one.
TEST(MatchModel, Table) {
    struct Case {
        const char* name;
        bool sim;
        std::string model;
        bool matches;
    };
    const Case cases[] = {
        {"empty model", false, "", false},
        {"plain EX2 Ultra", false, "WD My Cloud EX2 Ultra", true},
        {"joined sources, first names the board", false, "WD My Cloud EX2 Ultra | MyCloudEX2Ultra", true},
        {"joined sources, second names the board", false, "something | ex2ultra", true},
        {"capitals", false, "RANGERPEAK", true},
        {"compact name", false, "MCEX2U", true},
        {"other model", false, "WD My Cloud EX4100", false},
        {"sim: only mcex2u", true, "mcex2u", false},
        {"sim: EX2 Ultra", true, "WD My Cloud EX2 Ultra", true},
        {"sim: other model", true, "WD My Cloud EX4100", false},
    };
    for (const Case& c : cases) {
        const auto& list = c.sim ? SimBoards() : HardwareBoards();
        const Board* b = MatchModel(list, c.model);
        if (c.matches) {
            ASSERT_NE(b, nullptr) << c.name;
            EXPECT_EQ(b, &list.front()) << c.name << ": the pointer points into the list";
            EXPECT_EQ(b->ID, "ex2-ultra") << c.name;
        } else {
            EXPECT_EQ(b, nullptr) << c.name;
        }
    }
}

// "box" is the second pattern of "a" and the first of "b", yet "a" wins: the order of the profiles
// decides, not the position of the pattern inside a profile.
TEST(MatchModel, FirstProfileInListOrderWins) {
    std::vector<Board> list = {
        Board{.ID = "a", .ModelMatch = {"zzz", "box"}},
        Board{.ID = "b", .ModelMatch = {"box"}},
    };
    const Board* b = MatchModel(list, "Some BOX");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ID, "a");
    // An empty list gives null, so callers must test the pointer before using it.
    EXPECT_EQ(MatchModel({}, "box"), nullptr);
}

TEST(Boards, ProfilesDescribeSurveyedAndSimulatedBoards) {
    ASSERT_EQ(HardwareBoards().size(), 1u);
    ASSERT_EQ(SimBoards().size(), 1u);
    const Board& hw = HardwareBoards().front();
    EXPECT_FALSE(hw.HardwareValidated);
    EXPECT_TRUE(hw.TestedUBoot.empty());
    EXPECT_TRUE(hw.SparePartition.empty());
    // 943718400 bytes are 900 MiB (900 × 1048576).
    EXPECT_EQ(hw.MinRAMBytes, 943718400);
    EXPECT_EQ(hw.Protected.size(), 8u);
    const Board& sim = SimBoards().front();
    EXPECT_TRUE(sim.HardwareValidated);
    EXPECT_EQ(sim.SparePartition, "reserve1");
    EXPECT_EQ(sim.TestedUBoot, std::vector<std::string>{"U-Boot 2013.01-SIM"});
    EXPECT_EQ(sim.Protected.size(), 6u);
    // The spare partition must stay out of the protected list, or one partition would be both
    // spare and protected.
    for (const auto& p : sim.Protected) EXPECT_NE(p, sim.SparePartition);
}

TEST(Boards, JsonKeepsFieldOrderAndWritesEmptyListsAsArrays) {
    base::Json j = HardwareBoards().front();
    // Comparing the dumped text, not the parsed value, also pins the order of the keys.
    EXPECT_EQ(base::dumpJSON(j),
              R"j({"id":"ex2-ultra","displayName":"EX2 Ultra (Armada 385, 2-bay)",)j"
              R"j("modelMatch":["rangerpeak","ex2ultra","ex2 ultra","mcex2u"],)j"
              R"j("compatible":["marvell,armada385-db-rp","wd,mcex2u"],"minRamBytes":943718400,)j"
              R"j("testedUBoot":[],"hardwareValidated":false,"sparePartition":"",)j"
              R"j("protected":["u-boot","uimage","uramdisk","image.cfs","rescue fw","config","reserve1","reserve2"],)j"
              R"j("notes":"Surveyed 2026-12-13. Awaiting U-Boot env location and a serial-console boot test."})j");
    // A default Board has nothing in its lists, and they must still become [] and not null.
    base::Json empty = Board{};
    EXPECT_TRUE(empty["modelMatch"].is_array());
    EXPECT_TRUE(empty["protected"].is_array());
}

}  // namespace
}  // namespace pelrin::boards
