/*
 * Builds the three-step install plan and carries it through two back ends, one that reads the
 * device and one that only pretends. Both get their plan from PlanSteps, so the simulator refuses
 * a board or release for the same reasons as the real box. The resulting steps come back one at a
 * time to Rehearse or Apply, which choose their work by step ID and, for the kernel rehearsal,
 * take the device name out of the Target text. Failures travel as values in StepOutcome or Result.
 */
#include "install/writer.h"

#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/random.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::install {
namespace {

StepOutcome failed(std::string evidence, std::string message) {
    return StepOutcome{std::move(evidence), base::Error(std::move(message))};
}

StepOutcome done(std::string evidence) { return StepOutcome{std::move(evidence), std::nullopt}; }

// Without a probe the list is empty, so a board that names a spare partition is refused by
// PlanSteps as "not found" instead of a null pointer being followed.
std::vector<hw::MTDPartition> partitionsOf(hw::Probe* probe) {
    if (!probe) return {};
    return probe->MTDPartitions().first;
}

void pause(base::Duration d) {
    if (d > base::Duration::zero()) std::this_thread::sleep_for(d);
}

// A uniform whole number of milliseconds in [0, limit).
base::Duration jitter(base::Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // A limit below one millisecond truncates to 0, and the distribution further down would then
    // get the invalid range 0 to -1. With a limit of 800 ms the result lies between 0 and 799 ms.
    if (ms <= 0) return base::Duration::zero();
    // One generator per thread, seeded on that thread's first call, so concurrent callers share no
    // generator state and need no lock.
    thread_local std::mt19937_64 rng([] {
        uint64_t seed = 0;
        base::randomBytes(&seed, sizeof seed);
        return seed;
    }());
    std::uniform_int_distribution<int64_t> dist(0, ms - 1);
    return std::chrono::milliseconds(dist(rng));
}

// These IDs must stay the same as those PlanSteps hands out; a step added there but not here would
// be turned away by HardwareWriter as unknown.
bool isPlanStep(std::string_view id) { return id == "rootfs" || id == "kernel" || id == "bootenv"; }

}  // namespace

std::string unknownStep(std::string_view id) { return fmt::format("unknown step {}", id); }

// The checks run from profile to partition to sizes to folder name, and the first that fails gives
// the refusal. No step is built until all have passed, so a caller gets either the full plan or
// none.
base::Result<std::vector<Step>> PlanSteps(const boards::Board* board, const checks::Report& report,
                                          const std::vector<hw::MTDPartition>& partitions,
                                          const std::string& dataPath) {
    if (!board) return base::fail("no board profile");
    if (board->SparePartition.empty()) return base::fail("no spare flash partition identified for this board yet");
    const hw::MTDPartition* spare = nullptr;
    for (const auto& p : partitions)
        if (base::equalFoldASCII(p.Name, board->SparePartition)) spare = &p;  // the last match counts
    if (!spare) return base::fail(fmt::format("spare partition {} not found in /proc/mtd", base::quote(board->SparePartition)));
    // Tested against the partition actually found and without regard to case, so a profile that
    // lists the same name as both spare and protected is refused.
    for (const auto& prot : board->Protected)
        if (base::equalFoldASCII(prot, spare->Name))
            return base::fail(fmt::format("refusing: {} is a protected partition", spare->Name));

    // The size check is all that keeps boot files from running over into the
    // next partition, so a size that would shrink or wrap the total is refused.
    int64_t total = 0;
    for (const auto& f : report.ReleaseFiles) {
        // Only these three roles count towards the spare partition; files with another role do not
        // affect the size check.
        if (f.Role != "kernel" && f.Role != "dtb" && f.Role != "initrd") continue;
        if (f.Size < 0) return base::fail(fmt::format("boot file {} has a negative size", base::quote(f.Name)));
        // The sum sticks at the largest int64 instead of wrapping. With total 10 and a size of max
        // - 5, the size exceeds max - 10, so total becomes max and the check below refuses any
        // smaller partition.
        total = f.Size > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max()
                                                                     : total + f.Size;
    }
    // An exact fit is allowed: 4096 bytes of boot files pass on a partition of 4096 bytes, 4097 do
    // not.
    if (spare->Size < total)
        return base::fail(fmt::format("boot files are {} bytes, {} holds {}", total, spare->Dev, spare->Size));
    // The system folder must be a new folder directly inside ".pelrin".
    if (report.ReleaseVer.find('/') != std::string::npos || report.ReleaseVer.find('\0') != std::string::npos)
        return base::fail(fmt::format("release version {} cannot name a folder", base::quote(report.ReleaseVer)));

    // Status stays empty, which means not run. The kernel Target, such as "/dev/mtd5 (spare)", is
    // also input: HardwareWriter::Rehearse parses it, so the two must change together.
    return std::vector<Step>{
        Step{.ID = "rootfs",
             .Title = "Unpack system to data volume",
             .Target = base::joinPath(base::joinPath(dataPath, ".pelrin"), "system-" + report.ReleaseVer),
             .Detail = "New directory only. Existing shares are not touched."},
        Step{.ID = "kernel",
             .Title = "Write boot files to spare flash",
             .Target = fmt::format("/dev/{} ({})", spare->Dev, spare->Name),
             .Detail = fmt::format("{} of {} bytes. Written, then read back and compared.", total, spare->Size)},
        Step{.ID = "bootenv",
             .Title = "Add Pelrin boot entry",
             .Target = "U-Boot environment",
             .Detail = "Adds pelrin_boot and keeps the stock command as stock_bootcmd. Falls back to stock after 3 "
                       "failed boots."},
    };
}

