/*
 * Turns the probe's records into the JSON objects of the API. Each overload starts from an empty
 * object, so nothing left in j survives, and error, smartUnavailable and activity appear only when
 * set: a reader takes a missing key as no error, false or empty.
 */
#include "hw/probe.h"

namespace pelrin::hw {

void to_json(base::Json& j, const Reading& r) {
    j = base::Json::object();
    j["value"] = r.Value;
    j["source"] = r.Source;
    j["evidence"] = r.Evidence;
    if (!r.Err.empty()) j["error"] = r.Err;
}

void to_json(base::Json& j, const MTDPartition& p) {
    j = base::Json::object();
    j["dev"] = p.Dev;
    j["name"] = p.Name;
    j["size"] = p.Size;
}

// The counters are written even when the disk could not be read, so zeros mean something only
// without error and smartUnavailable.
void to_json(base::Json& j, const DiskHealth& d) {
    j = base::Json::object();
    j["dev"] = d.Dev;
    j["model"] = d.Model;
    j["serial"] = d.Serial;
    j["sizeBytes"] = d.SizeBytes;
    j["passed"] = d.Passed;
    j["reallocated"] = d.Reallocated;
    j["pending"] = d.Pending;
    j["tempC"] = d.TempC;
    j["powerOnHours"] = d.PowerOnHrs;
    if (d.SmartUnavailable) j["smartUnavailable"] = true;
    j["evidence"] = d.Evidence;
    if (!d.Err.empty()) j["error"] = d.Err;
}

void to_json(base::Json& j, const RAIDArray& a) {
    j = base::Json::object();
    j["name"] = a.Name;
    j["level"] = a.Level;
    j["members"] = a.Members;
    j["state"] = a.State;
    j["clean"] = a.Clean;
    if (!a.Activity.empty()) j["activity"] = a.Activity;
    if (a.ReadOnly) j["readOnly"] = true;
}

// Here readOnly is written even when false, while an array's is left out.
void to_json(base::Json& j, const Volume& v) {
    j = base::Json::object();
    j["mount"] = v.Mount;
    j["totalBytes"] = v.TotalBytes;
    j["freeBytes"] = v.FreeBytes;
    j["readOnly"] = v.ReadOnly;
}

}  // namespace pelrin::hw
