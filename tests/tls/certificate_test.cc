// The box's own certificate and the checks an uploaded one must pass, with
// pairs made by the openssl tool where the box would never make them.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/state_file.h"
#include "support/temp_dir.h"
#include "tls/certificate.h"
#include "tls/identity.h"

namespace pelrin::tls {
namespace {

using namespace std::chrono_literals;

// A fixed time, so that validity dates can be compared exactly.
const base::Time kNow = base::Time::fromUnix(1'800'000'000);  // 2027-01-15
const Names kBox{.hostname = "pelrin-nas", .addresses = {"192.168.1.50", "fe80::1", "192.168.1.50", "not-an-ip"}};

// PEM texts; toolPair leaves a member empty when its file cannot be read.
struct ToolPair {
    std::string cert, key;
};

// A pair made by the openssl tool: key options as openssl req takes them, validity in days.
ToolPair toolPair(const test::TempDir& dir, const std::string& name, const std::string& keyOpts, int days = 30) {
    const std::string k = dir.path() + "/" + name + ".key", c = dir.path() + "/" + name + ".crt";
    // -x509 makes a self-signed certificate instead of a signing request, and -nodes leaves the
    // key without a passphrase.
    const std::string cmd = fmt::format(
        "openssl req -x509 -nodes -newkey {} -keyout {} -out {} -days {} -subj /CN=nas.example 2>/dev/null", keyOpts, k,
        c, days);
    // A failed run is recorded but does not stop the test, so the message shows the command that
    // led to the later failures.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return {base::readFile(c).value_or(""), base::readFile(k).value_or("")};
}

TEST(SelfSigned, NamesTheBoxAndItsAddressesWithAP256Key) {
    auto pair = MakeSelfSigned(kBox, kNow);
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_NE(pair->keyPem.find("BEGIN PRIVATE KEY"), std::string::npos);
    auto info = Inspect(pair->certPem);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->subject, "pelrin-nas");
    // The configured host name also appears with ".local", next to "localhost"; the comparison
    // fixes the order as well.
    EXPECT_EQ(info->dnsNames, (std::vector<std::string>{"localhost", "pelrin-nas", "pelrin-nas.local"}));
    EXPECT_EQ(info->ipAddresses, (std::vector<std::string>{"192.168.1.50", "fe80::1"}));
    EXPECT_EQ(info->keyKind, "ECDSA P-256");
    EXPECT_TRUE(info->selfIssued);
    // The start lies an hour before the given time, so a client whose clock runs a little slow
    // still accepts a new certificate.
    EXPECT_EQ(info->notBefore, kNow - 1h);
    EXPECT_EQ(info->notAfter, kNow + kSelfSignedLife);
    // 32 bytes of two digits and a separator each, less the last separator: 95 characters.
    EXPECT_EQ(info->fingerprint.size(), 32u * 3 - 1);
    EXPECT_TRUE(CheckPair(pair->certPem, pair->keyPem, kNow));

    // The openssl tool reads it the same way.
    test::TempDir dir;
    const std::string path = dir.write("box.crt", pair->certPem);
    // The tool writes addresses its own way, without shortening: fe80::1 comes out as
    // FE80:0:0:0:0:0:0:1.
    const std::string cmd = "openssl x509 -noout -ext subjectAltName -in " + path + " > " + dir.path() + "/san";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string san = base::readFile(dir.path() + "/san").value_or("");
    for (const char* want : {"DNS:pelrin-nas.local", "IP Address:192.168.1.50", "IP Address:FE80:0:0:0:0:0:0:1"})
        EXPECT_NE(san.find(want), std::string::npos) << san;
}

// The rows at 31 and 29 days place the renewal limit between them. Names count as a set: kBox,
// with its duplicate and its unusable entry, and the same addresses in another order both match
// the certificate. A clock two hours back falls before the start, which lies one hour back.
TEST(SelfSigned, RenewedNearExpiryAndWhenTheNamesChange) {
    auto info = Inspect(MakeSelfSigned(kBox, kNow)->certPem).value();
    struct Case {
        const char* what;
        Names names;
        base::Time at;
        bool renew;
    } cases[] = {
        {"fresh", kBox, kNow, false},
        {"addresses in another order", {"pelrin-nas", {"fe80::1", "192.168.1.50"}}, kNow, false},
        {"31 days before expiry", kBox, info.notAfter - 31 * 24h, false},
        {"29 days before expiry", kBox, info.notAfter - 29 * 24h, true},
        {"expired", kBox, info.notAfter + 1s, true},
        {"clock before its start", kBox, kNow - 2h, true},
        {"new host name", {"garage-nas", kBox.addresses}, kNow, true},
        {"new address", {"pelrin-nas", {"192.168.1.51"}}, kNow, true},
    };
    for (const auto& c : cases) EXPECT_EQ(NeedsRenewal(info, c.names, c.at), c.renew) << c.what;
}

// Pairs each input with the exact message expected, so a refusal for the wrong reason fails too.
// The rows cover key strength, matching, dates and unreadable text, with a P-384 and an RSA 2048
// pair as the accepted ones.
TEST(UploadedPair, RefusedForEachReason) {
    test::TempDir dir;
    const ToolPair good = toolPair(dir, "good", "ec -pkeyopt ec_paramgen_curve:P-384");
    const ToolPair rsa = toolPair(dir, "rsa", "rsa:2048");
    const ToolPair weak = toolPair(dir, "weak", "rsa:1024");
    const ToolPair other = toolPair(dir, "other", "ec -pkeyopt ec_paramgen_curve:P-256");
    // The tool dates its certificates by the system clock, so kNow would not do here. They last 30
    // days, which makes now + 31 days expired and now - 2 days too early.
    const base::Time now = base::Time::now();
    struct Case {
        const char* what;
        std::string cert, key;
        base::Time at;
        std::string want;  // empty: accepted
    } cases[] = {
        {"P-384", good.cert, good.key, now, ""},
        {"RSA 2048", rsa.cert, rsa.key, now, ""},
        {"RSA 1024", weak.cert, weak.key, now, "the key is weaker than P-256 or RSA 2048"},
        {"another key", good.cert, other.key, now, "the certificate and the key do not match"},
        {"expired", good.cert, good.key, now + 31 * 24h, "the certificate has expired"},
        {"not yet valid", good.cert, good.key, now - 2 * 24h, "the certificate is not valid yet"},
        {"no certificate", "hello", good.key, now, "the certificate could not be read"},
        {"key given as certificate", good.key, good.key, now, "the certificate could not be read"},
        {"no key", good.cert, good.cert, now, "the key could not be read"},
    };
    for (const auto& c : cases) {
        auto r = CheckPair(c.cert, c.key, c.at);
        // Acceptance is turned into an empty string, so one comparison serves both outcomes.
        EXPECT_EQ(r ? std::string() : r.error().message(), c.want) << c.what;
    }
    EXPECT_EQ(Inspect(rsa.cert)->keyKind, "RSA 2048");
}

// Takes one state folder through the life of its certificate: made, reopened, renewed, replaced by
// an uploaded pair and returned to a self-signed one. The steps must stay in order, since each
// starts from what the one before left on disk.
TEST(Identity, MadeOnceKeptAcrossRestartsRenewedAndReplaced) {
    test::TempDir dir;
    base::Time now = kNow;
    // Captures now by reference, so assigning to it moves the time for the identities opened with
    // this clock.
    auto clock = [&] { return now; };
    auto id = Identity::Open(dir.path(), clock).value();
    // Opening an empty folder makes no certificate; that waits for Ensure.
    EXPECT_TRUE(id->Get().pair.certPem.empty());
    ASSERT_TRUE(id->Ensure(kBox));
    const Current first = id->Get();
    EXPECT_FALSE(first.custom);
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() + "/tls.pem").c_str(), &st), 0);
    // The mask keeps the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A restart finds the same pair and keeps it.
    auto again = Identity::Open(dir.path(), clock).value();
    ASSERT_TRUE(again->Ensure(kBox));
    EXPECT_EQ(again->Get().info.fingerprint, first.info.fingerprint);
    EXPECT_EQ(again->Get().pair.keyPem, first.pair.keyPem);

    // Near its end it is made again.
    now = first.info.notAfter - 10 * 24h;
    ASSERT_TRUE(again->Ensure(kBox));
    EXPECT_NE(again->Get().info.fingerprint, first.info.fingerprint);
    // The generation grows with the replacement, so a holder of an older copy can tell that it is
    // out of date.
    EXPECT_GT(again->Get().generation, first.generation);

    // An uploaded pair is kept whatever the names, until the admin goes back.
    const ToolPair own = toolPair(dir, "own", "ec -pkeyopt ec_paramgen_curve:P-256", 800);
    // The uploaded pair was dated by the system clock, so the test's clock must return to real
    // time for Install to find it valid.
    now = base::Time::now();
    ASSERT_TRUE(again->Install(own.cert, own.key));
    // None of these names is in the certificate. A self-signed one would be made again; an
    // installed one stays.
    ASSERT_TRUE(again->Ensure({"renamed-nas", {"10.0.0.2"}}));
    EXPECT_TRUE(again->Get().custom);
    EXPECT_EQ(again->Get().info.subject, "nas.example");
    // A refused upload must leave the pair in use as it was, which the next line checks.
    EXPECT_EQ(again->Install(own.cert, "nonsense").error().message(), "the key could not be read");
    EXPECT_EQ(again->Get().info.subject, "nas.example");
    ASSERT_TRUE(again->SetHttpsOnly(true));

    // Opened anew, so both the uploaded pair and the HTTPS setting must have come from the folder.
    auto third = Identity::Open(dir.path(), clock).value();
    EXPECT_TRUE(third->Get().custom);
    EXPECT_TRUE(third->Get().httpsOnly);
    ASSERT_TRUE(third->UseSelfSigned(kBox));
    EXPECT_FALSE(third->Get().custom);
    EXPECT_EQ(third->Get().info.subject, "pelrin-nas");
    // Going back replaces the pair but leaves the HTTPS setting alone.
    EXPECT_TRUE(third->Get().httpsOnly);
}

TEST(Identity, CertificateTextLeavesTheKeyOut) {
    auto pair = MakeSelfSigned(kBox, kNow).value();
    // The key comes first, so the result equals certPem only if the text ahead of the certificate
    // is cut away.
    const std::string both = pair.keyPem + pair.certPem;
    EXPECT_EQ(certificatesOf(both), pair.certPem);
    EXPECT_EQ(certificatesOf(both).find("PRIVATE"), std::string::npos);
}

}  // namespace
}  // namespace pelrin::tls
