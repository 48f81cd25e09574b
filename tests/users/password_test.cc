/*
 * Checks password hashing and verification: the form of the hash, exact matching, fresh salts and
 * the inputs that are refused. Cases that need just some valid hash of one known password share
 * sharedHash(); the rest compute their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "users/store.h"

namespace pelrin::users {
namespace {

// One hash shared by the cases below: each bcrypt computation at cost 10
// takes tens of milliseconds.
const std::string& sharedHash() {
    // A function-local static is computed on the first call, once even with several threads. A
    // failed hashing leaves it empty, which the size check in the first test reports.
    static const std::string h = [] {
        auto r = hashPassword("correct horse");
        return r ? *r : std::string();
    }();
    return h;
}

TEST(Password, HashIsBcrypt2aCost10InModularCryptForm) {
    const std::string& h = sharedHash();
    // The 7-character prefix, 22 characters of salt and 31 of digest make 60.
    ASSERT_EQ(h.size(), 60u);
    EXPECT_EQ(h.substr(0, 7), "$2a$10$");
}

TEST(Password, CheckAcceptsOnlyTheRightPassword) {
    const std::string& h = sharedHash();
    // Near misses in the last letter, in case and in length. The last row gives its length, 13 + 1
    // + 1 = 15, to keep the NUL: a check that stopped there would accept it.
    struct Case {
        std::string password;
        bool want;
    } cases[] = {
        {"correct horse", true},
        {"correct horsf", false},
        {"Correct horse", false},
        {"correct horse ", false},
        {"", false},
        {std::string("correct horse\0x", 15), false},
    };
    for (const auto& c : cases) EXPECT_EQ(checkPassword(h, c.password), c.want) << c.password;
}

// The salt travels inside the hash, so two different hashes of one password both verify.
TEST(Password, SaltsDiffer) {
    auto other = hashPassword("correct horse");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_NE(*other, sharedHash());
    EXPECT_TRUE(checkPassword(*other, "correct horse"));
}

TEST(Password, RefusesWhatBcryptWouldTruncate) {
    // One byte over bcrypt's limit must be an error; cut silently, passwords sharing their first
    // 72 bytes would be equal.
    auto tooLong = hashPassword(std::string(73, 'a'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().message(), "bcrypt: password length exceeds 72 bytes");

    // The length 9 keeps the bytes behind the NUL in the string.
    auto withNul = hashPassword(std::string("abcd\0efgh", 9));
    ASSERT_FALSE(withNul);
    EXPECT_EQ(withNul.error().message(), "bcrypt: password contains a NUL byte");
}

TEST(Password, SeventyTwoBytesWorkAndALongerCandidateNeverMatches) {
    const std::string p72(72, 'z');
    auto h = hashPassword(p72);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(checkPassword(*h, p72));
    // The library would compare only the first 72 bytes of this.
    EXPECT_FALSE(checkPassword(*h, p72 + "extra"));
}

TEST(Password, CheckFailsOnHashesThatAreNotBcrypt) {
    // The Unix crypt functions return "*0" or "*1" on failure, so a stored "*0" must not count as
    // a match with a failed computation.
    const char* hashes[] = {
        "",
        "*0",
        "$2a$10$",
        "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0",  // md5-crypt, not ours
        "plain text",
    };
    for (const char* h : hashes) EXPECT_FALSE(checkPassword(h, "correct horse")) << h;
}

}  // namespace
}  // namespace pelrin::users
