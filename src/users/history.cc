/*
 * Keeps a short list of sign-in attempts per user ID in memory and mirrors the whole map to one
 * JSON file. Open fills the map once from that file; afterwards Add and Forget change it under the
 * mutex and call saveLocked, which rewrites the complete document, while Of answers from memory
 * alone. Lists run oldest first both in memory and on disk, and Of turns them round for its
 * caller.
 */
#include "users/history.h"

#include <cerrno>
#include <exception>
#include <stdexcept>

#include "base/json.h"
#include "base/json_read.h"
#include "base/state_file.h"

namespace pelrin::users {

base::Result<std::unique_ptr<History>> History::Open(const std::string& path) {
    std::unique_ptr<History> h(new History(path));
    auto data = base::readFile(path);
    if (!data) {
        // Only ENOENT counts as an empty history. Any other read error is returned, so that a
        // later save cannot replace a file that exists but could not be read.
        if (data.error().errnum() == ENOENT) return h;
        return base::fail(data.error());
    }
    try {
        base::Json doc = base::Json::parse(*data);
        const base::Json* users = doc.is_object() ? base::memberFold(doc, "users") : nullptr;
        if (users == nullptr || !users->is_object()) throw std::runtime_error("member \"users\" is not an object");
        for (const auto& [id, list] : users->items()) {
            if (!list.is_array()) throw std::runtime_error("history of " + id + " is not a list");
            auto& out = h->byUser_[id];
            for (const auto& item : list) {
                SignIn e;
                base::JsonReader r(item, "sign-in");
                r.get("time", e.Time);
                r.get("address", e.Address);
                r.get("result", e.Result);
                r.check();
                out.push_back(std::move(e));
            }
            // The file may hold more than the limit: of 23 entries the first 3 go, and the newest
            // 20 stay because the list is oldest first.
            if (out.size() > kHistoryPerUser) out.erase(out.begin(), out.end() - kHistoryPerUser);
        }
    } catch (const std::exception& e) {
        return base::fail("decode " + path + ": " + e.what());
    }
    return h;
}

// The caller must hold mu_, since the whole map is walked here.
base::Status History::saveLocked() {
    base::Json users = base::Json::object();
    for (const auto& [id, list] : byUser_) {  // std::map: sorted keys
        base::Json arr = base::Json::array();
        for (const auto& e : list)
            arr.push_back({{"time", base::formatRFC3339(e.Time)}, {"address", e.Address}, {"result", e.Result}});
        users[id] = std::move(arr);
    }
    base::Json doc = base::Json::object();
    doc["users"] = std::move(users);
    return base::writeStateFile(path_, base::dumpJSON(doc, 2), 0700);
}

base::Status History::Add(const std::string& userID, SignIn entry) {
    std::lock_guard lock(mu_);
    auto& list = byUser_[userID];
    list.push_back(std::move(entry));
    if (list.size() > kHistoryPerUser) list.erase(list.begin(), list.end() - kHistoryPerUser);
    return saveLocked();
}

std::vector<SignIn> History::Of(const std::string& userID) const {
    std::lock_guard lock(mu_);
    auto it = byUser_.find(userID);
    if (it == byUser_.end()) return {};
    return {it->second.rbegin(), it->second.rend()};
}

base::Status History::Forget(const std::string& userID) {
    std::lock_guard lock(mu_);
    // An ID without entries changes nothing, so the file is not rewritten.
    if (byUser_.erase(userID) == 0) return {};
    return saveLocked();
}

}  // namespace pelrin::users
