// Webhook delivery to a real receiver on a loopback port: retries until it
// answers, records the last outcome, and keeps its secrets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "base/state_file.h"
#include "http/server.h"
#include "monitor/notify.h"
#include "support/request_body.h"
#include "support/temp_dir.h"

namespace pelrin::monitor {
namespace {

using namespace std::chrono_literals;

// Answers 500 to the first `failures` requests, then 204.
struct Receiver {
    // A count larger than the number of tries makes a receiver that never accepts. 0 makes one
    // that accepts at once.
    explicit Receiver(int failures) : failuresLeft(failures) {
        server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& req) {
            std::string body = test::readBody(req);
            // Recording and answering happen under one lock, and the entry is added before the
            // status is sent. After WaitIdle the vectors therefore hold each request that was
            // answered.
            std::lock_guard lock(mu);
            bodies.push_back(body);
            auth.push_back(std::string(req.headers.get("Authorization")));
            types.push_back(std::string(req.headers.get("Content-Type")));
            // The count is tested before it goes down: starting at 2, the requests see 2, 1 and 0
            // and get 500, 500 and 204. Below zero it stays a success.
            w.writeHeader(failuresLeft-- > 0 ? 500 : 204);
        });
        EXPECT_TRUE(server->listen("127.0.0.1:0"));
        server->start();
    }
    ~Receiver() { server->stop(); }
    // The path holds a word that can be searched for in the log, as webhook URLs often carry their
    // secret there.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/hooks/s3cret-path"; }
    size_t count() {
        std::lock_guard lock(mu);
        return bodies.size();
    }

    std::mutex mu;
    int failuresLeft;
    std::vector<std::string> bodies, auth, types;
    std::unique_ptr<http::Server> server;
};

Change opened() {
    return {Change::Opened, Alert{.ID = "a1", .Key = "raid-degraded:md1", .Severity = kCritical,
                                  .Topic = kTopicStorage, .Message = "The disk array md1 is degraded [U_]"}};
}

