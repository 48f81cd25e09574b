#pragma once
// X.509 certificates for the agent's TLS listener: the self-signed one the
// box makes itself, and the checks an uploaded certificate and key must pass.
//
// Everything here is a pure function of its inputs (and the time passed in),
// so tests can move the clock. Texts are the messages shown to admins.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelrin::tls {

// The names a certificate of this box must carry: its host name (and
// "<host>.local") and its LAN addresses.
struct Names {
    std::string hostname;
    std::vector<std::string> addresses;
};

// The DNS names a self-signed certificate holds for these names, sorted.
std::vector<std::string> dnsNamesFor(const Names& n);

struct KeyPair {
    std::string certPem;
    std::string keyPem;  // PKCS#8, unencrypted: kept 0600 in the state folder
};

// A fresh ECDSA P-256 key and a certificate signed by it, valid from an
// hour before now (clocks of home devices drift) for the given time.
inline constexpr std::chrono::hours kSelfSignedLife{24 * 397};
// A self-signed certificate is made again this long before it expires.
inline constexpr std::chrono::hours kRenewBefore{24 * 30};
base::Result<KeyPair> MakeSelfSigned(const Names& n, base::Time now,
                                     std::chrono::seconds life = kSelfSignedLife);

struct CertInfo {
    std::string subject;                    // the common name
    std::string fingerprint;                // SHA-256 of the DER, "AB:CD:..."
    base::Time notBefore, notAfter;
    std::vector<std::string> dnsNames;      // subjectAltName DNS entries, sorted
    std::vector<std::string> ipAddresses;   // subjectAltName IP entries, sorted
    bool selfIssued = false;                // issuer equals subject
    std::string keyKind;                    // "ECDSA P-256", "RSA 2048", ...
};

// Reads the first certificate of a PEM text.
base::Result<CertInfo> Inspect(std::string_view certPem);

// Whether an uploaded pair may be used, with the reason when not:
// "the certificate could not be read", "the key could not be read",
// "the certificate and the key do not match", "the certificate has expired",
// "the certificate is not valid yet", "the key is weaker than P-256 or RSA 2048".
base::Status CheckPair(std::string_view certPem, std::string_view keyPem, base::Time now);

// Whether the box should make its self-signed certificate again: it expires
// within kRenewBefore, or its names no longer match the box's.
bool NeedsRenewal(const CertInfo& info, const Names& n, base::Time now);

}  // namespace pelrin::tls
