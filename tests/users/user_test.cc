/*
 * Checks how User and Share records are written as JSON and read back, and how a User answers
 * which access it has to a share. Output is compared as exact text, so key order, escaping and
 * time format are all part of what is fixed here. Decoding is more lenient about names than about
 * types: member names match in any case, but a value of the wrong type throws. Most User tests
 * start from sampleUser and change only the fields they are about.
 */
#include "users/user.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json.h"

namespace pelrin::users {
namespace {

// Access is filled with Photos before Media so that sorted output can be told from insertion
// order. LastLogin stays zero, and CreatedAt carries half a second to exercise fractions.
User sampleUser() {
    User u;
    u.ID = "u_0123456789ab";
    u.Username = "alice";
    u.FullName = "Alice Liddell";
    u.Email = "alice@example.org";
    u.Role = "member";
    u.Hash = "$2a$10$abcdefghijklmnopqrstuv";
    u.Access = {{"Photos", "ro"}, {"Media", "rw"}};
    u.QuotaGB = 50;
    u.Disabled = true;
    u.CreatedAt = base::Time::fromUnix(1700000000, 500000000);
    return u;
}

// A zero time is written as year 1, not left out, and 500000000 nanoseconds shortens to ".5". Totp
// is off in the sample, and no key for it appears.
TEST(UserJSON, FieldOrderSortedAccessAndZeroLastLogin) {
    base::Json j = sampleUser();
    EXPECT_EQ(base::dumpJSON(j),
              R"({"id":"u_0123456789ab","username":"alice","fullName":"Alice Liddell","email":"alice@example.org",)"
              R"("role":"member","hash":"$2a$10$abcdefghijklmnopqrstuv","access":{"Media":"rw","Photos":"ro"},)"
              R"("quotaGB":50,"disabled":true,"createdAt":"2023-11-14T22:13:20.5Z",)"
              R"("lastLogin":"0001-01-01T00:00:00Z"})");
}

// Public returns a changed copy. Its blank Hash drops the key altogether, while an empty Access
// must still be written as {} and not as null.
TEST(UserJSON, PublicFormHasNoHashKeyAndEmptyAccessIsAnObject) {
    User u = sampleUser();
    u.Access.clear();
    User pub = u.Public();
    EXPECT_TRUE(pub.Hash.empty());
    EXPECT_EQ(pub.Username, "alice");
    EXPECT_EQ(u.Hash, "$2a$10$abcdefghijklmnopqrstuv") << "Public must not change the original";
    base::Json j = pub;
    EXPECT_FALSE(j.contains("hash"));
    EXPECT_TRUE(j["access"].is_object());
    EXPECT_TRUE(j["access"].empty());
}

// Comparing the two dumps covers all written fields at once. The times are also compared directly,
// down to the nanosecond.
TEST(UserJSON, RoundTripKeepsEveryField) {
    User u = sampleUser();
    u.LastLogin = base::Time::fromUnix(1710000000, 123456789);
    base::Json j = u;
    User back;
    from_json(base::Json::parse(base::dumpJSON(j, 2)), back);
    EXPECT_EQ(base::dumpJSON(base::Json(back)), base::dumpJSON(j));
    EXPECT_EQ(back.LastLogin, u.LastLogin);
    EXPECT_EQ(back.CreatedAt, u.CreatedAt);
}

// Decoding writes only the members it finds: QuotaGB keeps the 7 set beforehand, and a null leaves
// Disabled at false.
TEST(UserJSON, DecodingFoldsCaseAndKeepsDefaultsForMissingMembers) {
    User u;
    u.QuotaGB = 7;
    from_json(base::Json::parse(R"({"ID":"u_1","UserName":"bob","ROLE":"admin","fullname":"Bob","disabled":null})"), u);
    EXPECT_EQ(u.ID, "u_1");
    EXPECT_EQ(u.Username, "bob");
    EXPECT_EQ(u.Role, "admin");
    EXPECT_EQ(u.FullName, "Bob");
    EXPECT_EQ(u.QuotaGB, 7);
    EXPECT_FALSE(u.Disabled);
    EXPECT_TRUE(u.Access.empty());
    EXPECT_TRUE(u.LastLogin.isZero());
}

// The differently cased name comes first in the text, so taking the first match would yield
// "upper".
TEST(UserJSON, DecodingPrefersTheExactName) {
    User u;
    from_json(base::Json::parse(R"({"Username":"upper","username":"exact"})"), u);
    EXPECT_EQ(u.Username, "exact");
}

// Numbers must be whole and fit 32 bits: 4294967296 is 2^32, which would wrap to 0, and
// -2147483649 is one below the minimum.
TEST(UserJSON, DecodingRefusesWrongTypes) {
    const char* cases[] = {
        R"([])",
        R"({"username":5})",
        R"({"quotaGB":"10"})",
        R"({"quotaGB":1.5})",
        R"({"quotaGB":4294967296})",
        R"({"quotaGB":-2147483649})",
        R"({"disabled":"yes"})",
        R"({"access":["Media"]})",
        R"({"access":{"Media":true}})",
        R"({"createdAt":"yesterday"})",
        R"({"lastLogin":12})",
    };
    for (const char* text : cases) {
        User u;
        // Parsing happens inside the check too, so each text must stay valid JSON; otherwise a
        // parser exception would satisfy it.
        EXPECT_THROW(from_json(base::Json::parse(text), u), std::exception) << text;
    }
}

TEST(UserJSON, QuotaAtTheEdgesOf32Bits) {
    User u;
    from_json(base::Json::parse(R"({"quotaGB":2147483647})"), u);
    EXPECT_EQ(u.QuotaGB, 2147483647);
    from_json(base::Json::parse(R"({"quotaGB":-2147483648})"), u);
    EXPECT_EQ(u.QuotaGB, -2147483648);
}

// Share names match exactly, so "media" gets none although "Media" is rw.
TEST(UserAccess, AdminHasRwEverywhereMembersOnlyTheirExactEntries) {
    User member = sampleUser();
    struct Case {
        const char* share;
        const char* want;
    } cases[] = {{"Media", "rw"}, {"Photos", "ro"}, {"media", "none"}, {"Docs", "none"}, {"", "none"}};
    for (const auto& c : cases) EXPECT_EQ(member.AccessTo(c.share), c.want) << c.share;

    User admin = member;
    admin.Role = "admin";
    // With no entries left, rw can come only from the role, even for names the member had no entry
    // for.
    admin.Access.clear();
    for (const auto& c : cases) EXPECT_EQ(admin.AccessTo(c.share), "rw") << c.share;

    User other = member;
    other.Role = "Admin";  // only the exact role word counts
    // Docs has no entry in the sample, so an rw here could come only from the role.
    EXPECT_EQ(other.AccessTo("Docs"), "none");
}

TEST(ShareJSON, FieldOrderAndCaseFoldedDecoding) {
    Share s{"Media", "Films & music", "amber", base::Time::fromUnix(1700000000)};
    base::Json j = s;
    EXPECT_EQ(base::dumpJSON(j),
              R"({"name":"Media","description":"Films \u0026 music","tone":"amber","createdAt":"2023-11-14T22:13:20Z"})");
    Share back;
    from_json(base::Json::parse(R"({"NAME":"Media","Tone":"sky","CreatedAt":"2023-11-14T22:13:20Z"})"), back);
    EXPECT_EQ(back.Name, "Media");
    EXPECT_EQ(back.Tone, "sky");
    EXPECT_EQ(back.Description, "");
    EXPECT_EQ(back.CreatedAt, s.CreatedAt);
}

}  // namespace
}  // namespace pelrin::users