TEST(Webhooks, RetriedUntilTheReceiverAnswers) {
    Receiver rx(2);
    test::TempDir dir;
    const std::string path = dir.path() + "/notify.json";
    Notifier n(path, httpPost);
    // Three short waits, set before Start. Two failures use up two of them, so one try is left
    // over.
    n.Backoff = {20ms, 20ms, 20ms};
    n.Host = "pelrin-test";
    auto hook = n.Add(rx.url(), "tok-123456789", "json");
    ASSERT_TRUE(hook) << hook.error().message();
    n.Start();
    // The capture must span the whole delivery, so it begins before Deliver and is read only after
    // WaitIdle.
    testing::internal::CaptureStderr();
    n.Deliver(opened());
    n.WaitIdle();
    const std::string log = testing::internal::GetCapturedStderr();

    // Two answers of 500 and the 204 that ended the retries.
    ASSERT_EQ(rx.count(), 3u);
    auto body = base::Json::parse(rx.bodies.back());
    EXPECT_EQ(body["event"], "opened");
    EXPECT_EQ(body["severity"], "critical");
    EXPECT_EQ(body["host"], "pelrin-test");
    EXPECT_EQ(rx.auth.back(), "Bearer tok-123456789");
    EXPECT_EQ(rx.types.back(), "application/json");
    auto w = n.List().at(0);
    // The success also wipes the error that the two failed tries left behind.
    EXPECT_EQ(w.LastError, "");
    EXPECT_FALSE(w.LastOKAt.isZero());
    // Failures were logged, the secrets were not.
    EXPECT_NE(log.find("delivery failed: webhook: HTTP 500"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-123456789"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file holds the webhook's token, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Webhooks, AFailingWebhookShowsItsLastErrorAndGivesUp) {
    Receiver rx(100);
    test::TempDir dir;
    Notifier n(dir.path() + "/notify.json", httpPost);
    n.Backoff = {10ms, 10ms};
    ASSERT_TRUE(n.Add(rx.url(), "", "text"));
    n.Start();
    n.Deliver(opened());
    n.WaitIdle();
    EXPECT_EQ(rx.count(), 3u);  // the first try and one per backoff step
    EXPECT_EQ(rx.auth.back(), "");
    EXPECT_EQ(rx.types.back(), "text/plain; charset=utf-8");
    // The text form is the severity, the message and the host in brackets. Host was not set on
    // this notifier, hence the empty pair at the end.
    EXPECT_EQ(rx.bodies.back(), "[critical] The disk array md1 is degraded [U_] ()");
    EXPECT_EQ(n.List().at(0).LastError, "webhook: HTTP 500");

    // Send test reaches a receiver that answers, and the error is gone.
    Receiver ok(0);
    // This notifier is never started: Test sends within the call and returns the outcome, so the
    // body can be read right after it.
    Notifier m(dir.path() + "/other.json", httpPost);
    auto h = m.Add(ok.url(), "", "json");
    ASSERT_TRUE(h);
    EXPECT_TRUE(m.Test(h->ID));
    EXPECT_EQ(base::Json::parse(ok.bodies.at(0))["event"], "test");
}

TEST(Webhooks, AReceiverThatHangsHoldsABoundedQueue) {
    test::TempDir dir;
    // Declared before the notifier, whose send function locks it, so it outlives the deliveries
    // that wait on it.
    std::mutex gate;
    gate.lock();  // every delivery waits here until the test ends
    Notifier n(dir.path() + "/notify.json", [&](const Post&) -> base::Status {
        std::lock_guard wait(gate);
        return {};
    });
    ASSERT_TRUE(n.Add("http://127.0.0.1:9/a", "", "json"));
    ASSERT_TRUE(n.Add("http://127.0.0.1:9/b", "", "json"));
    n.Start();
    // 500 changes for two webhooks would be 1000 deliveries, and none can finish while the gate is
    // shut. Deliver still has to return each time, and the queue has to stay within its limit.
    for (int i = 0; i < 500; ++i) n.Deliver(opened());
    EXPECT_LE(n.Queued(), kMaxQueued);
    // Must come before WaitIdle, which would otherwise wait for deliveries that cannot end.
    gate.unlock();
    n.WaitIdle();
}

TEST(Webhooks, SettingsAreCheckedAndShownMasked) {
    test::TempDir dir;
    Notifier n(dir.path() + "/notify.json", httpPost);
    struct Row {
        std::string url, token, format, err;
    };
    // The second URL has a scheme but no host, and the third holds a space. The token goes into a
    // header, where its line break would begin another one.
    for (const Row& r : std::vector<Row>{
             {"ftp://example.org/x", "", "json", "give the webhook's URL as http:// or https://"},
             {"https://", "", "json", "give the webhook's URL as http:// or https://"},
             {"https://example.org/a b", "", "json", "give the webhook's URL as http:// or https://"},
             {"https://example.org/x", "a\r\nX-Evil: 1", "json", "the token must be printable text without line breaks"},
             {"https://example.org/x", "", "xml", "format must be json or text"}}) {
        SCOPED_TRACE(r.url);
        auto h = n.Add(r.url, r.token, r.format);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), r.err);
    }
    // The URL carries secrets both before the host and in its path. The empty format must come out
    // as json.
    auto h = n.Add("https://user:pw@chat.example.org/api/webhooks/123/secretkey", "tok-abcdef", "");
    ASSERT_TRUE(h);
    const std::string shown = base::dumpJSON(Masked(*h));
    EXPECT_EQ(Masked(*h)["url"], "https://chat.example.org/…");
    EXPECT_EQ(Masked(*h)["format"], "json");
    // The whole dumped text is searched, so no field may hold a secret, not even in part of a
    // longer string.
    for (const char* secret : {"secretkey", "pw", "tok-abcdef"}) EXPECT_EQ(shown.find(secret), std::string::npos);

    // The metrics token is kept only as its hash.
    auto token = n.NewMetricsToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(n.MetricsTokenMatches(*token));
    // One missing character must be enough to fail.
    EXPECT_FALSE(n.MetricsTokenMatches(token->substr(1)));
    auto file = base::readFile(dir.path() + "/notify.json");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find(*token), std::string::npos);
    // A second notifier on the same file knows only what was saved, so a match here proves that
    // the stored hash is enough to check the token.
    Notifier reloaded(dir.path() + "/notify.json", httpPost);
    ASSERT_TRUE(reloaded.Load());
    EXPECT_TRUE(reloaded.MetricsTokenMatches(*token));
    // Unlike the metrics token, this one has to be sent with each delivery, so it is stored as it
    // is. List returns it unmasked, and whoever shows a webhook must pass it through Masked.
    EXPECT_EQ(reloaded.List().at(0).Token, "tok-abcdef");
}

}  // namespace
}  // namespace pelrin::monitor
