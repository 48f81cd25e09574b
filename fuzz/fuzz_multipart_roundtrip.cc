// A body built from random parts parses back into exactly those parts,
// however it is split across reads.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_util.h"
#include "base/text.h"
#include "http/multipart.h"

using namespace pelrin;

namespace {

struct Part {
    std::string name, file, type, content;
};

// A parameter value that survives quoting: no quote, backslash, CR or LF
// (browsers percent-encode those), at least one character.
std::string paramValue(FuzzedDataProvider& in) {
    std::string s = in.ConsumeRandomLengthString(40);
    std::string out;
    for (char c : s)
        if (c != '"' && c != '\\' && c != '\r' && c != '\n' && c != '\0' && c != '/') out += c;
    if (out.empty()) out = "x";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Boundary: 1 to 70 characters of the RFC 2046 alphabet, not ending in a space.
    static constexpr std::string_view kAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    std::string boundary;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 70); n > 0; --n)
        boundary += kAlphabet[in.ConsumeIntegralInRange<size_t>(0, kAlphabet.size() - 1)];

    std::vector<Part> parts;
    for (int n = in.ConsumeIntegralInRange(0, 12); n > 0 && in.remaining_bytes() > 0; --n) {
        Part p;
        p.name = paramValue(in);
        if (in.ConsumeBool()) p.file = paramValue(in);
        if (in.ConsumeBool()) p.type = "application/octet-stream";
        // Content with pieces of the delimiter inside: "\r\n--" + a prefix
        // of the boundary must never end a part early.
        std::string c = in.ConsumeRandomLengthString(3000);
        if (in.ConsumeBool() && !c.empty()) {
            size_t at = in.ConsumeIntegralInRange<size_t>(0, c.size());
            std::string near = "\r\n--" + boundary.substr(0, in.ConsumeIntegralInRange<size_t>(0, boundary.size() - 1));
            c.insert(at, near);
        }
        // A sender picks a boundary that its content does not hold (RFC 2046
        // section 5.1.1); the header block's last line break counts as well.
        if (("\r\n" + c + "\r\n").find("\r\n--" + boundary) != std::string::npos) return 0;
        p.content = std::move(c);
        parts.push_back(std::move(p));
    }
    std::vector<size_t> chunks;
    for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 5000));
    const size_t bufSize = in.ConsumeIntegralInRange<size_t>(1, 9000);
    std::string preamble = in.ConsumeBool() ? "preamble text\r\n" : "";

    std::string body = preamble;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.file.empty()) body += "; filename=\"" + p.file + "\"";
        body += "\r\n";
        if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
        body += "\r\n" + p.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";

    fuzz::ChunkedBody reader(body, chunks);
    http::MultipartReader mr(reader, boundary);
    std::vector<char> buf(bufSize);
    for (size_t i = 0;; ++i) {
        auto p = mr.next();
        FUZZ_CHECK(p.has_value(), p.error().message());
        if (!*p) {
            FUZZ_CHECK(i == parts.size(), "fewer parts than sent");
            break;
        }
        FUZZ_CHECK(i < parts.size(), "more parts than sent");
        FUZZ_CHECK((*p)->formName() == parts[i].name, (*p)->formName());
        FUZZ_CHECK((*p)->fileName() == parts[i].file, (*p)->fileName());
        FUZZ_CHECK((*p)->headers().get("Content-Type") == parts[i].type, parts[i].type);
        std::string got;
        for (;;) {
            auto n = (*p)->read(buf.data(), buf.size());
            FUZZ_CHECK(n.has_value(), n.error().message());
            if (*n == 0) break;
            got.append(buf.data(), *n);
        }
        if (got != parts[i].content && std::getenv("PELRIN_FUZZ_DEBUG"))
            std::fprintf(stderr, "boundary %s\nbody %s\nwant %s\ngot  %s\n", base::quote(boundary).c_str(),
                         base::quote(body).c_str(), base::quote(parts[i].content).c_str(), base::quote(got).c_str());
        FUZZ_CHECK(got == parts[i].content, "content differs");
    }
    return 0;
}
