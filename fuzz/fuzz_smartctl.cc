// smartctl's JSON reports, as the disk list reads them.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_util.h"
#include "hw/linux.h"

using namespace pelrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool failed = in.ConsumeBool();
    std::string out = in.ConsumeRemainingBytesAsString();
    base::Error err("exit status 4");
    hw::DiskHealth d = hw::smartDisk("/dev/sda", out, failed ? &err : nullptr);
    FUZZ_CHECK(d.Dev == "/dev/sda", d.Dev);
    FUZZ_CHECK(d.Evidence.size() <= 4000 + 32, "evidence over the cap");
    base::Json j = d;
    (void)base::dumpJSON(j);
    return 0;
}
