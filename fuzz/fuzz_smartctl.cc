// smartctl's JSON reports, as the disk list reads them.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_util.h"
#include "hw/linux.h"

using namespace pelrin;

// Feeds arbitrary report text with a chosen exit status to smartDisk, checks the result and
// serialises it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int status = in.ConsumeIntegralInRange<int>(-1, 255);
    std::string out = in.ConsumeRemainingBytesAsString();
    base::Error err(status < 0 ? "signal: killed" : "exit status " + std::to_string(status));
    hw::DiskHealth d = hw::smartDisk("/dev/sda", out, status != 0 ? &err : nullptr, status);
    // Only the low four bits block a pass: 64 & 0x0f is 0 and allows it, while 2 does not.
    FUZZ_CHECK(!(d.Passed && (status < 0 || (status & 0x0f))), "passed without a readable health");
    FUZZ_CHECK(d.Dev == "/dev/sda", d.Dev);
    FUZZ_CHECK(d.Evidence.size() <= 4000 + 32, "evidence over the cap");
    base::Json j = d;
    (void)base::dumpJSON(j);
    return 0;
}
