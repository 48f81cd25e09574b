// HTTPS beside HTTP, spoken to by OpenSSL's own client: the versions it
// accepts, the certificate it presents, Secure cookies, "HTTPS only" with
// its redirects and HSTS, downloads read back whole, an admin's own pair,
// and the handshake deadline.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/agent.h"
#include "support/http_client.h"
#include "support/tls_client.h"

namespace pelrin::test {
namespace {

using namespace std::chrono_literals;

// Every agent in these tests runs with this short header timeout. It is what lets the stalled
// handshake test finish quickly, and the ordinary requests have to fit in it too.
AgentOptions withHttps() {
    AgentOptions o;
    o.https = true;
    o.http.headerTimeout = 300ms;
    return o;
}

// Returns the whole Set-Cookie value with its attributes, so callers can look for "Secure" in it,
// or an empty string if the session cookie is not set. rfind with position 0 is a prefix test.
std::string cookieOf(const Reply& r) {
    for (const auto& v : r.headerValues("Set-Cookie"))
        if (v.rfind("pelrin_session=", 0) == 0) return v;
    return "";
}

TEST(Https, SpeaksTls12And13OnlyWithTheBoxsCertificate) {
    TestAgent agent(withHttps());
    // Fetched over plain HTTP and then used as the trust anchor for the TLS requests below, so
    // they verify the server against what the agent itself publishes.
    const std::string pem = agent.client().get("/api/tls/certificate.pem").body;
    ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(pem.find("PRIVATE"), std::string::npos);
    const std::string fingerprint = agent.client().get("/api/tls").json()["fingerprint"];

    // Equal min and max pin the client to one version, so a row fails or passes on that version
    // alone. The last row allows both accepted versions, which leaves the host name as its only
    // reason to fail.
    struct Case {
        const char* what;
        int min, max;
        std::string host;
        bool ok;
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, "127.0.0.1", true},
        {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "pelrin-test.local", true},
        {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "", false},
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "", false},
        {"a name it does not carry", TLS1_2_VERSION, TLS1_3_VERSION, "nas.example", false},
    };
    for (const auto& c : cases) {
        auto r = tlsRequest(agent.httpsPort(), {.minVersion = c.min, .maxVersion = c.max, .trust = pem, .verifyHost = c.host},
                            "GET", "/api/tls");
        ASSERT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? r->version : r.error().message());
        // A refused handshake has no reply to look at. The assertion above has already made sure
        // that this row was meant to fail.
        if (!r) continue;
        EXPECT_EQ(r->reply.status, 200) << c.what;
        EXPECT_EQ(r->reply.json()["tls"], true) << c.what;
        EXPECT_EQ(r->peerCertFingerprint, fingerprint) << c.what;
        EXPECT_EQ(r->reply.header("X-Frame-Options"), "DENY") << c.what;
    }
    // Plain HTTP is untouched and says so.
    EXPECT_EQ(agent.client().get("/api/tls").json()["tls"], false);
}

TEST(Https, SessionCookiesAreSecureOverTls) {
    TestAgent agent(withHttps());
    // The X-Pelrin header is written out because this request does not go through ApiClient. Setup
    // also signs the new owner in, so its reply already carries a session cookie.
    auto setup = tlsRequest(agent.httpsPort(), {}, "POST", "/api/setup", {{"X-Pelrin", "1"}},
                            R"({"username":"owner","password":"correct horse"})");
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->reply.status, 200) << setup->reply.body;
    EXPECT_NE(cookieOf(setup->reply).find("; Secure"), std::string::npos) << cookieOf(setup->reply);

    // The same account over plain HTTP must get a cookie without Secure, since a browser would not
    // send a Secure one back over HTTP and the login would be lost.
    Reply plain = agent.client().postJSON("/api/login", {{"username", "owner"}, {"password", "correct horse"}});
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(cookieOf(plain).find("Secure"), std::string::npos) << cookieOf(plain);
}

