// /proc/mdstat texts.

#include "fuzz_util.h"
#include "hw/linux.h"

using namespace pelrin;

// Parses the input as mdstat text, checks the array count and the md name prefix, then writes each
// array as JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto arrays = hw::ParseMdstat(fuzz::asText(data, size));
    FUZZ_CHECK(arrays.size() <= size, "more arrays than bytes");
    for (const auto& a : arrays) {
        FUZZ_CHECK(a.Name.rfind("md", 0) == 0, a.Name);
        base::Json j = a;
        (void)base::dumpJSON(j);
    }
    return 0;
}
