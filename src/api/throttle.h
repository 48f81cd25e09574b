#pragma once
// The failed-sign-in throttle: at most `limit` attempts per client key in
// a sliding window.
//
// An attempt is reserved in the same locked step that checks the count,
// before the password or code is compared, and counts as a failure until
// it is forgiven (a right password, or a request that was no attempt).
// However many requests arrive together, no key gets more than `limit`
// comparisons per window. The table is pruned of expired entries and holds
// at most `maxKeys` keys (the longest quiet ones are dropped), so rotating
// addresses cannot grow it without end. Thread-safe.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace pelrin::api {

class Throttle {
public:
    Throttle(size_t limit, std::chrono::nanoseconds window, size_t maxKeys)
        : limit_(limit), window_(window), maxKeys_(maxKeys) {}

    // The reservation (its time) or nullopt when the key has no attempt left.
    std::optional<base::Time> Reserve(const std::string& key, base::Time now);
    // Takes a reservation back.
    void Forgive(const std::string& key, base::Time reserved);
    void Clear();
    size_t Keys() const;

private:
    void boundLocked(base::Time now);

    const size_t limit_;
    const std::chrono::nanoseconds window_;
    const size_t maxKeys_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::vector<base::Time>> fails_;  // each list oldest first, at most limit_
};

}  // namespace pelrin::api
