/*
 * Keeps the webhooks and the hash of the metrics token in one state file, and sends alert changes
 * to the webhooks from a background thread. Deliver renders a message per webhook into queue_;
 * loop picks the entry that is due first, sends it through attempt and queues a failure again with
 * a later due time. Test goes through the same attempt on the caller's thread. mu_ guards the
 * webhooks, the hash and the queue, and is released while post_ runs. Load comes before Start, and
 * Host must be set before other threads use the notifier, as it is read without the lock.
 */
#include "monitor/notify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/log.h"
#include "base/random.h"
#include "base/state_file.h"
#include "monitor/read_state.h"

namespace pelrin::monitor {
namespace {

// Turns the 32-byte digest into 64 lower-case digits. The 02 in the format keeps leading zeros, so
// byte 10 becomes 0a and the length stays fixed, which MetricsTokenMatches relies on.
std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// Accepts 0x21 to 0x7e, so a space fails too. Bytes above 0x7f fail whether char is signed or not.
// An empty text passes, which lets Add take a webhook without a token.
bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// These words go out as the "event" field, and messageFor compares against "cleared", so the two
// must change together.
const char* kindWord(Change::Kind k) {
    switch (k) {
        case Change::Opened: return "opened";
        case Change::Raised: return "raised";
        case Change::Cleared: return "cleared";
    }
    return "opened";
}

}  // namespace

// Keeps the scheme, host and port: me:pw@host/key after the scheme is shown as host/…. A text
// without "://" is replaced whole, since no part of it can be told to be harmless.
std::string maskURL(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "…";
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // user:password@ is a secret as much as the path is.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string out = std::string(url.substr(0, scheme + 3)) + std::string(authority);
    // True once anything was cut from the rest, a user name included, so the mark can appear for a
    // URL without a path.
    if (authority.size() < rest.size()) out += "/…";
    return out;
}

base::Json Masked(const Webhook& w) {
    base::Json j;
    j["id"] = w.ID;
    j["url"] = maskURL(w.URL);
    j["tokenSet"] = !w.Token.empty();
    j["format"] = w.Format;
    // A success clears LastError but leaves LastErrorAt, so the time is shown only together with
    // its text.
    if (!w.LastError.empty()) {
        j["lastError"] = w.LastError;
        j["lastErrorAt"] = w.LastErrorAt;
    }
    if (!w.LastOKAt.isZero()) j["lastOkAt"] = w.LastOKAt;
    return j;
}

Notifier::Notifier(std::string statePath, PostFunc post, base::Clock clock)
    : statePath_(std::move(statePath)), post_(std::move(post)), clock_(std::move(clock)) {}

// Waits for a send in progress, so this can take as long as post_ does. Messages still queued are
// lost, as the queue is held in memory alone. Without Start there is no thread to join.
Notifier::~Notifier() {
    if (thread_.joinable()) {
        thread_.request_stop();
        cv_.notify_all();
        thread_.join();
    }
}

// Parses into local values and moves them in under the lock at the very end, so a damaged file
// leaves the current settings as they were. Having no stored text is a success with nothing
// changed.
base::Status Notifier::Load() {
    auto text = readState(statePath_);
    if (!text) return base::fail(text.error());
    if (!*text) return {};
    try {
        auto doc = base::Json::parse(**text);
        std::vector<Webhook> hooks;
        for (const auto& j : doc.at("webhooks")) {
            Webhook w;
            base::JsonReader r(j, "webhook");
            r.get("id", w.ID);
            r.get("url", w.URL);
            r.get("token", w.Token);
            r.get("format", w.Format);
            r.get("lastError", w.LastError);
            r.get("lastErrorAt", w.LastErrorAt);
            r.get("lastOkAt", w.LastOKAt);
            r.check();
            hooks.push_back(std::move(w));
        }
        std::string hash;
        base::JsonReader r(doc, "settings");
        r.get("metricsTokenSha256", hash);
        r.check();
        std::lock_guard lock(mu_);
        hooks_ = std::move(hooks);
        metricsHash_ = std::move(hash);
    } catch (const std::exception& e) {
        return base::fail(std::string("notify settings: ") + e.what());
    }
    return {};
}

// The caller holds mu_. Writes the complete state with full URLs and tokens, unlike Masked, under
// the same keys that Load reads.
base::Status Notifier::saveLocked() {
    base::Json doc;
    doc["webhooks"] = base::Json::array();
    for (const auto& w : hooks_) {
        base::Json j;
        j["id"] = w.ID;
        j["url"] = w.URL;
        j["token"] = w.Token;
        j["format"] = w.Format;
        j["lastError"] = w.LastError;
        j["lastErrorAt"] = w.LastErrorAt;
        j["lastOkAt"] = w.LastOKAt;
        doc["webhooks"].push_back(std::move(j));
    }
    doc["metricsTokenSha256"] = metricsHash_;
    return base::writeStateFile(statePath_, base::dumpJSON(doc, 2) + "\n");
}

void Notifier::Start() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

base::Result<Webhook> Notifier::Add(std::string url, std::string token, std::string format) {
    if (format.empty()) format = "json";
    const bool schemeOK = url.starts_with("http://") || url.starts_with("https://");
    // maskURL returns a bare scheme unchanged, so the "://" ending catches a URL with nothing
    // after it.
    if (!schemeOK || url.size() > 2048 || !printable(url) || maskURL(url).ends_with("://"))
        return base::fail("give the webhook's URL as http:// or https://");
    if (token.size() > 512 || !printable(token)) return base::fail("the token must be printable text without line breaks");
    if (format != "json" && format != "text") return base::fail("format must be json or text");
    // Held from the count to the save, so two callers cannot both take the last free place.
    std::lock_guard lock(mu_);
    if (hooks_.size() >= kMaxWebhooks) return base::fail("at most 8 webhooks");
    Webhook w{.ID = base::randomHex(6), .URL = std::move(url), .Token = std::move(token), .Format = format};
    hooks_.push_back(w);
    if (auto r = saveLocked(); !r) return base::fail(r.error());
    return w;
}

base::Status Notifier::Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    auto n = std::erase_if(hooks_, [&](const Webhook& w) { return w.ID == id; });
    if (n == 0) return base::fail("no such webhook");
    // Drops the webhook's waiting messages and retries. One that is being sent has already left
    // the queue; loop checks for the webhook afterwards and does not queue it again.
    std::erase_if(queue_, [&](const Pending& p) { return p.webhookID == id; });
    return saveLocked();
}

