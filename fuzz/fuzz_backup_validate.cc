// Backup jobs as a request body gives them, through the manager's checks.

#include "backup/manager.h"
#include "backup/runner.h"
#include "fuzz_util.h"

using namespace pelrin;

// Parses the input as JSON, decodes it into a backup job and passes it to Validate of a manager
// that is opened once and reused. Input that fails to parse or decode is skipped. For a job that
// Validate accepts, the target, shares, hour and retention must keep the rules asserted below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Scratch dir;
    static auto manager = [] {
        auto m = backup::Manager::Open(std::make_shared<backup::Sim>(), dir.path() + "/backups.json",
                                       dir.path() + "/data", dir.path() + "/data");
        if (!m) fuzz::die("open", m.error().message());
        (*m)->USBRoot = "/media";
        return std::move(*m);
    }();
    base::Json j;
    try {
        j = base::Json::parse(fuzz::asText(data, size));
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    auto job = backup::decodeJob(j);
    if (!job) return 0;
    auto shareExists = [](const std::string& s) {
        // Names such as "-rf", ".." and "a/b" are said to exist, so a refusal has to come from the
        // check of the name and not from a missing share.
        return s == "Photos" || s == "Music" || s == "-rf" || s == ".." || s == "a/b" || s.size() > 3;
    };
    if (auto v = manager->Validate(*job, shareExists)) {
        // What the runners are handed: never an option, never a NUL.
        FUZZ_CHECK(!job->Target.empty() && job->Target.front() != '-', job->Target);
        FUZZ_CHECK(job->Target.find('\0') == std::string::npos, job->Target);
        for (const auto& s : job->Shares) {
            FUZZ_CHECK(!s.empty() && s.front() != '-' && s.find('/') == std::string::npos, s);
            FUZZ_CHECK(s != "." && s != "..", s);
        }
        FUZZ_CHECK(job->Hour >= 0 && job->Hour <= 23, std::to_string(job->Hour));
        if (job->Kind == "usb") {
            // The trailing slash matters: it rules out "/media" itself and neighbours such as
            // "/media2".
            FUZZ_CHECK(job->Target.rfind("/media/", 0) == 0, job->Target);
            FUZZ_CHECK(job->Target.find("/../") == std::string::npos, job->Target);
            FUZZ_CHECK(job->Keep >= 1, std::to_string(job->Keep));
        }
        (void)backup::Due(*job, base::Time::fromUnix(0), base::Time::fromUnix(1'700'000'000));
    }
    return 0;
}
