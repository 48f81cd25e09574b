// Request bodies: readJSON over a streamed body, then every request record
// and state-file record decoded from the value, and the value written back
// the way replies write JSON.

#include <fuzzer/FuzzedDataProvider.h>

#include "api/records.h"
#include "api/reply.h"
#include "apps/app.h"
#include "backup/job.h"
#include "base/json_read.h"
#include "fuzz_util.h"
#include "users/user.h"

using namespace pelrin;

namespace {

// Reads one chunked body with readJSON and hands the resulting value to several decoders in turn.
// A body that fails to parse ends the run after a check that its error has a text. Otherwise the
// same value goes through three Members readers, then decodeJob, then the helper below for each
// record type. Decoded records are written back with dumpJSON, so the encoding side runs on
// whatever the decoders accept.
template <class T>
void decodeRecord(const base::Json& j) {
    // The JSON library's exceptions do not derive from std::runtime_error, so both handlers are
    // needed. Either one counts as a normal rejection; other exception types escape and are
    // reported as a crash.
    try {
        T r;
        from_json(j, r);
        base::Json back = r;
        (void)base::dumpJSON(back);
    } catch (const std::runtime_error&) {
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> chunks;
    // Sizes must be drawn before the body, which takes all remaining bytes. A count of 0 leaves
    // the list empty, and ChunkedBody then uses a single size of 1 << 20.
    for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 40000));
    std::string body = in.ConsumeRemainingBytesAsString();

    fuzz::ChunkedBody reader(body, chunks);
    http::Request req;
    req.method = "POST";
    req.body = &reader;
    auto value = api::readJSON(req);
    if (!value) {
        FUZZ_CHECK(!value.error().message().empty(), "an error without a text");
        return 0;
    }
    const base::Json& j = *value;
    (void)base::dumpJSON(j);

    {
        api::Members m(j);
        users::NewUser n = api::readNewUser(m);
        (void)m.status();
        (void)n;
    }
    {
        // The user patch, the path body, the sign-in, the power action and
        // the enabled switch read their members like this.
        api::Members m(j);
        std::optional<std::string> fullName, email, role, password, path, name, action;
        std::optional<std::map<std::string, std::string>> access;
        std::optional<int32_t> quota;
        std::optional<bool> disabled, enabled;
        m.get("fullName", fullName);
        m.get("email", email);
        m.get("role", role);
        m.get("password", password);
        m.get("access", access);
        m.get("quotaGB", quota);
        m.get("disabled", disabled);
        m.get("path", path);
        m.get("name", name);
        m.get("action", action);
        m.get("enabled", enabled);
        auto st = m.status();
        if (!st) FUZZ_CHECK(!st.error().message().empty(), "an error without a text");
    }
    {
        // These targets are plain variables, not optionals, and add a string list, an int64_t and
        // a Time to the types read above.
        api::Members m(j, "job");
        backup::Job job;
        std::vector<std::string> shares;
        int64_t big = 0;
        base::Time t;
        m.get("shares", shares);
        m.get("hour", job.Hour);
        m.get("bytes", big);
        m.get("created", t);
        (void)m.status();
    }
    if (auto job = backup::decodeJob(j)) {
        base::Json back = *job;
        (void)base::dumpJSON(back);
    }
    decodeRecord<users::User>(j);
    decodeRecord<users::Share>(j);
    decodeRecord<apps::Installed>(j);
    decodeRecord<backup::Run>(j);
    return 0;
}
