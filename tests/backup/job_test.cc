/*
 * Pins down the JSON form of backup records in both directions. Encoding is compared as exact
 * text, so the order of members and the omission of unset ones count as part of the format.
 * Decoding is checked to accept member names in other letter cases and to refuse values of the
 * wrong type. A shared sample job feeds both directions, and one finished run is reused inside the
 * job view.
 */
#include "backup/job.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelrin::backup {
namespace {

Job sampleJob() {
    Job j;
    j.ID = "0123456789ab";
    j.Name = "Photos to USB";
    j.Kind = kKindUSB;
    j.Shares = {"Photos", "Family"};
    j.Target = "/media/T7-Shield/pelrin";
    j.Schedule = "daily";
    j.Hour = 2;
    j.Keep = 14;
    j.Enabled = true;
    j.Created = base::Time::fromUnix(1781575200);  // 2026-06-16T02:00:00Z
    return j;
}

TEST(BackupJSON, RecordsKeepFieldOrderAndLeaveOutEmptyFields) {
    EXPECT_EQ(base::dumpJSON(base::Json(sampleJob())),
              R"({"id":"0123456789ab","name":"Photos to USB","kind":"usb","shares":["Photos","Family"],)"
              R"("target":"/media/T7-Shield/pelrin","schedule":"daily","hour":2,"keep":14,"enabled":true,)"
              R"("created":"2026-06-16T02:00:00Z"})");

    // A run still in progress has no finish time, message or version, and those members are left
    // out. The zero byte and file counts are still written.
    backup::Run running;
    running.ID = "aaaaaaaaaaaa";
    running.JobID = "0123456789ab";
    running.Started = base::Time::fromUnix(1781575200);
    running.Status = kStatusRunning;
    EXPECT_EQ(base::dumpJSON(base::Json(running)),
              R"({"id":"aaaaaaaaaaaa","jobId":"0123456789ab","started":"2026-06-16T02:00:00Z","status":"running",)"
              R"("bytes":0,"files":0})");

    backup::Run done = running;
    done.Finished = running.Started + std::chrono::minutes(9);
    done.Status = kStatusFailed;
    // Five billion does not fit in 32 bits, so this also checks that large byte counts come out
    // whole.
    done.Bytes = 5000000000;
    done.Files = 7;
    done.Message = "rsync failed";
    done.Version = "2026-06-16T0200";
    EXPECT_EQ(base::dumpJSON(base::Json(done)),
              R"({"id":"aaaaaaaaaaaa","jobId":"0123456789ab","started":"2026-06-16T02:00:00Z",)"
              R"("finished":"2026-06-16T02:09:00Z","status":"failed","bytes":5000000000,"files":7,)"
              R"("message":"rsync failed","version":"2026-06-16T0200"})");

    // The view is flattened: the job's own members come first, then "running" and "last". The
    // empty fourth value adds no key.
    JobView v{sampleJob(), true, done, std::nullopt};
    base::Json vj = v;
    std::vector<std::string> keys;
    for (auto it = vj.begin(); it != vj.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "shares", "target", "schedule", "hour", "keep",
                                              "enabled", "created", "running", "last"}));
    v.LastOK = done;
    vj = v;
    // Once set, the last good run becomes the final member, after "last".
    EXPECT_EQ(vj.back(), base::Json(done));
}

TEST(BackupJSON, DecodesRoundTripAndMemberNamesWithoutLetterCase) {
    Job back = base::Json(sampleJob()).get<Job>();
    EXPECT_EQ(base::Json(back), base::Json(sampleJob()));

    // A null member decodes like an absent one, so Keep ends up 0 and is not an error.
    auto j = decodeJob(base::Json::parse(
        R"({"NAME":"x","Kind":"cloud","SHARES":["A"],"Target":"r:p","schedule":"weekly","HOUR":3,"Keep":null})"));
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->Name, "x");
    EXPECT_EQ(j->Kind, "cloud");
    EXPECT_EQ(j->Shares, std::vector<std::string>{"A"});
    EXPECT_EQ(j->Hour, 3);
    EXPECT_EQ(j->Keep, 0);

    // 04:00 at offset +02:00 is 02:00 UTC, the same instant as the sample's creation time.
    backup::Run r = base::Json::parse(R"({"JobID":"j","STARTED":"2026-06-16T04:00:00+02:00","status":"ok","Bytes":9})")
                .get<backup::Run>();
    EXPECT_EQ(r.JobID, "j");
    EXPECT_EQ(r.Started, base::Time::fromUnix(1781575200));
    EXPECT_TRUE(r.Finished.isZero());
    EXPECT_EQ(r.Bytes, 9);
}

TEST(BackupJSON, WrongMemberTypesAreDecodeErrors) {
    // Nothing is coerced: "2" is not a number, 2.5 is not a whole one, 1 is not a boolean, and
    // 99999999999 is beyond a 32-bit int. The last body is valid JSON but not an object.
    for (const char* body : {R"({"hour":"2"})", R"({"hour":2.5})", R"({"shares":"Photos"})", R"({"shares":[1]})",
                             R"({"enabled":1})", R"({"created":"yesterday"})", R"({"hour":99999999999})", "[]"}) {
        EXPECT_FALSE(decodeJob(base::Json::parse(body)).has_value()) << body;
    }
}

}  // namespace
}  // namespace pelrin::backup
