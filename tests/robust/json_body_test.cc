// Request bodies built to be expensive: a megabyte of distinct member names
// once took the JSON reader minutes of one worker on a public endpoint
// (every name was looked up among all before it). Now it is linear; the
// member rules (letter case, repeated names) are as before.

#include "api/reply.h"
#include "robust.h"
#include "support/agent.h"

namespace pelrin::test::robust {
namespace {

using Clock = std::chrono::steady_clock;

class StringBody : public http::BodyReader {
public:
    explicit StringBody(std::string s) : s_(std::move(s)) {}
    base::Result<size_t> read(char* buf, size_t n) override {
        size_t k = std::min(n, s_.size() - pos_);
        std::copy_n(s_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string s_;
    size_t pos_ = 0;
};

base::Result<base::Json> parse(std::string body) {
    StringBody b(std::move(body));
    http::Request req;
    req.body = &b;
    return api::readJSON(req);
}

std::string repeat(std::string_view piece, size_t n) {
    std::string s;
    s.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
}

std::string manyNames(size_t n) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + "}";
}

TEST(JsonBody, RepeatedAndFoldedNamesKeepTheirMeaning) {
    auto v = parse(R"({"b":1,"a":2,"b":3,"Name":"x","name":"y"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(base::dumpJSON(*v), R"({"b":3,"a":2,"Name":"x","name":"y"})");
    base::JsonReader m(*v);
    std::string name;
    m.get("NAME", name);
    EXPECT_EQ(name, "x");  // the first that matches without regard to case
    auto nested = parse(R"({"o":{"k":1,"k":2,"j":[{"k":3,"k":4}]}} trailing)");
    ASSERT_TRUE(nested);
    EXPECT_EQ(base::dumpJSON(*nested), R"({"o":{"k":2,"j":[{"k":4}]}})");
    auto bad = parse(R"({"a":1,"a":)");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("invalid JSON"), std::string::npos) << bad.error().message();
}

TEST(JsonBody, AMegabyteOfDistinctMemberNamesIsRefusedInLinearTime) {
    // Its tree would cost about fifteen times the body, so the reader
    // refuses it; either way it gets no further than one pass.
    const std::string body = manyNames(90000);  // just under 1 MiB
    ASSERT_LT(body.size(), size_t(1) << 20);
    auto t = Clock::now();
    auto v = parse(body);
    const double took = std::chrono::duration<double>(Clock::now() - t).count();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "JSON body too complex to read");
    EXPECT_LT(took, 5.0) << "seconds for one request body";
    // Within the budget the names are still indexed.
    auto fits = parse(manyNames(300));
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->size(), 300u);

    // Through the public sign-in endpoint: a clear 400.
    TestAgent agent;
    (void)agent.signedInAdmin();
    ApiClient c = agent.client();
    t = Clock::now();
    Reply r = c.post("/api/login", body);
    const double viaHTTP = std::chrono::duration<double>(Clock::now() - t).count();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), "JSON body too complex to read");
    std::printf("[ json     ] 90,000 distinct member names: %.3f s to refuse, %.3f s for the sign-in reply\n", took, viaHTTP);
}

TEST(JsonBody, NestingAndTreeSizeAreBounded) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: parsed
    };
    const Case cases[] = {
        {"64 levels", std::string(64, '[') + std::string(64, ']'), ""},
        {"65 levels", std::string(65, '[') + std::string(65, ']'), "JSON nested too deeply (more than 64 levels)"},
        {"a megabyte of [", std::string(1 << 20, '['), "JSON nested too deeply (more than 64 levels)"},
        {"objects nested deep", repeat("{\"a\":", 100), "JSON nested too deeply (more than 64 levels)"},
        {"half a megabyte of zeros", "[" + repeat("0,", 250000) + "0]", "JSON body too complex to read"},
        {"a megabyte string", "{\"name\":\"" + std::string(1000000, 'x') + "\"}", ""},
        {"a sign-in", R"({"username":"admin","password":"correct horse"})", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto v = parse(k.body);
        if (k.error.empty()) {
            EXPECT_TRUE(v) << v.error().message();
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message(), k.error);
        }
    }
}

}  // namespace
}  // namespace pelrin::test::robust