TEST(Https, HttpsOnlyRedirectsPlainHttpAndSendsHsts) {
    TestAgent agent(withHttps());
    // The sign-in has to come before the switch, because afterwards plain HTTP answers with
    // redirects only. The session made here is carried over to TLS by copying its cookie into the
    // headers below.
    ApiClient admin = agent.signedInAdmin();
    const std::vector<std::pair<std::string, std::string>> authed = {
        {"X-Pelrin", "1"}, {"Cookie", "pelrin_session=" + admin.cookies["pelrin_session"]}};

    auto on = tlsRequest(agent.httpsPort(), {}, "POST", "/api/tls/https-only", authed, R"({"enabled":true})");
    ASSERT_TRUE(on);
    ASSERT_EQ(on->reply.status, 200) << on->reply.body;
    EXPECT_EQ(on->reply.json()["httpsOnly"], true);

    const std::string base = "https://127.0.0.1:" + std::to_string(agent.httpsPort());
    // 308 makes the client repeat the same method and body, so a redirected POST stays a POST. The
    // query string must survive in Location. The first pair is spelled out so that the type of the
    // list can be deduced.
    for (auto [method, target] : {std::pair{"GET", "/api/session"}, {"POST", "/api/login"}, {"GET", "/files?x=1"}}) {
        // method is a const char*, so one side is made a std::string; comparing two bare pointers
        // would not compare the text.
        Reply r = agent.client().send(method, target, method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(r.status, 308) << method << " " << target;
        EXPECT_EQ(r.header("Location"), base + target);
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    // A Host of the client's own choosing names where it goes, and nothing else.
    const std::string named = rawExchange(agent.port(), "GET / HTTP/1.1\r\nHost: nas.lan:8080\r\nConnection: close\r\n\r\n");
    // The name from Host is kept and its port replaced: nas.lan:8080 becomes nas.lan with the
    // agent's HTTPS port.
    EXPECT_NE(named.find("\r\nLocation: https://nas.lan:" + std::to_string(agent.httpsPort()) + "/\r\n"),
              std::string::npos) << named;
    const std::string odd = rawExchange(agent.port(), "GET / HTTP/1.1\r\nHost: evil\"x\r\nConnection: close\r\n\r\n");
    // A Host with a quote in it is not a usable name, and no part of it may come back anywhere in
    // the reply, headers or body.
    EXPECT_EQ(odd.find("evil"), std::string::npos) << odd;

    auto over = tlsRequest(agent.httpsPort(), {}, "GET", "/api/session", authed);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->reply.status, 200);
    // 31536000 seconds are 365 days.
    EXPECT_EQ(over->reply.header("Strict-Transport-Security"), "max-age=31536000");

    // Members cannot change it; the admin turns it off again.
    auto off = tlsRequest(agent.httpsPort(), {}, "POST", "/api/tls/https-only", authed, R"({"enabled":false})");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->reply.status, 200);
    // Plain HTTP answers by itself again instead of redirecting, and the HTTPS reply below no
    // longer carries the HSTS header. Both effects have to end with the setting.
    EXPECT_EQ(agent.client().get("/api/session").status, 200);
    auto after = tlsRequest(agent.httpsPort(), {}, "GET", "/api/session");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->reply.header("Strict-Transport-Security"), "");
}

