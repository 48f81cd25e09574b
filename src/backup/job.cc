/*
 * Converts jobs and runs between their structs and JSON, for the state file and for the console.
 * The manager saves through the Job and Run overloads of to_json and loads through from_json,
 * while the JobView overload extends a job's object with what is known of its runs. Reading
 * reports a bad member by exception, which decodeJob catches and returns as an error value.
 */
#include "backup/job.h"

#include "base/json_read.h"

#include <limits>
#include <stdexcept>

namespace pelrin::backup {

void to_json(base::Json& j, const Job& job) {
    j = base::Json::object();
    j["id"] = job.ID;
    j["name"] = job.Name;
    j["kind"] = job.Kind;
    j["shares"] = job.Shares;
    j["target"] = job.Target;
    j["schedule"] = job.Schedule;
    j["hour"] = job.Hour;
    j["keep"] = job.Keep;
    j["enabled"] = job.Enabled;
    j["created"] = base::formatRFC3339(job.Created);
}

void to_json(base::Json& j, const Run& r) {
    j = base::Json::object();
    j["id"] = r.ID;
    j["jobId"] = r.JobID;
    j["started"] = base::formatRFC3339(r.Started);
    // A zero time means the run has not finished, so the member is left out; reading the record
    // back then leaves Finished at zero.
    if (!r.Finished.isZero()) j["finished"] = base::formatRFC3339(r.Finished);
    j["status"] = r.Status;
    j["bytes"] = r.Bytes;
    j["files"] = r.Files;
    if (!r.Message.empty()) j["message"] = r.Message;
    if (!r.Version.empty()) j["version"] = r.Version;
}

void to_json(base::Json& j, const JobView& v) {
    // Must come first: it replaces j with a fresh object, so members set before it would be lost.
    to_json(j, v.job);
    j["running"] = v.Running;
    if (v.Last) j["last"] = *v.Last;
    if (v.LastOK) j["lastOk"] = *v.LastOK;
}


void from_json(const base::Json& j, Job& job) {
    base::JsonReader r(j, "job");
    r.get("id", job.ID);
    r.get("name", job.Name);
    r.get("kind", job.Kind);
    r.get("shares", job.Shares);
    r.get("target", job.Target);
    r.get("schedule", job.Schedule);
    r.get("hour", job.Hour);
    r.get("keep", job.Keep);
    r.get("enabled", job.Enabled);
    r.get("created", job.Created);
    r.check();
}

void from_json(const base::Json& j, Run& r) {
    base::JsonReader in(j, "run");
    in.get("id", r.ID);
    in.get("jobId", r.JobID);
    in.get("started", r.Started);
    in.get("finished", r.Finished);
    in.get("status", r.Status);
    in.get("bytes", r.Bytes);
    in.get("files", r.Files);
    in.get("message", r.Message);
    in.get("version", r.Version);
    in.check();
}

base::Result<Job> decodeJob(const base::Json& j) {
    try {
        Job job;
        from_json(j, job);
        return job;
    } catch (const std::exception& e) {
        return base::fail(e.what());
    }
}

}  // namespace pelrin::backup
