#pragma once
// The certificate and key the TLS listener presents, kept in the state
// folder, and the "HTTPS only" setting.
//
// "tls.pem" holds the key and the certificate together (mode 0600, written
// atomically, so a power cut never leaves a key beside another key's
// certificate); "tls.json" records whether the pair was uploaded by an admin
// and whether plain HTTP only redirects. Without an uploaded pair the box
// uses its own self-signed one, made at first start and made again before it
// expires or when the box's names change. Thread-safe; every change bumps
// the generation, by which the listener knows to load the pair again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "tls/certificate.h"

namespace pelrin::tls {

struct Current {
    KeyPair pair;
    CertInfo info;
    bool custom = false;      // uploaded by an admin
    bool httpsOnly = false;
    uint64_t generation = 0;
};

class Identity {
public:
    // Loads what the folder holds; nothing is made until Ensure.
    static base::Result<std::unique_ptr<Identity>> Open(std::string dir, base::Clock clock = base::systemClock());

    // Makes the self-signed pair when there is none, it expires within
    // kRenewBefore, or it no longer names the box. An uploaded pair is kept.
    base::Status Ensure(const Names& names);
    // Uses an admin's pair after CheckPair; the text says why it is refused.
    base::Status Install(const std::string& certPem, const std::string& keyPem);
    // Drops an uploaded pair and goes back to the box's own.
    base::Status UseSelfSigned(const Names& names);
    base::Status SetHttpsOnly(bool on);

    Current Get() const;
    // The generation alone (cheap: nothing is copied).
    uint64_t Generation() const;

private:
    Identity(std::string dir, base::Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}
    base::Status loadLocked();
    base::Status savePairLocked(const KeyPair& pair, bool custom);
    base::Status saveSettingsLocked();
    base::Status makeLocked(const Names& names);

    const std::string dir_;
    const base::Clock clock_;
    mutable std::mutex mu_;
    Current cur_;
};

// The PEM certificate blocks of a text (a key block is left out).
std::string certificatesOf(std::string_view pem);

}  // namespace pelrin::tls
