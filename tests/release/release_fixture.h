#pragma once
// Writing small release folders for tests: files, a manifest listing them
// and a signature made with a chosen key.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/state_file.h"
#include "release/manifest.h"
#include "release/signature.h"

namespace pelrin::release::testing {

// Writes dir/name with content and returns its manifest entry.
inline File writeReleaseFile(const std::string& dir, const std::string& name, const std::string& content,
                             const std::string& role = "kernel") {
    EXPECT_TRUE(base::writeStateFile(base::joinPath(dir, name), content));
    return File{.Name = name, .Role = role, .Size = static_cast<int64_t>(content.size()), .SHA256 = sha256Hex(content)};
}

// Writes manifest.json with exactly these bytes and its signature with key.
inline void writeSigned(const std::string& dir, const std::string& manifestText, const std::string& privateKey) {
    ASSERT_TRUE(base::writeStateFile(base::joinPath(dir, "manifest.json"), manifestText));
    auto sig = signEd25519(privateKey, manifestText);
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_TRUE(base::writeStateFile(base::joinPath(dir, "manifest.json.sig"), encodeBase64(*sig) + "\n"));
}

inline std::string manifestText(const Manifest& m) { return base::dumpJSON(base::Json(m), 2); }

}  // namespace pelrin::release::testing
