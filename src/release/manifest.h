#pragma once
// A release: a directory holding manifest.json, manifest.json.sig and the
// files the manifest lists, by plain file name. Loading and hashing only
// read the directory; nothing here writes to it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelrin::release {

struct File {
    std::string Name;    // plain file name inside the release directory
    std::string Role;    // "kernel", "dtb", "initrd", "rootfs"
    int64_t Size = 0;    // bytes, for the install plan; not compared with the file
    std::string SHA256;  // hexadecimal, compared ignoring case
};

struct Manifest {
    std::string Product;
    std::string Version;
    std::vector<std::string> Boards;  // board profile IDs the release was built for
    std::string BuiltAt;              // informative only
    int64_t MinFreeMB = 0;            // <= 0: the default need applies
    std::vector<File> Files;
};

// The parsed manifest and the exact bytes it was parsed from: the signature
// is checked over those bytes, never over a re-encoding.
struct LoadedManifest {
    release::Manifest Manifest;
    std::string Raw;
};

struct HashResult {
    std::string Name;
    std::string Expected;  // the manifest's digest, lower-cased
    std::string Actual;    // computed lower-case digest, or "refused: ..." / "error: ..."
    bool OK = false;
};

// Reads dir/manifest.json. A read error is returned unchanged; a parse error
// as "manifest.json: <reason>". Unknown keys are ignored, member names match
// ignoring case, missing keys leave zero values.
base::Result<LoadedManifest> LoadManifest(const std::string& dir);

// Hashes every listed file, in manifest order; a failing file does not stop
// the walk. A name that is not a plain file name (empty, with a "/", "." or
// "..", starting with ".", holding a NUL) is refused without being opened.
// The only error is "manifest lists no files".
base::Result<std::vector<HashResult>> VerifyHashes(const std::string& dir, const Manifest& m);

// Lower-case hexadecimal SHA-256 of the file, streamed with a fixed buffer.
base::Result<std::string> hashFile(const std::string& path);

// Lower-case hexadecimal SHA-256 of bytes in memory.
std::string sha256Hex(std::string_view data);

// JSON forms (keys "name", "role", "size", "sha256"; "product", "version",
// "boards", "builtAt", "minFreeMB", "files"; "name", "expected", "actual", "ok").
void to_json(base::Json& j, const File& f);
void to_json(base::Json& j, const Manifest& m);
void to_json(base::Json& j, const HashResult& h);

}  // namespace pelrin::release
