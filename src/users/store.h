#pragma once
// The user and share store: users.json in the state folder.
//
// One read-write lock guards the in-memory copy, which is authoritative;
// the file is rewritten (atomically, reaching the disk) after every change.
// A change renders the new state under the lock and writes it after letting
// go (base::StateSaver), so session checks never wait for the disk, and
// saves reach it in the order of the changes.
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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state_saver.h"
#include "users/user.h"

namespace pelrin::users {

// The refusals and their kinds; a validation failure is Invalid.
extern const char* const kErrNotFound;   // "not found", NotFound
extern const char* const kErrExists;     // "already exists", Exists
extern const char* const kErrLastAdmin;  // "there must be at least one enabled admin", Conflict
extern const char* const kErrSetUp;      // "already set up", Conflict

// The outcome of a second-step code.
enum class CodeCheck {
    Refused,   // no such user, disabled, or the second step is off
    Wrong,     // not a current, unused code
    App,       // a code from the authenticator app, now spent
    Recovery,  // a recovery code, now spent
};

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

    // The ID of the user of that name (trimmed, lower-cased).
    std::optional<std::string> IDOf(const std::string& username) const;

    // Two-step sign-in (two_step.cc). Enabling stores the confirmed secret,
    // the step of the code that confirmed it (so that code cannot sign in)
    // and the hashes of the recovery codes; disabling removes all three.
    Saved<User> EnableSecondStep(const std::string& id, const std::string& base32Secret, int64_t confirmedStep,
                                 const std::vector<std::string>& recoveryCodes);
    Saved<User> DisableSecondStep(const std::string& id);
    // Checks and spends a code under one write lock, so two requests can
    // never both use it. With signIn a success also sets LastLogin.
    CodeCheck CheckSecondStep(const std::string& id, std::string_view code, const base::Time& now, bool signIn);

    const std::string& path() const { return path_; }

private:
    explicit Store(std::string path) : path_(std::move(path)), saver_(path_, 0700) {}
    // Renders the state for the saver; the ticket goes to commit once the lock is let go.
    uint64_t stageLocked();
    std::optional<base::Error> commit(uint64_t ticket);
    int indexLocked(const std::string& id) const;
    int enabledAdminsLocked() const;

    std::string path_;
    base::StateSaver saver_;
    mutable std::shared_mutex mu_;
    std::vector<User> users_;
    std::vector<Share> shares_;
};

// bcrypt, cost 10, "$2a$" form. Refuses passwords over 72 bytes
// ("bcrypt: password length exceeds 72 bytes") and with NUL bytes.
base::Result<std::string> hashPassword(const std::string& password);
bool checkPassword(const std::string& hash, const std::string& password);

// Ten fresh recovery codes ("xxxxx-xxxxx", lower-case base32) and the hash a
// code is stored as (SHA-256 of the code without dashes, spaces or case).
std::vector<std::string> makeRecoveryCodes();
std::string recoveryHash(std::string_view code);

}  // namespace pelrin::users
