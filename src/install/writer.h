#pragma once
// The install back end: the plan of three steps, and the writers that
// rehearse, apply and verify them.
//
// The plan writes the boot entry last, so a failure in an earlier step
// leaves the stock boot path untouched. HardwareWriter rehearses for real
// (it only reads: the spare flash partition, the data volume, the U-Boot
// environment) and refuses every apply step; this build never writes the
// boot flash or the U-Boot environment. SimWriter pretends every step with
// fixed texts and short pauses and writes nothing at all.
//
// Writers keep no state of their own and take no locks; the installer calls
// them from its one background job. The probe is not owned and must outlive
// the writer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "boards/board.h"
#include "checks/checks.h"
#include "hw/probe.h"
#include "install/state.h"

namespace pelrin::install {

// What a rehearsed or applied step observed or did; Err is set when the
// step failed (Evidence may still say what was tried).
struct StepOutcome {
    std::string Evidence;
    std::optional<base::Error> Err;
    bool ok() const { return !Err.has_value(); }
};

// The board is the profile the current pre-flight report matched, or
// nullptr when none did.
class Writer {
public:
    virtual ~Writer() = default;
    // Carries out one install step for real.
    virtual StepOutcome Apply(const boards::Board* board, const Step& step) = 0;
    // Builds the install plan.
    virtual base::Result<std::vector<Step>> Plan(const boards::Board* board, const checks::Report& report) = 0;
    // Tries one step without changing anything.
    virtual StepOutcome Rehearse(const boards::Board* board, const Step& step) = 0;
    // The final check after every step was applied; a result whose status
    // is not "ok" means the install must not be trusted.
    virtual std::vector<Step> Verify(const boards::Board* board) = 0;
};

// The three plan steps "rootfs", "kernel", "bootenv", in that order, or the
// reason there can be no plan: "no board profile", "no spare flash
// partition identified for this board yet", "spare partition %q not found
// in /proc/mtd", "refusing: %s is a protected partition", "boot files are
// %d bytes, %s holds %d". A release version holding "/" (which would put the
// system folder outside ".pelrin") and a boot file with a negative size are
// refused as well.
base::Result<std::vector<Step>> PlanSteps(const boards::Board* board, const checks::Report& report,
                                          const std::vector<hw::MTDPartition>& partitions,
                                          const std::string& dataPath);

// The seven-line preview of the planned U-Boot environment change, from the
// environment text (one "name=value" per line).
std::string renderEnvDiff(std::string_view env);

// The texts of a refused or unknown step.
inline constexpr const char* kWriteDisabled =
    "hardware write path is disabled in this build until hardware validation is complete";
std::string unknownStep(std::string_view id);

class HardwareWriter : public Writer {
public:
    HardwareWriter(hw::Probe* probe, std::string dataPath) : Probe(probe), DataPath(std::move(dataPath)) {}

    hw::Probe* Probe;
    std::string DataPath;

    // Always refused with kWriteDisabled (an unknown step with unknownStep).
    StepOutcome Apply(const boards::Board* board, const Step& step) override;
    base::Result<std::vector<Step>> Plan(const boards::Board* board, const checks::Report& report) override;
    StepOutcome Rehearse(const boards::Board* board, const Step& step) override;
    // One failed step: there is no final check before hardware validation.
    std::vector<Step> Verify(const boards::Board* board) override;
};

class SimWriter : public Writer {
public:
    SimWriter(hw::Probe* probe, std::string dataPath) : Probe(probe), DataPath(std::move(dataPath)) {}

    hw::Probe* Probe;
    std::string DataPath;
    // The pauses that make the simulated steps look like work; Apply adds a
    // uniform random extra below ApplyJitter. Set them before use.
    base::Duration RehearseDelay = std::chrono::milliseconds(700);
    base::Duration ApplyDelay = std::chrono::milliseconds(1200);
    base::Duration ApplyJitter = std::chrono::milliseconds(800);
    base::Duration VerifyDelay = std::chrono::milliseconds(900);

    StepOutcome Apply(const boards::Board* board, const Step& step) override;
    base::Result<std::vector<Step>> Plan(const boards::Board* board, const checks::Report& report) override;
    StepOutcome Rehearse(const boards::Board* board, const Step& step) override;
    std::vector<Step> Verify(const boards::Board* board) override;
};

}  // namespace pelrin::install
