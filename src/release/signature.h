#pragma once
// Release signatures: plain Ed25519 over the exact bytes of manifest.json,
// stored in manifest.json.sig as standard base64 (with padding).
//
// Trusted keys are Ed25519 public keys as base64 text. The release key is a
// build-time setting (empty: no release is trusted on hardware). The
// development key is derived from a built-in phrase, signs the simulator's
// demo release and is trusted only in simulator mode. All functions are
// stateless and thread safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelrin::release {

struct SignatureCheck {
    bool Valid = false;
    std::string KeyID;   // of the key that verified; empty when not valid
    std::string Detail;  // shown as evidence: the match, or the reason for failure
};

// Verifies dir/manifest.json.sig over manifestBytes against keys (base64
// public keys, tried in order; undecodable keys and keys that are not 32
// bytes are skipped). Failure details: "manifest.json.sig: <error>",
// "signature is not a base64 ed25519 signature", "no trusted release key
// compiled into this build", "signature does not match any of %d trusted key(s)".
SignatureCheck VerifySignature(const std::string& dir, std::string_view manifestBytes,
                               const std::vector<std::string>& keys);

// First 8 bytes of the SHA-256 of the raw 32-byte public key, as 16
// lower-case hexadecimal digits.
std::string KeyID(std::string_view publicKey);

// The release key compiled into this build (base64 text, may be empty).
std::string ReleaseKey();

// ReleaseKey() if set, followed in simulator mode by DevKeyPublic().
std::vector<std::string> TrustedKeys(bool sim);

// The development key's 64-byte Ed25519 private key (seed followed by the
// public key), derived on each call from the built-in phrase.
std::string DevKey();
// Standard base64 of the development key's 32-byte public key.
std::string DevKeyPublic();

// The 64-byte private key (seed + public key) of a 32-byte seed.
base::Result<std::string> keyFromSeed(std::string_view seed);
// A plain Ed25519 signature (64 bytes) of message with a 64-byte private key.
base::Result<std::string> signEd25519(std::string_view privateKey, std::string_view message);

// Standard base64 with padding.
std::string encodeBase64(std::string_view data);
// Strict standard base64: only the alphabet, length a multiple of four,
// canonical padding and zero unused bits; no white space anywhere.
// Anything else gives nullopt.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace pelrin::release