std::vector<Webhook> Notifier::List() const {
    std::lock_guard lock(mu_);
    return hooks_;
}

// For the text format, severity "warning", event "cleared", message "Disk full" and host "box"
// give "[warning] Cleared: Disk full (box)". Opened and raised alerts get no such prefix, so they
// look alike there; the JSON body carries the whole event.
Post Notifier::messageFor(const Webhook& w, const base::Json& event) const {
    Post p{.URL = w.URL, .Token = w.Token};
    if (w.Format == "text") {
        p.ContentType = "text/plain; charset=utf-8";
        std::string sev = event.value("severity", "");
        std::string what = event.value("event", "");
        p.Body = fmt::format("[{}] {}{} ({})", sev, what == "cleared" ? "Cleared: " : "",
                             event.value("message", ""), event.value("host", ""));
    } else {
        p.ContentType = "application/json";
        p.Body = base::dumpJSON(event);
    }
    return p;
}

// Must be called without mu_, which it takes after post_ returns. The webhook is looked up by ID
// only then, because it may have been removed during the send; in that case nothing is recorded.
// The result is that of the send, and a failed save is just logged.
base::Status Notifier::attempt(const std::string& id, const Post& p) {
    auto r = post_(p);
    std::lock_guard lock(mu_);
    auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Webhook& w) { return w.ID == id; });
    if (it != hooks_.end()) {
        if (r) {
            it->LastOKAt = clock_();
            it->LastError.clear();
        } else {
            it->LastError = r.error().message();
            it->LastErrorAt = clock_();
        }
        if (auto s = saveLocked(); !s) base::logf("webhooks: saving failed: {}", s.error().message());
    }
    return r;
}

base::Status Notifier::Test(const std::string& id) {
    Webhook w;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Webhook& h) { return h.ID == id; });
        if (it == hooks_.end()) return base::fail("no such webhook");
        // Works on a copy, so the lock is free again before attempt needs it. A failed test is
        // returned to the caller and not retried.
        w = *it;
    }
    base::Json event;
    event["event"] = "test";
    event["severity"] = kInfo;
    event["message"] = "A test message from Pelrin. Alerts will arrive here.";
    event["host"] = Host;
    event["at"] = clock_();
    return attempt(id, messageFor(w, event));
}

