/*
 * Keeps a list of attempt times for each key and takes the length of that list as the count.
 * Reserve adds a time and returns it, and Forgive needs that same value to find the entry and
 * remove it. The public methods take mu_ themselves, while boundLocked expects its caller to hold
 * it, because the mutex is not recursive.
 */
#include "api/throttle.h"

#include <algorithm>

namespace pelrin::api {

std::optional<base::Time> Throttle::Reserve(const std::string& key, base::Time now) {
    std::lock_guard lock(mu_);
    const base::Time cutoff = now - window_;
    auto [it, inserted] = fails_.try_emplace(key);
    auto& list = it->second;
    // An entry exactly window_ old goes too: with a window of 60 and now at 100 the cutoff is 40,
    // and a time of 40 is dropped.
    std::erase_if(list, [&](const base::Time& t) { return !(t > cutoff); });
    if (list.size() >= limit_) return std::nullopt;
    list.push_back(now);
    if (inserted && fails_.size() > maxKeys_) boundLocked(now);
    return now;
}

void Throttle::Forgive(const std::string& key, base::Time reserved) {
    std::lock_guard lock(mu_);
    auto it = fails_.find(key);
    if (it == fails_.end()) return;
    auto& list = it->second;
    if (auto pos = std::find(list.begin(), list.end(), reserved); pos != list.end()) list.erase(pos);
    if (list.empty()) fails_.erase(it);
}

void Throttle::Clear() {
    std::lock_guard lock(mu_);
    fails_.clear();
}

size_t Throttle::Keys() const {
    std::lock_guard lock(mu_);
    return fails_.size();
}

void Throttle::boundLocked(base::Time now) {
    const base::Time cutoff = now - window_;
    for (auto it = fails_.begin(); it != fails_.end();) {
        // Lists are oldest first: a list whose newest entry expired is all expired.
        if (it->second.empty() || !(it->second.back() > cutoff)) it = fails_.erase(it);
        else ++it;
    }
    while (fails_.size() > maxKeys_) {
        // Calling back() is defined here only because the pass above has removed the empty lists.
        auto quietest = std::min_element(fails_.begin(), fails_.end(),
                                         [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
        fails_.erase(quietest);
    }
}

}  // namespace pelrin::api
