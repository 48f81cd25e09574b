/*
 * Builds a small signed release that VerifyHashes and VerifySignature can check like a real one.
 * For each table entry it generates the content, writes the file and records the hash of the same
 * bytes in the manifest. The manifest comes after the files because it needs their hashes, and the
 * signature comes last because it covers the manifest text.
 */
#include "release/sim_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

#include "base/json.h"
#include "base/state_file.h"
#include "base/time.h"
#include "release/manifest.h"
#include "release/signature.h"

#ifndef PELRIN_VERSION
#define PELRIN_VERSION "0.1.0-dev"
#endif

namespace pelrin::release {
namespace {

struct DemoFile {
    const char* name;
    const char* role;
    int64_t size;
};

constexpr DemoFile kDemoFiles[] = {
    {"zImage", "kernel", 4194304},
    {"armada-385-ex2-ultra.dtb", "dtb", 24576},
    {"initrd.img", "initrd", 524288},
    {"rootfs.tar.zst", "rootfs", 8388608},
};

// The digest of the name repeated until the file has its size.
std::string demoContent(std::string_view name, int64_t size) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), d, &len, EVP_sha256(), nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    // Byte i is d[i % 32], so bytes 0, 32 and 64 are equal. The content depends only on name and
    // size, which keeps the hashes the same from run to run.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(d[i % 32]);
    return out;
}

}  // namespace

base::Status makeSimRelease(const std::string& dir) {
    if (auto st = base::makeDirs(dir, 0755); !st) return st;

    const base::Time now = base::Time::now();
    base::Json m = base::Json::object();
    m["product"] = "Pelrin OS";
    m["version"] = PELRIN_VERSION;
    m["boards"] = base::Json::array({"ex2-ultra"});
    // Going through whole seconds drops the fraction from the time.
    m["builtAt"] = base::formatRFC3339(base::Time::fromUnix(now.unixSeconds()));
    m["minFreeMB"] = 4096;
    m["files"] = base::Json::array();

    for (const DemoFile& f : kDemoFiles) {
        const std::string content = demoContent(f.name, f.size);
        if (auto st = base::writeFile(base::joinPath(dir, f.name), content, 0644); !st) return st;
        base::Json entry = base::Json::object();
        entry["name"] = f.name;
        entry["role"] = f.role;
        entry["size"] = f.size;
        entry["sha256"] = sha256Hex(content);
        m["files"].push_back(std::move(entry));
    }

    const std::string manifest = base::dumpJSON(m, 2);
    if (auto st = base::writeFile(base::joinPath(dir, "manifest.json"), manifest, 0644); !st) return st;

    // Signs the very string written above. Dumping the JSON again with another indent would give
    // other bytes and a signature that does not match.
    auto sig = signEd25519(DevKey(), manifest);
    if (!sig) return base::fail(sig.error());
    return base::writeFile(base::joinPath(dir, "manifest.json.sig"), encodeBase64(*sig) + "\n", 0644);
}

}  // namespace pelrin::release