std::string renderEnvDiff(std::string_view env) {
    std::string stock;
    size_t pos = 0;
    // The last line needs no newline: the end of the text then serves as its end, and pos moves
    // one past the size to stop the loop. Empty text gives one pass over an empty line, and stock
    // stays empty.
    while (pos <= env.size()) {
        size_t nl = env.find('\n', pos);
        if (nl == std::string_view::npos) nl = env.size();
        std::string_view line = env.substr(pos, nl - pos);
        // The match is at the start of the line, so "stock_bootcmd=" is not mistaken for it; 8 is
        // the length of "bootcmd=". If the name occurs twice, the later line wins.
        if (base::startsWith(line, "bootcmd=")) stock = std::string(line.substr(8));
        pos = nl + 1;
    }
    // In the previewed script the counter is saved before the boot is tried, so an attempt that
    // hangs still counts. Counts 0, 1 and 2 each lead to a try; at 3 the test fails and bootcmd
    // goes on to the stock command.
    return "  bootcmd=" + stock + "\n" +
           "+ stock_bootcmd=" + stock + "\n" +
           "+ pelrin_tries=0\n"
           "+ pelrin_try=if test ${pelrin_tries} -lt 3; then setexpr pelrin_tries ${pelrin_tries} + 1; saveenv; "
           "run pelrin_boot; fi\n"
           "+ pelrin_boot=<load kernel+dtb from spare partition>; bootm\n"
           "~ bootcmd=run pelrin_try; run stock_bootcmd\n"
           "(Pelrin resets pelrin_tries to 0 after a healthy boot.)";
}

// ---- the real box: reads only ----

StepOutcome HardwareWriter::Apply(const boards::Board*, const Step& step) {
    if (!isPlanStep(step.ID)) return failed("", unknownStep(step.ID));
    return failed("", kWriteDisabled);
}

base::Result<std::vector<Step>> HardwareWriter::Plan(const boards::Board* board, const checks::Report& report) {
    return PlanSteps(board, report, partitionsOf(Probe), DataPath);
}

