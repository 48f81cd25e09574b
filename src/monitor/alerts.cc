/*
 * Keeps the list of alerts: conditions seen in a round open or raise them, absence clears them,
 * and a user can acknowledge them. Step drives a round: it evaluates the facts with the keys now
 * open, passes the conditions to Update, and lets Note add follow-up events for what was cleared.
 * The mutex guards the alerts and the miss counts, and methods ending in Locked expect it to be
 * held. Load replaces the whole list, so it belongs before the first round.
 */
#include "monitor/alerts.h"

#include <algorithm>
#include <map>

#include "base/json_read.h"
#include "base/log.h"
#include "base/random.h"
#include "base/state_file.h"
#include "monitor/read_state.h"

namespace pelrin::monitor {

// A lower rank is more urgent. Any text other than the two known severities ranks 2, so it can
// never raise an alert.
int severityRank(const std::string& severity) {
    if (severity == kCritical) return 0;
    if (severity == kWarning) return 1;
    return 2;
}

Book::Book(std::string statePath) : statePath_(std::move(statePath)) {}

base::Status Book::Load() {
    if (statePath_.empty()) return {};
    auto text = readState(statePath_);
    if (!text) return base::fail(text.error());
    // No saved text is not an error; the list stays as it is.
    if (!*text) return {};
    try {
        auto doc = base::Json::parse(**text);
        std::vector<Alert> loaded;
        for (const auto& j : doc.at("alerts")) loaded.push_back(j.get<Alert>());
        // The lock is taken only after every record has been read, so one bad entry fails the load
        // and leaves the current list untouched.
        std::lock_guard lock(mu_);
        alerts_ = std::move(loaded);
    } catch (const std::exception& e) {
        return base::fail(std::string("alerts state: ") + e.what());
    }
    return {};
}

std::vector<Change> Book::Update(const std::vector<Condition>& now, base::Time at) {
    std::vector<Change> changes;
    std::lock_guard lock(mu_);
    std::set<std::string> seen;
    for (const auto& c : now) {
        // If a key occurs twice in one round, the first condition wins and the later one is
        // ignored.
        if (!seen.insert(c.Key).second) continue;
        auto it = std::find_if(alerts_.begin(), alerts_.end(),
                               [&](const Alert& a) { return a.open() && a.Key == c.Key; });
        // A sighting resets the count, so only misses in consecutive rounds lead to clearing.
        misses_.erase(c.Key);
        if (it == alerts_.end()) {
            Alert a{.ID = base::randomHex(6), .Key = c.Key, .Severity = c.Severity, .Topic = c.Topic,
                    .Message = c.Message, .FirstSeen = at, .LastSeen = at, .Level = c.Level, .Event = c.Event};
            alerts_.insert(alerts_.begin(), a);
            changes.push_back({Change::Opened, a});
            continue;
        }
        // Either a higher level or a more urgent severity is enough. Neither value ever goes down
        // while the alert is open: a warning at level 3 that returns as critical at level 1
        // becomes critical and keeps level 3.
        const bool worse = c.Level > it->Level || severityRank(c.Severity) < severityRank(it->Severity);
        it->LastSeen = at;
        it->Message = c.Message;
        if (worse) {
            it->Level = std::max(it->Level, c.Level);
            if (severityRank(c.Severity) < severityRank(it->Severity)) it->Severity = c.Severity;
            // An acknowledgement covered the milder state, so a worse one must be acknowledged
            // again.
            it->AckBy.clear();
            it->AckAt = {};
            changes.push_back({Change::Raised, *it});
        }
    }
    for (auto& a : alerts_) {
        if (!a.open() || seen.count(a.Key)) continue;
        // Events clear by age, counted from FirstSeen, once they are absent from a round; other
        // alerts need kClearAfter misses. If that were 3, two misses would leave the alert open
        // and the third would clear it.
        const bool done = a.Event ? at - a.FirstSeen >= kEventHold : ++misses_[a.Key] >= kClearAfter;
        if (!done) continue;
        misses_.erase(a.Key);
        a.Cleared = at;
        changes.push_back({Change::Cleared, a});
    }
    pruneLocked();
    // A round that only refreshes LastSeen or Message is not written; those values reach the file
    // with the next change.
    if (!changes.empty()) saveLocked();
    return changes;
}

void Book::pruneLocked() {
    // Keep every open alert and the newest cleared ones.
    std::stable_sort(alerts_.begin(), alerts_.end(),
                     [](const Alert& x, const Alert& y) { return x.FirstSeen > y.FirstSeen; });
    size_t cleared = 0;
    // Open alerts stop at the first test and are not counted. The sort above makes the count run
    // from newest to oldest: with a limit of 2, the third cleared alert and all older ones go.
    std::erase_if(alerts_, [&](const Alert& a) { return !a.open() && ++cleared > kKeepCleared; });
}

// Opens a one-off alert unless its key is already open. It is marked as an event whatever the
// condition says, so Update later clears it by age.
std::optional<Change> Book::Note(const Condition& c, base::Time at) {
    std::lock_guard lock(mu_);
    for (const auto& a : alerts_)
        if (a.open() && a.Key == c.Key) return std::nullopt;
    Alert a{.ID = base::randomHex(6), .Key = c.Key, .Severity = c.Severity, .Topic = c.Topic, .Message = c.Message,
            .FirstSeen = at, .LastSeen = at, .Level = c.Level, .Event = true};
    alerts_.insert(alerts_.begin(), a);
    saveLocked();
    return Change{Change::Opened, a};
}

std::vector<Change> Step(Book& book, const Facts& f, const Limits& limits) {
    auto changes = book.Update(Evaluate(f, limits, book.OpenKeys()), f.At);
    // The count is fixed first because the loop appends to the same vector; the added entries are
    // not examined again.
    const size_t n = changes.size();
    for (size_t i = 0; i < n; ++i) {
        if (changes[i].What != Change::Cleared) continue;
        if (auto ev = rebuiltCondition(changes[i].Record.Key, f))
            if (auto c = book.Note(*ev, f.At)) changes.push_back(*c);
    }
    return changes;
}

base::Result<Alert> Book::Acknowledge(const std::string& id, const std::string& user, base::Time at) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(alerts_.begin(), alerts_.end(), [&](const Alert& a) { return a.ID == id; });
    if (it == alerts_.end()) return base::fail("no such alert");
    if (!it->open()) return base::fail("this alert is already cleared");
    // The first acknowledgement stands: a later user gets the record back with the earlier name
    // and time, and no error.
    if (it->AckBy.empty()) {
        it->AckBy = user;
        it->AckAt = at;
        saveLocked();
    }
    return *it;
}