void Notifier::Deliver(const Change& c) {
    base::Json event;
    event["event"] = kindWord(c.What);
    event["id"] = c.Record.ID;
    event["severity"] = c.Record.Severity;
    event["topic"] = c.Record.Topic;
    event["message"] = c.Record.Message;
    event["firstSeen"] = c.Record.FirstSeen;
    if (!c.Record.Cleared.isZero()) event["cleared"] = c.Record.Cleared;
    event["host"] = Host;
    std::lock_guard lock(mu_);
    for (const auto& w : hooks_) {
        // Checked for each webhook: with 200 messages waiting and three webhooks, the three at the
        // front go.
        if (queue_.size() >= kMaxQueued) queue_.pop_front();
        queue_.push_back({w.ID, messageFor(w, event), 0, std::chrono::steady_clock::now()});
    }
    // Wakes a loop that is sleeping until a retry is due, so the new message does not wait behind
    // it.
    ++gen_;
    cv_.notify_all();
}

// Holds mu_ throughout, except in the waits and during the send.
void Notifier::loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (queue_.empty()) {
            idle_.notify_all();
            cv_.wait(lock, stop, [&] { return !queue_.empty(); });
            continue;
        }
        // Retries join at the back with later due times, so the queue is not sorted by due. Among
        // equal times the earliest in the queue wins.
        auto next = std::min_element(queue_.begin(), queue_.end(),
                                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
        if (next->due > std::chrono::steady_clock::now()) {
            auto due = next->due;
            // Remembered so that an enqueue ends the wait early; the loop then chooses again from
            // the whole queue.
            const uint64_t gen = gen_;
            cv_.wait_until(lock, stop, due, [&] { return gen_ != gen; });
            continue;
        }
        // Taken out before unlocking, because Deliver or Remove may change the queue during the
        // send and make next invalid. busy_ tells WaitIdle that a message is still on its way.
        Pending p = std::move(*next);
        queue_.erase(next);
        busy_ = true;
        lock.unlock();
        auto r = attempt(p.webhookID, p.post);
        if (!r) base::logf("webhook {}: delivery failed: {}", p.webhookID, r.error().message());
        lock.lock();
        busy_ = false;
        const bool stillThere = std::any_of(hooks_.begin(), hooks_.end(),
                                            [&](const Webhook& w) { return w.ID == p.webhookID; });
        // With the four default steps a message gets five tries: at once, then 30 s, 2 min, 10 min
        // and 30 min after each failure. At the fifth failure attempt is 4 and the message is
        // dropped.
        if (!r && stillThere && p.attempt < Backoff.size()) {
            p.due = std::chrono::steady_clock::now() + Backoff[p.attempt];
            ++p.attempt;
            if (queue_.size() >= kMaxQueued) queue_.pop_front();
            queue_.push_back(std::move(p));
        }
    }
}

// A message waiting for its retry counts as queued, so this can last through the whole backoff.
// With messages queued it needs a running loop to return.
void Notifier::WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

size_t Notifier::Queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

// The plain token exists only in the return value; the state file gets its hash, so a lost token
// has to be replaced by a new one.
base::Result<std::string> Notifier::NewMetricsToken() {
    std::string token = base::randomHex(32);
    std::lock_guard lock(mu_);
    metricsHash_ = sha256Hex(token);
    if (auto r = saveLocked(); !r) return base::fail(r.error());
    return token;
}

// With an empty hash no token matches, because the lengths differ.
base::Status Notifier::ClearMetricsToken() {
    std::lock_guard lock(mu_);
    metricsHash_.clear();
    return saveLocked();
}

bool Notifier::MetricsTokenSet() const {
    std::lock_guard lock(mu_);
    return !metricsHash_.empty();
}

bool Notifier::MetricsTokenMatches(std::string_view token) const {
    const std::string h = sha256Hex(token);
    std::lock_guard lock(mu_);
    // The length test comes first so the comparison does not read past an empty hash.
    // CRYPTO_memcmp takes the same time wherever the digits differ, so the timing does not show
    // how much of the hash matched.
    return metricsHash_.size() == h.size() && CRYPTO_memcmp(h.data(), metricsHash_.data(), h.size()) == 0;
}

}  // namespace pelrin::monitor
