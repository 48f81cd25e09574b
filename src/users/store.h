#pragma once
// The user and share store: users.json in the state folder.
//
// One read-write lock guards the in-memory copy, which is authoritative;
// the file is rewritten (atomically, reaching the disk) after every change.
// Every user that leaves the store is in public form (no hash). When a
// change succeeds in memory but the save fails, the changed record comes
// back together with the save error and the change stays.
//
// bcrypt comparisons and hashing run outside the exclusive lock, so a
// sign-in never stalls the session checks of other requests.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "users/user.h"

namespace pelrin::users {

// The refusals and their kinds; a validation failure is Invalid.
extern const char* const kErrNotFound;   // "not found", NotFound
extern const char* const kErrExists;     // "already exists", Exists
extern const char* const kErrLastAdmin;  // "there must be at least one enabled admin", Conflict
extern const char* const kErrSetUp;      // "already set up", Conflict

// A record together with the error of its save (if the change was made).
template <class T>
struct Saved {
    std::optional<T> value;            // set when the change was made in memory
    std::optional<base::Error> error;  // validation, conflict or save error
    bool ok() const { return value.has_value() && !error; }
};

class Store {
public:
    // Reads path; a missing file gives an empty store.
    static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

    bool NeedsSetup() const;
    Saved<User> Create(NewUser n);
    // First-run setup: creates the user (as admin) only while the store holds
    // no user at all, as one step; otherwise kErrSetUp and nothing stored.
    Saved<User> CreateFirst(NewUser n);
    Saved<User> Update(const std::string& id, const Patch& p);
    std::optional<base::Error> Delete(const std::string& id);
    std::optional<User> Get(const std::string& id) const;
    std::vector<User> List() const;                 // sorted by Username
    std::optional<User> Authenticate(const std::string& username, const std::string& password);
    std::vector<Share> Shares() const;              // creation order
    Saved<Share> CreateShare(Share s);
    bool HasShare(const std::string& name) const;   // exact name

    const std::string& path() const { return path_; }

private:
    explicit Store(std::string path) : path_(std::move(path)) {}
    std::optional<base::Error> saveLocked();
    int indexLocked(const std::string& id) const;
    int enabledAdminsLocked() const;

    std::string path_;
    mutable std::shared_mutex mu_;
    std::vector<User> users_;
    std::vector<Share> shares_;
};

// bcrypt, cost 10, "$2a$" form. Refuses passwords over 72 bytes
// ("bcrypt: password length exceeds 72 bytes") and with NUL bytes.
base::Result<std::string> hashPassword(const std::string& password);
bool checkPassword(const std::string& hash, const std::string& password);

}  // namespace pelrin::users