std::vector<Alert> Book::List() const {
    std::vector<Alert> out;
    {
        std::lock_guard lock(mu_);
        out = alerts_;
    }
    // Open alerts come first, by urgency and then newest first; cleared ones follow by time alone,
    // whatever their severity. Sorting a copy keeps the lock short.
    std::stable_sort(out.begin(), out.end(), [](const Alert& x, const Alert& y) {
        if (x.open() != y.open()) return x.open();
        if (x.open() && severityRank(x.Severity) != severityRank(y.Severity))
            return severityRank(x.Severity) < severityRank(y.Severity);
        return x.FirstSeen > y.FirstSeen;
    });
    return out;
}

std::set<std::string> Book::OpenKeys() const {
    std::lock_guard lock(mu_);
    std::set<std::string> keys;
    for (const auto& a : alerts_)
        if (a.open()) keys.insert(a.Key);
    return keys;
}

void Book::saveLocked() {
    if (statePath_.empty()) return;
    base::Json doc;
    doc["alerts"] = base::Json::array();
    for (const auto& a : alerts_) doc["alerts"].push_back(a);
    // A failed write is only logged and the list in memory stays valid. Each save writes the whole
    // list, so the next good one catches up.
    if (auto r = base::writeStateFile(statePath_, base::dumpJSON(doc, 2) + "\n"); !r)
        base::logf("alerts: saving failed: {}", r.error().message());
}

void to_json(base::Json& j, const Alert& a) {
    j = base::Json::object();
    j["id"] = a.ID;
    j["key"] = a.Key;
    j["severity"] = a.Severity;
    j["topic"] = a.Topic;
    j["message"] = a.Message;
    j["firstSeen"] = a.FirstSeen;
    j["lastSeen"] = a.LastSeen;
    if (!a.Cleared.isZero()) j["cleared"] = a.Cleared;
    // The name decides for both keys, so ackAt never appears without ackBy.
    if (!a.AckBy.empty()) {
        j["ackBy"] = a.AckBy;
        j["ackAt"] = a.AckAt;
    }
    if (a.Level) j["level"] = a.Level;
    if (a.Event) j["event"] = true;
}

void from_json(const base::Json& j, Alert& a) {
    base::JsonReader r(j, "alert");
    r.get("id", a.ID);
    r.get("key", a.Key);
    r.get("severity", a.Severity);
    r.get("topic", a.Topic);
    r.get("message", a.Message);
    r.get("firstSeen", a.FirstSeen);
    r.get("lastSeen", a.LastSeen);
    r.get("cleared", a.Cleared);
    r.get("ackBy", a.AckBy);
    r.get("ackAt", a.AckAt);
    r.get("level", a.Level);
    r.get("event", a.Event);
    r.check();
}

}  // namespace pelrin::monitor