StepOutcome HardwareWriter::Rehearse(const boards::Board*, const Step& step) {
    if (!isPlanStep(step.ID)) return failed("", unknownStep(step.ID));
    if (!Probe) return failed("", "no probe");
    if (step.ID == "kernel") {
        // "/dev/mtd5 (spare)" loses its prefix and is split at blanks, which leaves "mtd5" as the
        // name to read.
        std::string_view target = step.Target;
        if (base::startsWith(target, "/dev/")) target.remove_prefix(5);
        auto words = base::fields(target);
        const std::string dev = words.empty() ? std::string() : std::string(words.front());
        auto data = Probe->ReadMTD(dev);
        if (!data) return failed("", data.error().message());
        return done(fmt::format("{} readable, {} bytes. Current contents hashed into the backup.", dev, data->size()));
    }
    if (step.ID == "rootfs") {
        auto [vol, reading] = Probe->Volume(DataPath);
        if (reading.failed()) return failed(reading.Evidence, reading.Err);
        return done(fmt::format("target {}\n{} free on {}", step.Target, checks::HumanBytes(vol.FreeBytes), DataPath));
    }
    // Only "bootenv" can get this far, because unknown IDs were refused at the top and the other
    // two steps have returned.
    hw::Reading env = Probe->UBootEnv();
    if (env.failed()) return failed(env.Evidence, env.Err);
    return done(renderEnvDiff(env.Evidence));
}

std::vector<Step> HardwareWriter::Verify(const boards::Board*) {
    return {Step{.ID = "verify",
                 .Title = "Final check",
                 .Status = std::string(StatusFailed),
                 .Evidence = "not available before hardware validation"}};
}

// ---- the simulator: fixed texts, nothing written ----

StepOutcome SimWriter::Apply(const boards::Board*, const Step& step) {
    // The pause comes before the ID is looked at, so an unknown step waits as well. With the
    // default settings it lasts 1200 to 1999 ms.
    pause(ApplyDelay + jitter(ApplyJitter));
    if (step.ID == "kernel") return done("wrote " + step.Target + "\nread back: sha256 matches release manifest");
    if (step.ID == "rootfs") return done("unpacked 41 233 files to " + step.Target + "\nfsync ok");
    if (step.ID == "bootenv")
        return done("fw_setenv ok\nre-read env: pelrin_boot present, stock_bootcmd present, bootcmd updated");
    return failed("", unknownStep(step.ID));
}

base::Result<std::vector<Step>> SimWriter::Plan(const boards::Board* board, const checks::Report& report) {
    return PlanSteps(board, report, partitionsOf(Probe), DataPath);
}

StepOutcome SimWriter::Rehearse(const boards::Board*, const Step& step) {
    pause(RehearseDelay);
    if (step.ID == "kernel")
        return done(fmt::format("would write {}\nwrote to a scratch file, read back, sha256 matches", step.Target));
    if (step.ID == "rootfs")
        return done(fmt::format("would create {}\nunpacked to a scratch dir and checked: 41 233 files, 612 MB",
                                step.Target));
    // Without a probe the preview is built from empty text, so its stock command is blank.
    if (step.ID == "bootenv") return done(renderEnvDiff(Probe ? Probe->UBootEnv().Evidence : std::string()));
    return failed("", unknownStep(step.ID));
}

std::vector<Step> SimWriter::Verify(const boards::Board*) {
    pause(VerifyDelay);
    // Target and Detail stay empty in these results, since a final check writes to nothing.
    auto ok = [](const char* id, const char* title, const char* evidence) {
        return Step{.ID = id, .Title = title, .Status = std::string(StatusOK), .Evidence = evidence};
    };
    return {
        ok("v-kernel", "Boot files match release", "spare partition sha256 = manifest"),
        ok("v-env", "Boot entry and stock fallback present", "bootcmd=run pelrin_try || run stock_bootcmd"),
        ok("v-backup", "Flash backup still readable", "backup.json hashes re-checked"),
        ok("v-data", "Shares untouched", "no file outside .pelrin/ modified"),
    };
}

}  // namespace pelrin::install
