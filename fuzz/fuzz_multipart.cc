// The multipart reader over arbitrary bodies, fed in chunk sizes the input
// chooses, with the Content-Type parsing in front of it.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_util.h"
#include "http/multipart.h"

using namespace pelrin;

// Draws chunk sizes, buffer size, skipping and Content-Type from the input and leaves the rest as
// the body. MultipartReader pulls that body through ChunkedBody while the outer loop takes parts
// and the inner loop drains them. Part count and total content are both held to the body size, so
// a reader that stops advancing fails a check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> chunks;
    for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i)
        chunks.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 16)
                                          : in.ConsumeIntegralInRange<size_t>(1, 200000));
    const size_t bufSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 8) : 4096;
    const bool skipSome = in.ConsumeBool();
    std::string contentType = in.ConsumeRandomLengthString(300);
    std::string body = in.ConsumeRemainingBytesAsString();

    (void)http::parseMediaType(contentType);
    auto boundary = http::multipartBoundary(contentType);
    // Without a boundary in the header, the fixed one lets the body still reach the reader.
    std::string b = boundary ? *boundary : std::string("XyZ");

    fuzz::ChunkedBody reader(body, chunks);
    http::MultipartReader mr(reader, b);
    std::vector<char> buf(bufSize);
    size_t content = 0, parts = 0;
    for (;;) {
        auto p = mr.next();
        if (!p) {
            // Broken bodies stay broken.
            auto again = mr.next();
            FUZZ_CHECK(!again && again.error().message() == p.error().message(), p.error().message());
            break;
        }
        // A null part is the regular end of the body, unlike the error handled above.
        if (!*p) break;
        ++parts;
        FUZZ_CHECK(parts <= body.size(), "more parts than bytes");
        const std::string& name = (*p)->fileName();
        FUZZ_CHECK(name == "/" || name.find('/') == std::string::npos, name);
        (void)(*p)->formName();
        // Leaves even-numbered parts unread, so the following next() has to get past their content
        // by itself.
        if (skipSome && parts % 2 == 0) continue;
        for (;;) {
            auto n = (*p)->read(buf.data(), buf.size());
            if (!n) break;
            if (*n == 0) break;
            FUZZ_CHECK(*n <= buf.size(), "read past the buffer");
            content += *n;
            FUZZ_CHECK(content <= body.size(), "more content than body");
        }
    }
    return 0;
}
