#pragma once
// Sign-in history: the last sign-ins and failed attempts of each user,
// kept in a small state file (signins.json) written atomically after
// every change. Thread-safe; one mutex, held across the write so that
// files never go back in time.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelrin::users {

inline constexpr size_t kHistoryPerUser = 20;

struct SignIn {
    base::Time Time;
    std::string Address;  // the client key: the remote address without its port
    std::string Result;   // "signed in", "signed in with a recovery code", "wrong password", "wrong code", "account disabled"
};

class History {
public:
    // A missing file gives an empty history; a corrupt one is an error.
    static base::Result<std::unique_ptr<History>> Open(const std::string& path);

    // Keeps the newest kHistoryPerUser entries of the user. A failed write
    // is returned; the entry stays in memory.
    base::Status Add(const std::string& userID, SignIn entry);
    // Newest first.
    std::vector<SignIn> Of(const std::string& userID) const;
    // Drops a deleted user's entries.
    base::Status Forget(const std::string& userID);

private:
    explicit History(std::string path) : path_(std::move(path)) {}
    base::Status saveLocked();

    std::string path_;
    mutable std::mutex mu_;
    std::map<std::string, std::vector<SignIn>> byUser_;  // oldest first
};

}  // namespace pelrin::users
