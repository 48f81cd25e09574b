#pragma once
// The alert book: alerts open once when their condition appears, stay open
// while it holds and clear themselves when it has been gone for a few
// samples in a row, so a reading that flickers does not flap.
//
// Acknowledgement is kept for the life of the alert; a rise of its level
// (more bad sectors) or of its severity withdraws it and tells again.
// Event alerts (an array rebuilt) clear on their own after kEventHold.
// Cleared alerts are kept, newest first, up to kKeepCleared.
//
// Thread safety: every operation takes the book's mutex; records returned
// are copies. The book saves itself to its state file on every change
// (atomically, 0600); a failed save is logged and retried at the next change.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "monitor/rules.h"

namespace pelrin::monitor {

struct Alert {
    std::string ID;
    std::string Key;
    std::string Severity;
    std::string Topic;
    std::string Message;
    base::Time FirstSeen;
    base::Time LastSeen;
    base::Time Cleared;  // zero while open
    std::string AckBy;   // user name; empty while not acknowledged
    base::Time AckAt;
    int64_t Level = 0;
    bool Event = false;
    bool open() const { return Cleared.isZero(); }
};

// What changed in one update, for delivery.
struct Change {
    enum Kind { Opened, Raised, Cleared } What;
    Alert Record;
};

// Samples in a row without the condition before an alert clears.
inline constexpr int kClearAfter = 3;
inline constexpr base::Duration kEventHold = std::chrono::hours(24);
inline constexpr size_t kKeepCleared = 100;

class Book {
public:
    // statePath empty: nothing is saved (tests of the rules alone).
    explicit Book(std::string statePath = "");

    // Reads the state file; a missing file is an empty book.
    base::Status Load();
    std::vector<Change> Update(const std::vector<Condition>& now, base::Time at);
    // Opens an event alert unless one with its key is open.
    std::optional<Change> Note(const Condition& event, base::Time at);
    // Errors: "no such alert" (404), "this alert is already cleared" (409).
    base::Result<Alert> Acknowledge(const std::string& id, const std::string& user, base::Time at);
    // Open alerts first (critical, warning, info; newest first), then cleared ones.
    std::vector<Alert> List() const;
    std::set<std::string> OpenKeys() const;

private:
    void saveLocked();
    void pruneLocked();

    std::string statePath_;
    mutable std::mutex mu_;
    std::vector<Alert> alerts_;
    std::map<std::string, int> misses_;  // open key -> samples in a row without its condition
};

void to_json(base::Json& j, const Alert& a);
void from_json(const base::Json& j, Alert& a);

// One evaluation: the rules over the facts, the book updated, and the
// events that the clearing of other alerts implies. The changes, in order.
std::vector<Change> Step(Book& book, const Facts& f, const Limits& limits);

int severityRank(const std::string& severity);  // critical 0, warning 1, info 2

}  // namespace pelrin::monitor
