// The state files as the agent reads them at start-up: users.json,
// apps.json and backups.json. Whatever a file holds, opening it gives a
// store or an error, and a store that opened writes a file it can open again.

#include <fuzzer/FuzzedDataProvider.h>

#include "apps/manager.h"
#include "apps/runtime.h"
#include "backup/manager.h"
#include "backup/runner.h"
#include "fuzz_util.h"
#include "users/store.h"

using namespace pelrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::Scratch dir;
    static auto appsRT = std::make_shared<apps::Sim>();
    static auto backupRunner = std::make_shared<backup::Sim>();
    if (size == 0) return 0;
    const int which = data[0] % 3;
    std::string_view text = fuzz::asText(data + 1, size - 1);

    switch (which) {
        case 0: {
            const std::string path = dir.write("users.json", text);
            auto s = users::Store::Open(path);
            if (!s) break;
            (void)(*s)->List();
            (void)(*s)->Shares();
            (void)(*s)->NeedsSetup();
            // A change makes the store write the file back; it must open again
            // with the same users and shares.
            auto before = (*s)->List();
            auto created = (*s)->CreateShare(users::Share{.Name = "Fuzz Share"});
            auto again = users::Store::Open(path);
            FUZZ_CHECK(again.has_value(), again.error().message());
            FUZZ_CHECK((*again)->List().size() == before.size(), "users lost in the rewrite");
            FUZZ_CHECK((*again)->Shares().size() == (*s)->Shares().size(), "shares lost in the rewrite");
            (void)created;
            break;
        }
        case 1: {
            const std::string path = dir.write("apps.json", text);
            auto m = apps::NewManager(appsRT, path, dir.path() + "/appdata", dir.path() + "/shares",
                                      [] { return int64_t(1) << 30; });
            if (!m) break;
            (void)(*m)->List();
            (void)(*m)->Budget();
            break;
        }
        case 2: {
            const std::string path = dir.write("backups.json", text);
            auto m = backup::Manager::Open(backupRunner, path, dir.path() + "/shares", dir.path() + "/data");
            if (!m) break;
            auto l = (*m)->List();
            (void)l;
            break;
        }
    }
    return 0;
}
