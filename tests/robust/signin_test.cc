// Sign-in under attack: a flood of wrong passwords from many addresses
// while a signed-in client keeps polling, and the time a failed sign-in
// takes for a name that exists and for one that does not. The figures are
// printed; the checks are loose on purpose (machines are noisy).

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>

#include "robust.h"
#include "support/agent.h"

namespace pelrin::test::robust {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Latencies {
    std::vector<double> s;
    double quantile(double q) {
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
    }
};

Latencies poll(ApiClient& c, int n) {
    Latencies l;
    for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        EXPECT_EQ(c.get("/api/system").status, 200);
        l.s.push_back(seconds(Clock::now() - t));
    }
    return l;
}

TEST(SignIn, FloodFromManyAddressesWhileSignedInClientPolls) {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    (void)poll(admin, 5);  // warm
    Latencies quiet = poll(admin, 30);

    std::atomic<bool> stop{false};
    std::atomic<long> attempts{0}, throttled{0}, refused{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 16; ++t) {
        flood.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // 127.0.t.x: a few hundred client keys, eight failures each before the throttle.
                ApiClient c(agent.port(), "127.0." + std::to_string(10 + t) + "." + std::to_string(1 + (i / 9) % 250));
                base::Json body = {{"username", i % 2 ? "owner" : "nobody" + std::to_string(i)}, {"password", "wrong guess"}};
                Reply r = c.postJSON("/api/login", body);
                ++attempts;
                if (r.status == 429) ++throttled;
                if (r.status == 401) ++refused;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Latencies busy = poll(admin, 30);
    stop = true;
    for (auto& t : flood) t.join();

    const double q50 = quiet.quantile(0.5), b50 = busy.quantile(0.5), b95 = busy.quantile(0.95);
    std::printf("[ flood    ] %ld sign-ins (%ld refused, %ld throttled); GET /api/system median %.2f ms quiet, "
                "%.2f ms during the flood (p95 %.2f ms, %.1fx)\n",
                attempts.load(), refused.load(), throttled.load(), q50 * 1e3, b50 * 1e3, b95 * 1e3, b50 / q50);
    EXPECT_GT(refused.load(), 0);
    // Generous: the bcrypt work of the flood must not queue the poll behind it.
    EXPECT_LT(b50, std::max(20 * q50, 0.1)) << "the signed-in client waited on the flood";
}

TEST(SignIn, FailedSignInTakesAboutAsLongForUnknownAndKnownNames) {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    int address = 0;
    auto attempt = [&](const std::string& name) {
        // A fresh address each time, so the throttle never answers instead.
        ++address;
        ApiClient c(agent.port(), "127.0.200." + std::to_string(address));
        auto t = Clock::now();
        Reply r = c.postJSON("/api/login", {{"username", name}, {"password", "wrong guess"}});
        double s = seconds(Clock::now() - t);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.error(), "wrong username or password");
        return s;
    };
    (void)attempt("warm-up-unknown");
    (void)attempt("owner");
    Latencies known, unknown;
    for (int i = 0; i < 12; ++i) {
        known.s.push_back(attempt("owner"));
        unknown.s.push_back(attempt("nobody" + std::to_string(i)));
    }
    const double k = known.quantile(0.5), u = unknown.quantile(0.5);
    std::printf("[ timing   ] failed sign-in median: known name %.1f ms, unknown name %.1f ms (ratio %.2f)\n", k * 1e3,
                u * 1e3, u / k);
    // Both spend one bcrypt comparison; a missing one would show as a tenfold gap.
    EXPECT_GT(u / k, 0.33);
    EXPECT_LT(u / k, 3.0);
}

TEST(SignIn, ManyWrongPasswordsAtOnceGetEightComparisons) {
    TestAgent agent;
    agent.signedInAdmin();
    // Every password comparison of a sign-in passes through here.
    std::atomic<int> comparisons{0};
    agent.server.CheckPassword = [&](const std::string& u, const std::string& p) {
        ++comparisons;
        return agent.store->Authenticate(u, p);
    };
    constexpr int kAttempts = 40;
    std::vector<int> statuses(kAttempts);
    std::latch start(kAttempts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttempts; ++i) {
        threads.emplace_back([&, i] {
            ApiClient c(agent.port(), "127.0.0.77");
            start.arrive_and_wait();
            statuses[static_cast<size_t>(i)] =
                c.postJSON("/api/login", {{"username", "owner"}, {"password", "guess " + std::to_string(i)}}).status;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(comparisons.load(), 8);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 8);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - 8);
}

}  // namespace
}  // namespace pelrin::test::robust
