/*
 * Keeps the agent's TLS certificate, key and HTTPS setting in memory and in two files of a state
 * folder. Open loads what is there; Ensure then fills in or renews a self-signed pair, while
 * Install and UseSelfSigned replace the pair on request. Each replacement goes through
 * savePairLocked, which raises the generation so that a reader can notice the change. All of this
 * state sits in cur_ under mu_, and the methods ending in Locked expect the caller to hold that
 * lock.
 */
#include "tls/identity.h"

#include <cerrno>

#include "base/json.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/state_file.h"

namespace pelrin::tls {
namespace {

constexpr const char* kPairFile = "tls.pem";
constexpr const char* kSettingsFile = "tls.json";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

// The PEM blocks of a text whose label ends with the given word ("CERTIFICATE", "PRIVATE KEY").
std::string blocksOf(std::string_view pem, std::string_view label) {
    std::string out;
    size_t at = 0;
    while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
        // Finds the dashes that close the BEGIN line; the label lies between them and the BEGIN
        // marker.
        size_t eol = pem.find("-----", at + kBegin.size());
        size_t end = pem.find(kEnd, at);
        if (eol == std::string_view::npos || end == std::string_view::npos) break;
        size_t stop = pem.find("-----", end + kEnd.size());
        if (stop == std::string_view::npos) break;
        stop += 5;
        std::string_view name = pem.substr(at + kBegin.size(), eol - at - kBegin.size());
        // Matching the end of the label lets "PRIVATE KEY" also find "EC PRIVATE KEY" and "RSA
        // PRIVATE KEY".
        if (name.size() >= label.size() && name.substr(name.size() - label.size()) == label) {
            out.append(pem.substr(at, stop - at));
            out += '\n';
        }
        at = stop;
    }
    return out;
}

}  // namespace

std::string certificatesOf(std::string_view pem) { return blocksOf(pem, "CERTIFICATE"); }

base::Result<std::unique_ptr<Identity>> Identity::Open(std::string dir, base::Clock clock) {
    std::unique_ptr<Identity> id(new Identity(std::move(dir), std::move(clock)));
    std::lock_guard lock(id->mu_);
    if (auto r = id->loadLocked(); !r) return base::fail(r.error());
    return id;
}

base::Status Identity::loadLocked() {
    auto settings = base::readFile(base::joinPath(dir_, kSettingsFile));
    if (settings) {
        auto j = base::Json::parse(*settings, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            cur_.custom = j.value("custom", false);
            cur_.httpsOnly = j.value("httpsOnly", false);
        }
    } else if (settings.error().errnum() != ENOENT) {
        return base::fail(settings.error().wrap("tls"));
    }
    auto pem = base::readFile(base::joinPath(dir_, kPairFile));
    if (!pem) {
        if (pem.error().errnum() == ENOENT) return {};
        return base::fail(pem.error().wrap("tls"));
    }
    KeyPair pair{.certPem = certificatesOf(*pem), .keyPem = blocksOf(*pem, "PRIVATE KEY")};
    auto info = Inspect(pair.certPem);
    if (!info) {
        // An unreadable pair is made again by Ensure rather than stopping the agent.
        base::logf("tls: {}: {}", kPairFile, info.error().message());
        cur_.custom = false;
        return {};
    }
    cur_.pair = std::move(pair);
    cur_.info = std::move(*info);
    cur_.generation++;
    return {};
}

base::Status Identity::savePairLocked(const KeyPair& pair, bool custom) {
    auto info = Inspect(pair.certPem);
    if (!info) return base::fail(info.error());
    // Key and certificates share one file, so a single write replaces both. Memory changes only
    // after it succeeds, so a failed write leaves the old pair in use.
    if (auto r = base::writeStateFile(base::joinPath(dir_, kPairFile), pair.keyPem + pair.certPem); !r) return r;
    cur_.pair = pair;
    cur_.info = std::move(*info);
    cur_.custom = custom;
    cur_.generation++;
    return saveSettingsLocked();
}

base::Status Identity::saveSettingsLocked() {
    base::Json j = {{"custom", cur_.custom}, {"httpsOnly", cur_.httpsOnly}};
    return base::writeStateFile(base::joinPath(dir_, kSettingsFile), base::dumpJSON(j, 2) + "\n");
}

base::Status Identity::makeLocked(const Names& names) {
    auto pair = MakeSelfSigned(names, clock_());
    if (!pair) return base::fail(pair.error());
    return savePairLocked(*pair, false);
}

base::Status Identity::Ensure(const Names& names) {
    std::lock_guard lock(mu_);
    // An installed pair is left alone even when it has expired or its names differ; only Install
    // or UseSelfSigned replaces it.
    if (cur_.custom && !cur_.pair.certPem.empty()) return {};
    if (!cur_.pair.certPem.empty() && !NeedsRenewal(cur_.info, names, clock_())) return {};
    return makeLocked(names);
}

base::Status Identity::Install(const std::string& certPem, const std::string& keyPem) {
    // Runs before the lock is taken, as it reads only the arguments and the clock.
    if (auto r = CheckPair(certPem, keyPem, clock_()); !r) return r;
    // Keeps all certificates of the upload, so a chain survives, and drops text outside the
    // blocks.
    KeyPair pair{.certPem = certificatesOf(certPem), .keyPem = blocksOf(keyPem, "PRIVATE KEY")};
    if (pair.keyPem.empty()) return base::fail("the key could not be read");
    std::lock_guard lock(mu_);
    return savePairLocked(pair, true);
}

base::Status Identity::UseSelfSigned(const Names& names) {
    std::lock_guard lock(mu_);
    return makeLocked(names);
}

base::Status Identity::SetHttpsOnly(bool on) {
    std::lock_guard lock(mu_);
    const bool before = cur_.httpsOnly;
    cur_.httpsOnly = on;
    if (auto r = saveSettingsLocked(); !r) {
        // Restores the old value so that memory keeps matching the file. The generation stays as
        // it is, since the pair has not changed.
        cur_.httpsOnly = before;
        return r;
    }
    return {};
}

uint64_t Identity::Generation() const {
    std::lock_guard lock(mu_);
    return cur_.generation;
}

// Returns a copy made under the lock, so its pair, info and generation belong together even if the
// pair is replaced afterwards.
Current Identity::Get() const {
    std::lock_guard lock(mu_);
    return cur_;
}

}  // namespace pelrin::tls
