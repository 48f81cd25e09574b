// The installer's reading of the box: the pre-flight checks over readings
// that come from the input (device-tree model and compatible strings, the
// U-Boot version and environment, /proc/mtd, memory, disks, the volume, a
// release manifest), then the board match, the install plan and the
// environment preview built from them. The input is those texts separated
// by NUL NUL.

#include "checks/checks.h"
#include "fuzz_util.h"
#include "hw/linux.h"
#include "install/writer.h"
#include "support/fake_probe.h"

using namespace pelrin;

namespace {

// Runs the installer's checks and planning over a probe whose readings come from the input. The
// entry point splits the text into seven fields, puts four straight into this probe, and writes
// two as files below a scratch folder. Reports, plans and the environment preview are then built
// from the same probe. Readings not overridden here come from FakeProbe.
class InputProbe : public test::FakeProbe {
public:
    std::string model, compatible, ubootVersion, ubootEnv;
    std::vector<hw::MTDPartition> parts;
    hw::Reading mtd;
    int64_t mem = 0;

    hw::Reading Model() override { return {model, "/proc/device-tree/model", model, model.empty() ? "unreadable" : ""}; }
    hw::Reading BoardRevision() override { return {compatible, "/proc/device-tree/compatible", compatible, ""}; }
    hw::Reading UBootVersion() override { return {ubootVersion, "fw_printenv ver", ubootVersion, ""}; }
    hw::Reading UBootEnv() override { return {ubootEnv, "fw_printenv", ubootEnv, ubootEnv.empty() ? "no env" : ""}; }
    std::pair<std::vector<hw::MTDPartition>, hw::Reading> MTDPartitions() override { return {parts, mtd}; }
    std::pair<int64_t, hw::Reading> MemoryBytes() override { return {mem, {std::to_string(mem), "/proc/meminfo", "", ""}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The folder is shared by all runs in the process, so each run must rewrite both files it
    // uses.
    static fuzz::Scratch dir;
    std::string_view text = fuzz::asText(data, size);
    std::string field[7];
    for (auto& f : field) {
        // The explicit length 2 matters: built from the literal alone, the view would stop at the
        // first NUL and be empty.
        auto sep = text.find(std::string_view("\0\0", 2));
        // With no separator left, substr takes the whole rest and the later fields become empty.
        // For example, a NUL NUL b gives "a", "b" and five empty fields.
        f = std::string(text.substr(0, sep));
        text = sep == std::string_view::npos ? std::string_view{} : text.substr(sep + 2);
    }
    InputProbe probe;
    probe.model = field[0];
    probe.compatible = field[1];
    probe.ubootVersion = field[2];
    probe.ubootEnv = field[3];
    dir.write("root/proc/mtd", field[4]);
    // Partitions go through the real parser, so the probe holds what it makes of the text.
    std::tie(probe.parts, probe.mtd) = hw::Linux(dir.path() + "/root").MTDPartitions();
    // Memory is a hash of the field, not a number parsed from it; the mask keeps it between 0 and
    // 2147483647.
    probe.mem = static_cast<int64_t>(std::hash<std::string>{}(field[5]) & 0x7fffffff);
    dir.write("release/manifest.json", field[6]);

    for (bool sim : {false, true}) {
        checks::Env env{.Probe = &probe,
                        .Boards = sim ? boards::SimBoards() : boards::HardwareBoards(),
                        .Sim = sim,
                        .DataPath = dir.path() + "/data",
                        .ReleaseDir = dir.path() + "/release"};
        checks::Report report = checks::Run(env);
        // The count must be 13 for both board sets and whatever the readings, so adding or
        // removing a check means changing this number.
        FUZZ_CHECK(report.Results.size() == 13, std::to_string(report.Results.size()));
        base::Json j = report;
        (void)base::dumpJSON(j);
        const boards::Board* board = boards::MatchModel(env.Boards, probe.model);
        if (auto plan = install::PlanSteps(board, report, probe.parts, env.DataPath)) {
            for (const auto& step : *plan) {
                base::Json s = step;
                (void)base::dumpJSON(s);
            }
        }
    }
    std::string preview = install::renderEnvDiff(probe.ubootEnv);
    (void)preview;
    for (const auto& p : probe.parts) {
        std::string safe = checks::safeName(p.Name);
        for (char c : safe) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_', safe);
    }
    return 0;
}
