// A release directory as a download or a USB stick brings it: the manifest,
// its signature file and the names it lists, and the base64 reader.

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_util.h"
#include "release/manifest.h"
#include "release/signature.h"

using namespace pelrin;

// Writes a manifest and its signature file into a release folder, then loads, verifies and
// serialises the manifest. The base64 check on the signature text runs first and does not depend
// on the manifest loading. The two fixed files are written once and stay for later runs, while the
// manifest and signature are replaced every time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Scratch dir;
    static bool once = [] {
        dir.write("release/kernel.img", "kernel bytes");
        // Lies beside the release folder, so a listed ../outside.img names a file that really
        // exists.
        dir.write("outside.img", "not in the release");
        return true;
    }();
    (void)once;
    FuzzedDataProvider in(data, size);
    std::string sig = in.ConsumeRandomLengthString(200);
    std::string manifest = in.ConsumeRemainingBytesAsString();
    if (auto b = release::decodeBase64(sig)) {
        // Accepted text must encode back to itself: QQ== and QR== hold the same byte, but only the
        // first passes.
        FUZZ_CHECK(release::encodeBase64(*b) == sig, "base64 is not canonical");
    }
    const std::string rel = dir.path() + "/release";
    dir.write("release/manifest.json", manifest);
    dir.write("release/manifest.json.sig", sig);
    auto m = release::LoadManifest(rel);
    if (!m) return 0;
    FUZZ_CHECK(m->Raw == manifest, "the signature would be checked over other bytes");
    auto keys = release::TrustedKeys(true);
    keys.push_back("not base64");
    keys.push_back(release::encodeBase64("short"));
    auto check = release::VerifySignature(rel, m->Raw, keys);
    FUZZ_CHECK(!check.Valid, "a fuzzed manifest verified");
    if (m->Manifest.Files.size() <= 8) {
        if (auto hashes = release::VerifyHashes(rel, m->Manifest)) {
            for (const auto& h : *hashes)
                if (h.Name.find('/') != std::string::npos || h.Name.rfind('.', 0) == 0 || h.Name.empty())
                    FUZZ_CHECK(!h.OK && h.Actual.rfind("refused", 0) == 0, h.Name);
        }
    }
    base::Json j = m->Manifest;
    (void)base::dumpJSON(j);
    return 0;
}
