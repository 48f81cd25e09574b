/*
 * Holds users and shares in two vectors and saves both as one JSON document after each change. A
 * change validates its input, does any bcrypt work before taking the exclusive lock, then checks
 * for conflicts, edits the vectors and calls stageLocked, all under that lock; commit follows once
 * the lock is free. Authenticate has an extra turn: it copies the account under the shared lock,
 * compares without a lock, and checks the account again under the exclusive lock before recording
 * the sign-in. Users are handed out only through Public().
 */
#include "users/store.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>

#include <re2/re2.h>

#include "base/json.h"
#include "base/random.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::users {

const char* const kErrNotFound = "not found";
const char* const kErrExists = "already exists";
const char* const kErrLastAdmin = "there must be at least one enabled admin";
const char* const kErrSetUp = "already set up";

namespace {

const char* const kErrUsername =
    "username: 2\u2013" "32 characters, lower case letters, digits, . _ -, starting with a letter";
const char* const kErrPassword = "password: at least 8 characters";
const char* const kErrQuota = "quota cannot be negative";
const char* const kErrShareName = "share name: letters, digits, space . _ - (max 48)";

constexpr size_t kMinPasswordBytes = 8;
// CreateShare deals these out in turn to shares that come without a tone.
const char* const kTones[] = {"amber", "rose", "sky", "sage", "lilac", "sand"};

// One letter plus 1 to 31 further characters makes the 2 to 32 of the error text. Callers must use
// FullMatch, as the pattern has no anchors of its own.
const RE2& usernamePattern() {
    static const RE2 re("[a-z][a-z0-9._-]{1,31}");
    return re;
}

// The first character plus up to 47 more makes the limit of 48. A leading dot, space or dash is
// refused.
const RE2& shareNamePattern() {
    static const RE2 re("[A-Za-z0-9][A-Za-z0-9 ._-]{0,47}");
    return re;
}

// Names are cleaned the same way when stored and when looked up, so " Bob " finds the account kept
// as "bob".
std::string cleanUsername(const std::string& name) { return base::toLowerASCII(base::trimSpace(name)); }

bool knownRole(const std::string& role) { return role == "admin" || role == "member"; }

// An entry with a right other than "ro" or "rw" is dropped without an error, so the stored map
// holds only those two values.
AccessMap cleanAccess(const AccessMap& in) {
    AccessMap out;
    for (const auto& [share, right] : in)
        if (right == "ro" || right == "rw") out.emplace(share, right);
    return out;
}

// Cleans n in place; the first failure is the error.
std::optional<base::Error> validateNewUser(NewUser& n) {
    n.Username = cleanUsername(n.Username);
    if (!RE2::FullMatch(n.Username, usernamePattern())) return base::Error(base::ErrorKind::Invalid, kErrUsername);
    // An unrecognised role becomes "member" instead of an error, so a mistyped role cannot make an
    // admin.
    if (!knownRole(n.Role)) n.Role = "member";
    // The length is counted in bytes, not characters. The upper limit is enforced by hashPassword.
    if (n.Password.size() < kMinPasswordBytes) return base::Error(base::ErrorKind::Invalid, kErrPassword);
    if (n.QuotaGB < 0) return base::Error(base::ErrorKind::Invalid, kErrQuota);
    return std::nullopt;
}

User buildUser(const NewUser& n, std::string hash) {
    User u;
    u.ID = "u_" + base::randomHex(6);
    u.Username = n.Username;
    u.FullName = n.FullName;
    u.Email = n.Email;
    u.Role = n.Role;
    u.Hash = std::move(hash);
    u.Access = cleanAccess(n.Access);
    u.QuotaGB = n.QuotaGB;
    u.Disabled = false;
    u.CreatedAt = base::Time::now();
    return u;
}

// Compared against when a sign-in names nobody, so that an unknown name
// costs the same bcrypt computation as a known one. Made when the store
// opens: made on first need, the first unknown name would take twice as
// long as a known one and tell an observer that nobody has that name.
const std::string& dummyHash() {
    static std::once_flag once;
    static std::string hash;
    // Concurrent callers wait for one computation. The string is not changed after that, which is
    // why a reference to it can be read without a lock.
    std::call_once(once, [] {
        if (auto h = hashPassword("nobody-signs")) hash = *h;
    });
    return hash;
}

template <class T>
base::Json listJSON(const std::vector<T>& items) {
    // A list never filled is written as null, as it always has been.
    if (items.empty()) return nullptr;
    base::Json arr = base::Json::array();
    for (const auto& item : items) arr.push_back(item);
    return arr;
}

// A missing or null member gives an empty list, which matches the null that listJSON writes for
// one. A member of another type throws, and Open turns that into a decode error.
template <class T>
std::vector<T> listFromJSON(const base::Json& doc, std::string_view name) {
    std::vector<T> out;
    const base::Json* m = base::memberFold(doc, name);
    if (m == nullptr || m->is_null()) return out;
    if (!m->is_array()) throw std::runtime_error("member \"" + std::string(name) + "\" is not a list");
    for (const auto& elem : *m) {
        T item;
        from_json(elem, item);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
    std::unique_ptr<Store> s(new Store(path));
    (void)dummyHash();
    auto data = base::readFile(path);
    if (!data) {
        if (data.error().errnum() == ENOENT) return s;
        return base::fail(data.error());
    }
    try {
        base::Json doc = base::Json::parse(*data);
        if (!doc.is_null() && !doc.is_object()) throw std::runtime_error("not a JSON object");
        s->users_ = listFromJSON<User>(doc, "users");
        s->shares_ = listFromJSON<Share>(doc, "shares");
    } catch (const std::exception& e) {
        return base::fail("decode " + path + ": " + e.what());
    }
    return s;
}

// The caller must hold mu_ exclusively. Both vectors are rendered each time, so a new share writes
// the users again too, and staging under the lock of the change keeps tickets in the order of the
// changes.
uint64_t Store::stageLocked() {
    base::Json doc = base::Json::object();
    doc["users"] = listJSON(users_);
    doc["shares"] = listJSON(shares_);
    return saver_.Stage(base::dumpJSON(doc, 2));
}

// Call this after releasing mu_, as it may wait for the disk. An empty result means the save
// succeeded.
std::optional<base::Error> Store::commit(uint64_t ticket) {
    if (auto r = saver_.Commit(ticket); !r) return r.error();
    return std::nullopt;
}

// The index is good only while the caller keeps the lock, because Delete shifts the users behind
// the erased one. An unknown ID gives -1.
int Store::indexLocked(const std::string& id) const {
    for (size_t i = 0; i < users_.size(); ++i)
        if (users_[i].ID == id) return static_cast<int>(i);
    return -1;
}

// Update and Delete apply their change first and then call this, so the count describes the state
// that would result.
int Store::enabledAdminsLocked() const {
    int n = 0;
    for (const auto& u : users_)
        if (u.Role == "admin" && !u.Disabled) ++n;
    return n;
}

bool Store::NeedsSetup() const {
    std::shared_lock lock(mu_);
    return users_.empty();
}

Saved<User> Store::Create(NewUser n) {
    // This also cleans n in place, so the name compared under the lock below is already trimmed
    // and in lower case.
    if (auto e = validateNewUser(n)) return {std::nullopt, e};
    auto hash = hashPassword(n.Password);
    if (!hash) return {std::nullopt, hash.error()};

    // Declared outside the block so that the public copy and the ticket outlive the lock, and
    // commit runs after it is released.
    User created;
    uint64_t ticket;
    {
        std::unique_lock lock(mu_);
        // The search and the insertion share one exclusive lock. Of two requests for the same
        // name, the second finds the first one's user and is refused, even if both had finished
        // hashing.
        for (const auto& u : users_)
            if (u.Username == n.Username) return {std::nullopt, base::Error(base::ErrorKind::Exists, kErrExists)};
        users_.push_back(buildUser(n, std::move(*hash)));
        created = users_.back().Public();
        ticket = stageLocked();
    }
    return {std::move(created), commit(ticket)};
}

Saved<User> Store::CreateFirst(NewUser n) {
    // Cheap early answer so a late setup request does not spend a hash;
    // the check that counts is the one under the write lock below.
    if (!NeedsSetup()) return {std::nullopt, base::Error(base::ErrorKind::Conflict, kErrSetUp)};
    // Set before validation, so the role in the request does not matter and the store begins with
    // an enabled admin.
    n.Role = "admin";
    if (auto e = validateNewUser(n)) return {std::nullopt, e};
    auto hash = hashPassword(n.Password);
    if (!hash) return {std::nullopt, hash.error()};

    User created;
    uint64_t ticket;
    {
        std::unique_lock lock(mu_);
        if (!users_.empty()) return {std::nullopt, base::Error(base::ErrorKind::Conflict, kErrSetUp)};
        users_.push_back(buildUser(n, std::move(*hash)));
        created = users_.back().Public();
        ticket = stageLocked();
    }
    return {std::move(created), commit(ticket)};
}

Saved<User> Store::Update(const std::string& id, const Patch& p) {
    // A new password is hashed before the write lock is taken, so that the
    // bcrypt computation does not hold up every other store operation.
    std::optional<std::string> newHash;
    // An empty password means no change, the same as an absent one.
    if (p.Password && !p.Password->empty()) {
        // An unknown ID is turned away before a hash is spent on it. The user can still be deleted
        // during the hashing, so the ID is looked up again under the lock.
        if (!Get(id)) return {std::nullopt, base::Error(base::ErrorKind::NotFound, kErrNotFound)};
        if (p.Password->size() < kMinPasswordBytes) return {std::nullopt, base::Error(base::ErrorKind::Invalid, kErrPassword)};
        auto h = hashPassword(*p.Password);
        if (!h) return {std::nullopt, h.error()};
        newHash = std::move(*h);
    }

    std::unique_lock lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return {std::nullopt, base::Error(base::ErrorKind::NotFound, kErrNotFound)};
    // One copy is kept for undoing the change, the other takes the patch.
    User old = users_[i];
    User u = old;
    if (p.FullName) u.FullName = *p.FullName;
    if (p.Email) u.Email = *p.Email;
    // An unknown role here, like a negative quota below, is skipped without an error, and the rest
    // of the patch still applies.
    if (p.Role && knownRole(*p.Role)) u.Role = *p.Role;
    if (newHash) u.Hash = std::move(*newHash);
    if (p.Access) u.Access = cleanAccess(*p.Access);
    if (p.QuotaGB && *p.QuotaGB >= 0) u.QuotaGB = *p.QuotaGB;
    if (p.Disabled) u.Disabled = *p.Disabled;

    // The patched user is put in place on trial so that the admins can be counted. Disabling the
    // only enabled admin gives 0, and the old record goes back; readers cannot see the trial state
    // because the exclusive lock is still held.
    users_[i] = u;
    if (enabledAdminsLocked() == 0) {
        users_[i] = std::move(old);
        return {std::nullopt, base::Error(base::ErrorKind::Conflict, kErrLastAdmin)};
    }
    const uint64_t ticket = stageLocked();
    lock.unlock();
    return {u.Public(), commit(ticket)};
}

std::optional<base::Error> Store::Delete(const std::string& id) {
    std::unique_lock lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return base::Error(base::ErrorKind::NotFound, kErrNotFound);
    // The whole vector is copied because erasing shifts the later users; restoring it brings back
    // their order as well as the user.
    std::vector<User> before = users_;
    users_.erase(users_.begin() + i);
    if (enabledAdminsLocked() == 0) {
        users_ = std::move(before);
        return base::Error(base::ErrorKind::Conflict, kErrLastAdmin);
    }
    const uint64_t ticket = stageLocked();
    lock.unlock();
    return commit(ticket);
}

std::optional<User> Store::Get(const std::string& id) const {
    std::shared_lock lock(mu_);
    int i = indexLocked(id);
    if (i < 0) return std::nullopt;
    return users_[i].Public();
}

std::vector<User> Store::List() const {
    std::vector<User> out;
    {
        std::shared_lock lock(mu_);
        out.reserve(users_.size());
        for (const auto& u : users_) out.push_back(u.Public());
    }
    // Only the copy is sorted, after the lock is released; users_ stays in the order of creation.
    std::sort(out.begin(), out.end(), [](const User& a, const User& b) { return a.Username < b.Username; });
    return out;
}

std::optional<User> Store::Authenticate(const std::string& username, const std::string& password) {
    const std::string name = cleanUsername(username);

    // Find the account under the shared lock and compare outside any lock:
    // the comparison takes a whole bcrypt computation, and session checks
    // of other requests must not wait for it.
    std::optional<std::string> id;
    std::string hash;
    bool disabled = false;
    {
        std::shared_lock lock(mu_);
        // The fields are copied out because a pointer into users_ could dangle once the lock is
        // gone.
        for (const auto& u : users_) {
            if (u.Username == name) {
                id = u.ID;
                hash = u.Hash;
                disabled = u.Disabled;
                break;
            }
        }
    }
    if (!id) {
        (void)checkPassword(dummyHash(), password);
        return std::nullopt;
    }
    bool match = checkPassword(hash, password);  // always runs, disabled or not
    if (!match || disabled) return std::nullopt;

    // The account may have changed while we compared: a deleted or disabled
    // user, or a new password, must not be signed in on the old state.
    std::unique_lock lock(mu_);
    // The hash is compared with the one that was checked. Setting a password during the
    // comparison, even the same one under a new salt, changes the hash and refuses this sign-in.
    int i = indexLocked(*id);
    if (i < 0 || users_[i].Disabled || users_[i].Hash != hash) return std::nullopt;
    User signedIn = users_[i].Public();
    // With the second step on, the sign-in happens when the code is right.
    if (users_[i].Totp) return signedIn;
    users_[i].LastLogin = base::Time::now();
    // Taken again so that the returned record carries the new LastLogin.
    signedIn = users_[i].Public();
    const uint64_t ticket = stageLocked();
    lock.unlock();
    (void)commit(ticket);  // a sign-in does not fail for want of a disk write
    return signedIn;
}

std::optional<std::string> Store::IDOf(const std::string& username) const {
    const std::string name = cleanUsername(username);
    std::shared_lock lock(mu_);
    for (const auto& u : users_)
        if (u.Username == name) return u.ID;
    return std::nullopt;
}

std::vector<Share> Store::Shares() const {
    std::shared_lock lock(mu_);
    return shares_;
}

Saved<Share> Store::CreateShare(Share s) {
    s.Name = std::string(base::trimSpace(s.Name));
    if (!RE2::FullMatch(s.Name, shareNamePattern()) || s.Name == "." || s.Name == "..")
        return {std::nullopt, base::Error(base::ErrorKind::Invalid, kErrShareName)};

    std::unique_lock lock(mu_);
    // Names that differ only in ASCII case collide, so "photos" is refused while "Photos" exists.
    for (const auto& have : shares_)
        if (base::equalFoldASCII(have.Name, s.Name)) return {std::nullopt, base::Error(base::ErrorKind::Exists, kErrExists)};
    // The number of existing shares picks the tone and wraps round: with 7 shares, 7 % 6 is 1,
    // which gives "rose".
    if (s.Tone.empty()) s.Tone = kTones[shares_.size() % std::size(kTones)];
    s.CreatedAt = base::Time::now();
    shares_.push_back(s);
    const uint64_t ticket = stageLocked();
    lock.unlock();
    return {std::move(s), commit(ticket)};
}

// Case matters here, unlike in CreateShare: with "Photos" stored, "photos" is not found.
bool Store::HasShare(const std::string& name) const {
    std::shared_lock lock(mu_);
    for (const auto& s : shares_)
        if (s.Name == name) return true;
    return false;
}

}  // namespace pelrin::users
