// `docker stats` lines as the app list reads them.

#include <cmath>

#include "apps/runtime.h"
#include "fuzz_util.h"

using namespace pelrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::asText(data, size);
    if (auto s = apps::parseStats(text)) {
        base::Json j = *s;
        (void)base::dumpJSON(j);
    }
    (void)apps::parseMem(text);
    return 0;
}
