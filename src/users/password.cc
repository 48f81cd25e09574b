// bcrypt through libxcrypt. libxcrypt silently truncates a password at 72
// bytes and stops at a NUL byte, so two different passwords could share one
// hash; both are refused here before the library sees them.

#include <crypt.h>

#include <cerrno>
#include <memory>

#include "base/text.h"
#include "users/store.h"

namespace pelrin::users {
namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr int kCost = 10;

std::optional<base::Error> refusePassword(const std::string& password) {
    if (password.size() > kMaxPasswordBytes) return base::Error("bcrypt: password length exceeds 72 bytes");
    if (password.find('\0') != std::string::npos) return base::Error("bcrypt: password contains a NUL byte");
    return std::nullopt;
}

bool failed(const char* out) { return out == nullptr || out[0] == '*'; }

// Runs over the whole length whatever the contents, so the time taken
// tells nothing about how much of a hash matched.
bool equalConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

base::Result<std::string> hashPassword(const std::string& password) {
    if (auto e = refusePassword(password)) return base::fail(*e);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    if (failed(crypt_gensalt_rn("$2a$", kCost, nullptr, 0, salt, sizeof salt)))
        return base::fail(base::Error::sys("bcrypt: make salt", errno != 0 ? errno : EINVAL));
    // crypt_data is 32 KiB: too big for the stacks of request threads.
    auto data = std::make_unique<crypt_data>();
    errno = 0;
    const char* out = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
    if (failed(out)) return base::fail(base::Error::sys("bcrypt: hash", errno != 0 ? errno : EINVAL));
    return std::string(out);
}

bool checkPassword(const std::string& hash, const std::string& password) {
    // Only bcrypt hashes count: a hand-edited file must not make the
    // library accept some weaker method.
    if (!base::startsWith(hash, "$2")) return false;
    if (refusePassword(password)) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
    if (failed(out)) return false;
    return equalConstantTime(out, hash);
}

}  // namespace pelrin::users
