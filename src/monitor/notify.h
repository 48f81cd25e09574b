#pragma once
// Delivery without a mail server: webhooks the admins set, and the metrics
// bearer token, kept in one settings file.
//
// Secrets: the settings file is written atomically with mode 0600; a
// webhook's token and its URL (chat services put their key in the path)
// are never logged and never sent back in full (Masked). The metrics token
// is stored only as its SHA-256 and shown once, when it is made.
//
// Delivery runs on the notifier's own thread, never on the sampler's: each
// change is queued per webhook (at most kMaxQueued waiting, the oldest
// dropped first) and tried again after each Backoff step; the last outcome
// of each webhook is kept for Settings. Test sends one message at once on
// the caller's thread.
//
// Thread safety: every public operation may be called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/alerts.h"

namespace pelrin::monitor {

struct Webhook {
    std::string ID;
    std::string URL;
    std::string Token;   // sent as "Authorization: Bearer <token>"; empty for none
    std::string Format;  // "json" or "text"
    std::string LastError;
    base::Time LastErrorAt;
    base::Time LastOKAt;
};

// A webhook as Settings shows it: "url" masked to its scheme and host,
// "token" left out ("tokenSet" says whether there is one).
base::Json Masked(const Webhook& w);
std::string maskURL(std::string_view url);

// The request a delivery makes; the transport seam for tests.
struct Post {
    std::string URL;
    std::string Token;
    std::string ContentType;
    std::string Body;
};
using PostFunc = std::function<base::Status(const Post&)>;
// HTTP/1.1 over OpenSSL, http and https only (the server's certificate
// checked against the system's store and the URL's host), no redirects, 5 s
// to connect and 15 s in all. A reply outside 2xx is the error
// "webhook: HTTP <status>"; every error starts with "webhook: " and never
// holds the URL's path or the token.
base::Status httpPost(const Post& p);

inline constexpr size_t kMaxWebhooks = 8;
inline constexpr size_t kMaxQueued = 200;

class Notifier {
public:
    Notifier(std::string statePath, PostFunc post, base::Clock clock = base::systemClock());
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Pauses before each retry; the first attempt is immediate. Set before Start.
    std::vector<base::Duration> Backoff = {std::chrono::seconds(30), std::chrono::minutes(2),
                                           std::chrono::minutes(10), std::chrono::minutes(30)};
    // The name the messages give the box.
    std::string Host;

    base::Status Load();
    void Start();

    // Errors (400): "give the webhook's URL as http:// or https://",
    // "the token must be printable text without line breaks", "format must
    // be json or text", "at most 8 webhooks"; a failed save is returned.
    base::Result<Webhook> Add(std::string url, std::string token, std::string format);
    base::Status Remove(const std::string& id);  // "no such webhook"
    std::vector<Webhook> List() const;
    // One test message now; the outcome is recorded like a delivery.
    base::Status Test(const std::string& id);

    void Deliver(const Change& c);

    // A new random token (64 hex digits), replacing any earlier one.
    base::Result<std::string> NewMetricsToken();
    base::Status ClearMetricsToken();
    bool MetricsTokenSet() const;
    bool MetricsTokenMatches(std::string_view token) const;

    // Blocks until nothing is queued (tests).
    void WaitIdle();
    size_t Queued() const;

private:
    struct Pending {
        std::string webhookID;
        Post post;
        size_t attempt = 0;
        std::chrono::steady_clock::time_point due;
    };

    void loop(std::stop_token stop);
    base::Status attempt(const std::string& id, const Post& p);
    base::Status saveLocked();
    Post messageFor(const Webhook& w, const base::Json& event) const;

    std::string statePath_;
    PostFunc post_;
    base::Clock clock_;

    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::condition_variable idle_;
    std::vector<Webhook> hooks_;
    std::string metricsHash_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    uint64_t gen_ = 0;  // bumped on every enqueue, to wake a waiting loop
    std::jthread thread_;
};

}  // namespace pelrin::monitor
