// Webhook URLs as admins type them, and the reply heads webhook servers send.

#include "fuzz_util.h"
#include "monitor/http_post.h"

using namespace pelrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(fuzz::asText(data, size));
    if (auto u = monitor::parsePostURL(text)) {
        FUZZ_CHECK(!u->host.empty() && u->port != 0, text);
        FUZZ_CHECK(u->target.starts_with('/'), u->target);
        // Nothing that could end the request line or add a header.
        FUZZ_CHECK(u->target.find_first_of(" \r\n#") == std::string::npos, u->target);
        FUZZ_CHECK(u->host.find_first_of(" \r\n/@[]") == std::string::npos, u->host);
    }
    const int status = monitor::replyStatus(text);
    FUZZ_CHECK(status == -1 || status == 0 || (status >= 200 && status <= 999), std::to_string(status));
    return 0;
}
