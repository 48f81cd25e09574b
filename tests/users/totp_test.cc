// One-time codes against RFC 6238's own vectors (HMAC-SHA-1), base32
// against RFC 4648's, and the window and replay rules of matchTotp.

#include "users/totp.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelrin::users {
namespace {

const std::string kRfcKey = "12345678901234567890";

TEST(Totp, RfcVectors) {
    struct Case {
        int64_t unix;
        const char* code;
    };
    for (auto c : {Case{59, "94287082"}, {1111111109, "07081804"}, {1111111111, "14050471"}, {1234567890, "89005924"},
                   {2000000000, "69279037"}, {20000000000, "65353130"}}) {
        EXPECT_EQ(totpCode(kRfcKey, c.unix / kTotpStepSeconds, 8), c.code) << c.unix;
    }
    // Six digits are the last six of the same number; steps come from the clock.
    EXPECT_EQ(totpStep(base::Time::fromUnix(1111111109)), 37037036);
    EXPECT_EQ(totpCode(kRfcKey, totpStep(base::Time::fromUnix(1234567890))), "005924");
}

TEST(Totp, Base32RoundTrip) {
    for (auto [raw, text] : {std::pair{"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
                             {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}}) {
        EXPECT_EQ(base32Encode(raw), text);
        EXPECT_EQ(base32Decode(text), raw);
    }
    EXPECT_EQ(base32Decode("mzxw 6ytb oi======"), "foobar");
    EXPECT_EQ(base32Decode("MZXW1"), std::nullopt);  // 1 is no base32 digit
}

TEST(Totp, MatchesOneStepEitherSideAndNeverTwice) {
    const base::Time now = base::Time::fromUnix(1234567890);
    const int64_t step = totpStep(now);
    const int64_t none = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t codeStep;
        int64_t lastUsed;
        std::optional<int64_t> want;
    };
    for (auto c : {Case{step, none, step}, {step - 1, none, step - 1}, {step + 1, none, step + 1},
                   {step - 2, none, std::nullopt}, {step + 2, none, std::nullopt},
                   // Spent: the same step, and any step up to the one last used.
                   {step, step, std::nullopt}, {step - 1, step, std::nullopt}, {step + 1, step, step + 1}}) {
        EXPECT_EQ(matchTotp(kRfcKey, totpCode(kRfcKey, c.codeStep), now, c.lastUsed), c.want)
            << "code of step " << c.codeStep - step << ", last used " << c.lastUsed;
    }
    EXPECT_EQ(matchTotp(kRfcKey, "12345", now, none), std::nullopt);
    EXPECT_EQ(matchTotp(kRfcKey, "", now, none), std::nullopt);
}

TEST(Totp, OtpauthURI) {
    EXPECT_EQ(otpauthURI("Pelrin OS", "mira@nas", "JBSWY3DP"),
              "otpauth://totp/Pelrin%20OS:mira@nas?secret=JBSWY3DP&issuer=Pelrin%20OS&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace pelrin::users
