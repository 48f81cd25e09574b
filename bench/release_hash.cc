// Release verification of a manifest whose files total 1 GiB: the agent's
// streamed hashing against `openssl dgst -sha256` over the same files, in
// one run. Prints wall times and the ratio; never fails on speed.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/json.h"
#include "release/manifest.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills a per-process temporary folder with four files of the same pseudo-random bytes and a
// manifest of their hashes, then loads that manifest back the way a release is loaded.
// VerifyHashes and an openssl child process take turns over the files for three rounds. The
// fastest round of each side gives the printed rates, so one disturbed round does not spoil the
// result.
int main() {
    const fs::path dir = fs::temp_directory_path() / ("pelrin-bench-release-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    for (auto& c : chunk) c = static_cast<char>(rng());
    pelrin::base::Json files = pelrin::base::Json::array();
    std::string paths;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        std::ofstream out(dir / name, std::ios::binary);
        // 256 writes of the 1 MiB chunk make 268,435,456 bytes, which must match the size of 256
        // << 20 given in the manifest.
        for (int m = 0; m < 256; ++m) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Closing flushes the stream's buffer, so the hash taken next covers the whole file.
        out.close();
        files.push_back({{"name", name}, {"role", "rootfs"}, {"size", 256 << 20},
                         {"sha256", pelrin::release::hashFile((dir / name).string()).value_or("")}});
        paths += " " + (dir / name).string();
    }
    pelrin::base::Json manifest = {{"product", "Pelrin OS"}, {"version", "bench"}, {"boards", {"ex2-ultra"}},
                                   {"files", files}};
    // The unnamed stream is destroyed at the end of this statement, so the manifest is flushed
    // before LoadManifest reads it.
    std::ofstream(dir / "manifest.json") << manifest.dump(2);

    auto loaded = pelrin::release::LoadManifest(dir.string());
    if (!loaded) {
        std::fprintf(stderr, "manifest: %s\n", loaded.error().message().c_str());
        return 1;
    }
    double best = 1e9, bestSSL = 1e9;
    for (int run = 0; run < 3; ++run) {
        auto t0 = Clock::now();
        auto results = pelrin::release::VerifyHashes(dir.string(), loaded->Manifest);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        if (!results) return 1;
        auto t1 = Clock::now();
        const std::string cmd = "openssl dgst -sha256" + paths + " > /dev/null";
        if (std::system(cmd.c_str()) != 0) return 1;
        bestSSL = std::min(bestSSL, std::chrono::duration<double>(Clock::now() - t1).count());
    }
    std::printf("release verification, 1 GiB in 4 files (best of 3, page cache warm)\n");
    // Four times 268,435,456 bytes is 1073.741824 decimal megabytes. With 2.0 s for the agent and
    // 1.8 s for openssl the ratio is 0.90, so a higher ratio favours the agent.
    std::printf("  agent   %6.0f MB/s\n  openssl %6.0f MB/s\n  ratio   %.2fx (target >= 0.9)\n", 1073.741824 / best,
                1073.741824 / bestSSL, bestSSL / best);
    fs::remove_all(dir);
    return 0;
}
