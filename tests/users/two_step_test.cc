// The store's second step and the sign-in history, on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "base/state_file.h"
#include "support/temp_dir.h"
#include "users/history.h"
#include "users/store.h"
#include "users/totp.h"

namespace pelrin::users {
namespace {

// 1800000000 divides evenly by the 30-second period, so kNow is the first second of step 60000000
// and kNow minus 30 seconds falls in step 59999999.
const base::Time kNow = base::Time::fromUnix(1800000000);
const std::string kSecret = base32Encode("0123456789abcdefghij");

// The code an authenticator app would show at t. The decode is dereferenced unchecked because
// kSecret comes straight from base32Encode.
std::string codeAt(base::Time t) { return totpCode(*base32Decode(kSecret), totpStep(t)); }

// Permission bits of path, or 0 when stat fails, so a missing file also fails a comparison with
// 0600.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A users.json written before the second step existed.
const char* const kOldFile = R"({"users":[{"id":"u_000000000001","username":"mira","fullName":"","email":"",
  "role":"admin","hash":"$2a$10$abcdefghijklmnopqrstuv","access":{},"quotaGB":0,"disabled":false,
  "createdAt":"2024-01-01T00:00:00Z","lastLogin":"0001-01-01T00:00:00Z"}],"shares":null})";

// Gives each test its own directory and a Store opened on the old-format file. Members are
// destroyed in reverse order, so store goes before dir.
class TwoStep : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.write("users.json", kOldFile);
        auto s = Store::Open(path);
        ASSERT_TRUE(s) << s.error().message();
        store = std::move(*s);
    }
    // Opens a second Store on the same file while the first is still alive. It can only know what
    // was written to disk, which makes it the check for persistence.
    std::unique_ptr<Store> reopen() { return std::move(*Store::Open(path)); }

    test::TempDir dir;
    std::string path;
    std::unique_ptr<Store> store;
    const std::string id = "u_000000000001";
};

TEST_F(TwoStep, OldFilesLoadAndTheSecretsNeverLeaveTheStore) {
    EXPECT_FALSE(store->Get(id)->Totp);
    auto codes = makeRecoveryCodes();
    ASSERT_EQ(codes.size(), 10u);
    auto on = store->EnableSecondStep(id, kSecret, totpStep(kNow) - 5, codes);
    ASSERT_TRUE(on.ok());
    EXPECT_TRUE(on.value->Totp);

    const std::string file = *base::readFile(path);
    EXPECT_EQ(modeOf(path), 0600u);
    // Codes are computed from the secret, so it must be stored in readable form. A recovery code
    // is only compared, so its hash is enough.
    EXPECT_NE(file.find(kSecret), std::string::npos);
    for (const auto& c : codes) {
        EXPECT_EQ(file.find(c), std::string::npos) << "recovery codes are stored as hashes only";
        EXPECT_NE(file.find(recoveryHash(c)), std::string::npos);
    }
    // These are the three ways a User is handed out here: the result of a change, a lookup and the
    // list. Each may say that the second step is on, but not reveal what backs it.
    for (const User& u : {*on.value, *store->Get(id), store->List().front()}) {
        const std::string out = base::dumpJSON(base::Json(u));
        EXPECT_EQ(out.find(kSecret), std::string::npos);
        EXPECT_EQ(out.find("recoveryHashes"), std::string::npos);
        EXPECT_EQ(out.find("totpStep"), std::string::npos);
        EXPECT_NE(out.find("\"totp\":true"), std::string::npos);
    }
    EXPECT_TRUE(reopen()->Get(id)->Totp);
}

TEST_F(TwoStep, CodesAreSpentOnceEvenAcrossARestart) {
    auto codes = makeRecoveryCodes();
    // Enabling with step 59999995 leaves the code of step 60000000 unspent for the checks below.
    ASSERT_TRUE(store->EnableSecondStep(id, kSecret, totpStep(kNow) - 5, codes).ok());
    EXPECT_EQ(store->CheckSecondStep(id, "000000", kNow, true), CodeCheck::Wrong);
    EXPECT_EQ(store->CheckSecondStep(id, codeAt(kNow), kNow, true), CodeCheck::App);
    EXPECT_NE(store->Get(id)->LastLogin, base::Time());
    EXPECT_EQ(store->CheckSecondStep(id, codeAt(kNow), kNow, true), CodeCheck::Wrong);
    // The previous step is inside the drift window but older than the one spent.
    EXPECT_EQ(store->CheckSecondStep(id, codeAt(kNow - std::chrono::seconds(30)), kNow, true), CodeCheck::Wrong);

    // Recovery codes: any case and spacing, once each.
    std::string typed = " " + codes[3] + " ";
    // toupper is undefined for negative char values, hence the cast to unsigned char first.
    for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(store->CheckSecondStep(id, typed, kNow, true), CodeCheck::Recovery);
    EXPECT_EQ(store->CheckSecondStep(id, codes[3], kNow, true), CodeCheck::Wrong);

    // Both kinds of spending must reach the file: the last used step and the used recovery code.
    // codes[4] still works, so spending one code leaves the others valid.
    auto again = reopen();
    EXPECT_EQ(again->CheckSecondStep(id, codeAt(kNow), kNow, true), CodeCheck::Wrong);
    EXPECT_EQ(again->CheckSecondStep(id, codes[3], kNow, true), CodeCheck::Wrong);
    EXPECT_EQ(again->CheckSecondStep(id, codes[4], kNow, true), CodeCheck::Recovery);

    ASSERT_TRUE(store->DisableSecondStep(id).ok());
    // codes[5] was never used, so Refused comes from the second step being off, not from a spent
    // code.
    EXPECT_EQ(store->CheckSecondStep(id, codes[5], kNow, true), CodeCheck::Refused);
    EXPECT_EQ(base::readFile(path)->find(kSecret), std::string::npos);
}

TEST(SignInHistory, KeepsTheNewestTwentyPerUserInAPrivateFile) {
    test::TempDir dir;
    const std::string path = dir.path() + "/state/signins.json";
    auto h = std::move(*History::Open(path));
    EXPECT_TRUE(h->Of("u_a").empty());
    // Of 25 entries, i = 0 to 24, the limit of 20 drops the oldest five. That leaves i = 5 to 24,
    // hence the addresses ending in 24 and 5 below.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(h->Add("u_a", {base::Time::fromUnix(1000 + i), "192.168.1." + std::to_string(i), "wrong password"}));
    ASSERT_TRUE(h->Add("u_b", {base::Time::fromUnix(5000), "192.168.1.9", "signed in"}));
    EXPECT_EQ(modeOf(path), 0600u);

    auto back = std::move(*History::Open(path));
    auto a = back->Of("u_a");
    ASSERT_EQ(a.size(), kHistoryPerUser);
    EXPECT_EQ(a.front().Address, "192.168.1.24");  // newest first
    EXPECT_EQ(a.back().Address, "192.168.1.5");
    EXPECT_EQ(back->Of("u_b").front().Result, "signed in");

    ASSERT_TRUE(back->Forget("u_a"));
    EXPECT_TRUE(std::move(*History::Open(path))->Of("u_a").empty());
    // Valid JSON of the wrong shape must make Open fail rather than pass as an empty history.
    ASSERT_TRUE(base::writeStateFile(path, "{\"users\":[]}"));
    EXPECT_FALSE(History::Open(path));
}

}  // namespace
}  // namespace pelrin::users