// Whole and in ranges, with the kernel encrypting where it can and with
// OpenSSL alone (this machine's kernel may offer only the second).
TEST(Https, DownloadsArriveWhole) {
  // The choice is an option given to the agent when it is built, so each round starts a new agent
  // with its own share and file.
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel TLS allowed" : "kernel TLS off");
    AgentOptions opts = withHttps();
    opts.http.kernelTls = kernel;
    TestAgent agent(opts);
    ApiClient admin = agent.signedInAdmin();
    ASSERT_EQ(admin.postJSON("/api/shares", {{"name", "Media"}, {"description", ""}}).status, 201);
    // 5243003 bytes: 320 full TLS records of 16384 bytes would leave 123 over, so the end of the
    // file does not fall on a record boundary.
    std::string data(5 * 1024 * 1024 + 123, '\0');
    // A fixed seed gives the same bytes on every run, and varied bytes reveal a lost or repeated
    // block that a file of zeros would hide.
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is downloaded.
    std::ofstream(agent.server.DataPath + "/Media/film.bin", std::ios::binary) << data;

    const std::vector<std::pair<std::string, std::string>> cookie = {
        {"Cookie", "pelrin_session=" + admin.cookies["pelrin_session"]}};
    auto whole = tlsRequest(agent.httpsPort(), {}, "GET", "/api/files/download?path=Media/film.bin", cookie);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->reply.status, 200);
    EXPECT_EQ(whole->reply.body.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data; the
    // size check above gives the readable hint.
    EXPECT_TRUE(whole->reply.body == data);

    auto range = tlsRequest(agent.httpsPort(), {}, "GET", "/api/files/download?path=Media/film.bin",
                            {cookie[0], {"Range", "bytes=1000000-1999999"}});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->reply.status, 206);
    // Both ends of a byte range are included, so 1000000-1999999 is exactly 1000000 bytes, the
    // same as the substr here.
    EXPECT_TRUE(range->reply.body == data.substr(1000000, 1000000));
  }
}

TEST(Https, AnAdminsOwnPairIsCheckedAndPresented) {
    TestAgent agent(withHttps());
    ApiClient admin = agent.signedInAdmin();
    TempDir dir;
    // -nodes leaves the key unencrypted, so it can be posted as it is with no passphrase. The CN
    // given here is the subject expected back further down.
    const std::string cmd = "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " +
                            dir.path() + "/k -out " + dir.path() + "/c -days 30 -subj /CN=nas.example 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto read = [&](const char* f) {
        std::ifstream in(dir.path() + "/" + f);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string cert = read("c"), key = read("k");

    // The certificate is a good one and only the key is wrong, so the error has to name the key.
    Reply refused = admin.postJSON("/api/tls/certificate", {{"certificate", cert}, {"key", "not a key"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), "the key could not be read");
    // This client never signed in, hence 401 although the pair itself is valid.
    Reply member = agent.client().postJSON("/api/tls/certificate", {{"certificate", cert}, {"key", key}});
    EXPECT_EQ(member.status, 401);

    Reply ok = admin.postJSON("/api/tls/certificate", {{"certificate", cert}, {"key", key}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json()["custom"], true);
    EXPECT_EQ(ok.json()["subject"], "nas.example");
    // The certificate is self-signed, so it serves as its own trust anchor. The matching
    // fingerprint shows that the running agent presents the new pair without being restarted.
    auto r = tlsRequest(agent.httpsPort(), {.trust = cert, .verifyHost = ""}, "GET", "/api/tls");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->peerCertFingerprint, ok.json()["fingerprint"].get<std::string>());

    // Removing the pair brings back a certificate with the agent's own subject, and the next
    // handshake must already present it.
    Reply back = admin.send("DELETE", "/api/tls/certificate", "");
    ASSERT_EQ(back.status, 200);
    EXPECT_EQ(back.json()["subject"], "pelrin-test");
    auto again = tlsRequest(agent.httpsPort(), {}, "GET", "/api/tls");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->peerCertFingerprint, back.json()["fingerprint"].get<std::string>());
}

TEST(Https, AStalledHandshakeIsCutAtTheHeaderDeadline) {
    TestAgent agent(withHttps());
    // A bare TCP connection to the TLS port, so the test decides which bytes of the handshake are
    // sent.
    auto c = HttpClient::connect("127.0.0.1", agent.httpsPort(), 5s);
    ASSERT_TRUE(c);
    // The first bytes of a ClientHello, and then nothing.
    ASSERT_TRUE(c->send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    // The agent has to be the one that hangs up. Its 300 ms deadline lies well within the 5 s
    // given to the client.
    EXPECT_TRUE(c->waitClosed());
    // Others are served meanwhile and after.
    EXPECT_TRUE(tlsRequest(agent.httpsPort(), {}, "GET", "/api/tls"));
}

}  // namespace
}  // namespace pelrin::test
