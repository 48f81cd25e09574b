/*
 * Turns the installer's state and its parts into JSON and supplies the fixed recovery texts. The
 * State form nests the others: assigning a Step list, Job or Recovery into the document runs that
 * type's own to_json here. Optional members are left out rather than written as null, so a reader
 * must test for the key.
 */
#include "install/state.h"

namespace pelrin::install {

Recovery recoveryTexts() {
    return Recovery{
        .StockFallback =
            "Stock boot command is kept as stock_bootcmd. If Pelrin fails to boot three times, U-Boot runs it.",
        .USB = "Recovery USB (being validated): restores the boot-flash backup taken during pre-flight, so the "
               "stock firmware is byte-identical again.",
        .Serial = "Last resort: 3.3 V UART at 115200 8N1. Interrupt U-Boot, then: run stock_bootcmd. See "
                  "docs/recovery.md.",
    };
}

void to_json(base::Json& j, const Step& s) {
    j = base::Json::object();
    j["id"] = s.ID;
    j["title"] = s.Title;
    j["target"] = s.Target;
    j["detail"] = s.Detail;
    j["status"] = s.Status;
    // A missing key stands for empty evidence, as before a step has run.
    if (!s.Evidence.empty()) j["evidence"] = s.Evidence;
}

void to_json(base::Json& j, const Job& job) {
    j = base::Json::object();
    j["kind"] = job.Kind;
    j["running"] = job.Running;
    j["progress"] = job.Progress;
    j["message"] = job.Message;
    // The job's start is shown in the box's own zone.
    j["started"] = base::formatRFC3339Local(job.Started);
    if (!job.Err.empty()) j["error"] = job.Err;
}

void to_json(base::Json& j, const Recovery& r) {
    j = base::Json::object();
    j["stockFallback"] = r.StockFallback;
    j["usb"] = r.USB;
    j["serial"] = r.Serial;
}

void to_json(base::Json& j, const State& s) {
    j = base::Json::object();
    j["stage"] = s.Stage;
    j["report"] = s.Report;
    j["ackWarnings"] = s.AckWarnings;
    if (s.Backup) j["backup"] = *s.Backup;
    if (!s.Plan.empty()) j["plan"] = s.Plan;
    j["practiceOk"] = s.PracticeOK;
    // Written even before any practice run, when it carries the zero time; practiceOk is the
    // member that says whether a run passed.
    j["practiceAt"] = base::formatRFC3339Local(s.PracticeAt);
    if (!s.InstallSteps.empty()) j["installSteps"] = s.InstallSteps;
    if (!s.Verify.empty()) j["verify"] = s.Verify;
    if (s.Job) j["job"] = *s.Job;
    j["confirmPhrase"] = s.Confirm;
    j["sim"] = s.Sim;
    j["recovery"] = s.Recovery;
}

}  // namespace pelrin::install
