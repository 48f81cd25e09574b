// Shares and the file manager over real HTTP, on real folders.

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/state_file.h"
#include "base/time.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

// Fits both signing in and creating a user, as both take these two keys; the fixture adds "access"
// for the latter.
base::Json creds(const std::string& u, const std::string& p) {
    base::Json j;
    j["username"] = u;
    j["password"] = p;
    return j;
}

// Serves mkdir, rename and delete alike. Delete needs no name, so its calls send an empty one.
base::Json pathBody(const std::string& path, const std::string& name = "") {
    base::Json j;
    j["path"] = path;
    j["name"] = name;
    return j;
}

// One part of a form; an empty fileName makes it a plain field instead of a file.
struct MultipartFile {
    std::string field, fileName, content;
};

// Gives the Content-Type header first and the body second. The boundary is fixed and nothing
// checks the contents for it, so no test content may contain it.
std::pair<std::string, std::string> multipart(const std::vector<MultipartFile>& parts) {
    const std::string boundary = "xYzBoundary42";
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
        // Names go in between the quotes unescaped, so a test name must not contain a quote.
        if (!p.fileName.empty()) body += "; filename=\"" + p.fileName + "\"";
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
    }
    // The two dashes after the boundary mark the end of the form; without them the body would
    // count as cut off.
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, body};
}

// An admin, and a member with "ro" on Photos and "rw" on Family.
struct Files {
    // Must stay the first member: the clients and the data path are initialised from it, and since
    // members are destroyed in reverse order, it outlives them.
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    ApiClient member = agent.client();
    std::string data = agent.server.DataPath;

    // Uses EXPECT because the ASSERT macros return from the function on failure, which does not
    // compile in a constructor.
    Files() {
        // The order of creation shows up again in the share list. "Secret" is there so that tests
        // can tell a share without any right from one that does not exist.
        for (const char* share : {"Photos", "Family", "Secret"}) {
            EXPECT_EQ(admin.postJSON("/api/shares", base::Json{{"name", share}}).status, 201);
        }
        base::Json u = creds("kid", "kid-password");
        u["access"] = {{"Photos", "ro"}, {"Family", "rw"}};
        EXPECT_EQ(admin.postJSON("/api/users", u).status, 201);
        // The client keeps the session cookie from this reply, so later calls through member are
        // made as kid.
        EXPECT_EQ(member.postJSON("/api/login", creds("kid", "kid-password")).status, 200);
        // Written straight to disk, so the tests do not depend on uploads working. Names and sizes
        // are counted on: Photos holds 8 + 1 + 2 = 11 bytes, and "Banana" with a capital checks
        // the sorting.
        agent.dir.write("data/Photos/2024/beach.jpg", "JPEGDATA");
        agent.dir.write("data/Photos/apple.txt", "a");
        agent.dir.write("data/Photos/Banana.txt", "bb");
        agent.dir.write("data/Family/r\xc3\xa9sum\xc3\xa9.pdf", "%PDF-1.4");
    }
    // The path goes into the query as it is, so callers pass only paths that need no escaping.
    Reply upload(ApiClient& c, const std::string& path, const std::vector<MultipartFile>& parts) {
        auto [type, body] = multipart(parts);
        return c.send("POST", "/api/files/upload?path=" + path, body, {{"Content-Type", type}});
    }
};

TEST(Files, SharesListShowsOnlyVisibleShares) {
    Files f;
    auto mine = f.member.get("/api/shares").json();
    ASSERT_EQ(mine.size(), 2u);
    // Photos before Family is the order in which the fixture created them, not the alphabet's.
    EXPECT_EQ(mine[0]["name"], "Photos");
    EXPECT_EQ(mine[0]["access"], "ro");
    EXPECT_EQ(mine[0]["items"], 3);
    // "JPEGDATA", "a" and "bb" make 8 + 1 + 2, so the file inside the 2024 folder is counted too.
    EXPECT_EQ(mine[0]["bytes"], 11);
    EXPECT_EQ(mine[1]["name"], "Family");
    EXPECT_EQ(f.admin.get("/api/shares").json().size(), 3u);
    // A member without any right sees null.
    ASSERT_EQ(f.admin.postJSON("/api/users", creds("nobody", "nobody-password")).status, 201);
    ApiClient none = f.agent.client();
    ASSERT_EQ(none.postJSON("/api/login", creds("nobody", "nobody-password")).status, 200);
    // Compared as raw text, since the exact bytes matter here: null and not an empty array, with a
    // line end after it.
    EXPECT_EQ(none.get("/api/shares").body, "null\n");
}

TEST(Files, CreateShareMakesItsFolder) {
    Files f;
    // The blanks around the name are trimmed, and the folder on disk gets the trimmed name.
    Reply r = f.admin.postJSON("/api/shares", base::Json{{"name", " Media "}, {"description", "Films"}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.json()["name"], "Media");
    EXPECT_TRUE(std::filesystem::is_directory(f.data + "/Media"));
    // "photos" clashes with the existing "Photos", so two shares cannot differ in letter case
    // alone.
    EXPECT_EQ(f.admin.postJSON("/api/shares", base::Json{{"name", "photos"}}).error(), "already exists");
    EXPECT_EQ(f.admin.postJSON("/api/shares", base::Json{{"name", "-x"}}).error(),
              "share name: letters, digits, space . _ - (max 48)");
    EXPECT_EQ(f.member.postJSON("/api/shares", base::Json{{"name", "Mine"}}).error(), "admins only");
}

TEST(Files, ListingAndItsRefusals) {
    Files f;
    Reply r = f.member.get("/api/files?path=Photos");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    EXPECT_EQ(j["access"], "ro");
    EXPECT_EQ(j["path"], "Photos");
    std::vector<std::string> names;
    for (const auto& e : j["entries"]) names.push_back(e["name"]);
    // The folder comes first, then the names without regard to case; in plain byte order
    // "Banana.txt" would come before "apple.txt".
    EXPECT_EQ(names, (std::vector<std::string>{"2024", "apple.txt", "Banana.txt"}));
    // Leading, doubled and trailing slashes disappear from the path given back.
    EXPECT_EQ(f.member.get("/api/files?path=/Photos//2024/").json()["path"], "Photos/2024");

    struct Case {
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {"", 403, "no such share"},
        {"/", 403, "no such share"},
        {"Nope", 403, "no such share"},
        {"photos", 403, "no such share"},
        {"Secret", 403, "you do not have access to do that here"},
        {"Photos/apple.txt", 404, "folder not found"},
        {"Photos/missing", 404, "folder not found"},
    };
    // "photos" is refused here although the share is "Photos": paths need the exact case. A
    // missing share and a forbidden one share the 403 but differ in text, and a file asked for as
    // a folder is simply not found.
    for (const auto& c : cases) {
        Reply e = f.member.get("/api/files?path=" + c.path);
        EXPECT_EQ(e.status, c.status) << c.path;
        EXPECT_EQ(e.error(), c.error) << c.path;
    }
}

TEST(Files, ReadOnlyRightRefusesEveryChange) {
    Files f;
    // One body suits all three routes, since the missing right is reported ahead of anything else
    // that might be wrong with it for a route.
    for (const char* route : {"/api/files/mkdir", "/api/files/rename", "/api/files/delete"}) {
        Reply r = f.member.postJSON(route, pathBody("Photos/apple.txt", "pear.txt"));
        EXPECT_EQ(r.status, 400) << route;
        EXPECT_EQ(r.error(), "you do not have access to do that here");
    }
    Reply up = f.upload(f.member, "Photos", {{"file", "x.txt", "x"}});
    // Upload answers 403 for the same refusal that the three routes above answer with 400; the
    // text is equal.
    EXPECT_EQ(up.status, 403);
    EXPECT_EQ(up.error(), "you do not have access to do that here");
    // Checks the disk as well, so a change that was made and then reported as refused would be
    // noticed.
    EXPECT_TRUE(std::filesystem::exists(f.data + "/Photos/apple.txt"));
    EXPECT_FALSE(std::filesystem::exists(f.data + "/Photos/x.txt"));
}

TEST(Files, MkdirRenameDeleteInAWritableShare) {
    Files f;
    EXPECT_EQ(f.member.postJSON("/api/files/mkdir", pathBody("Family", "Trips")).status, 201);
    EXPECT_TRUE(std::filesystem::is_directory(f.data + "/Family/Trips"));
    // Making a folder that is already there is an error, not a quiet success.
    EXPECT_EQ(f.member.postJSON("/api/files/mkdir", pathBody("Family", "Trips")).status, 400);
    EXPECT_EQ(f.member.postJSON("/api/files/mkdir", pathBody("Family", "a/b")).error(), "invalid folder name");
    EXPECT_EQ(f.member.postJSON("/api/files/rename", pathBody("Family/Trips", "Travel")).status, 200);
    EXPECT_TRUE(std::filesystem::is_directory(f.data + "/Family/Travel"));
    EXPECT_EQ(f.member.postJSON("/api/files/delete", pathBody("Family/Travel")).status, 200);
    EXPECT_FALSE(std::filesystem::exists(f.data + "/Family/Travel"));
    // Deleting moves the item into the share's own .trash folder, which therefore is no longer
    // empty.
    EXPECT_FALSE(std::filesystem::is_empty(f.data + "/Family/.trash"));
    EXPECT_EQ(f.member.postJSON("/api/files/delete", pathBody("Family")).error(),
              "cannot delete a share from the file manager");
}

TEST(Files, DownloadHeadersAndRefusals) {
    Files f;
    Reply r = f.member.get("/api/files/download?path=Photos/2024/beach.jpg");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "JPEGDATA");
    // A plain ASCII name is sent without quotes; the accented one further down needs the encoded
    // form.
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=beach.jpg");
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    EXPECT_FALSE(r.header("Last-Modified").empty());

    EXPECT_EQ(f.member.get("/api/files/download?path=Photos/2024/beach.jpg&inline=1").header("Content-Disposition"),
              "inline; filename=beach.jpg");
    // Only "1" asks for inline; "true" falls back to an attachment.
    EXPECT_EQ(f.member.get("/api/files/download?path=Photos/2024/beach.jpg&inline=true").header("Content-Disposition"),
              "attachment; filename=beach.jpg");
    // A name outside ASCII is sent as filename* with its UTF-8 bytes percent-encoded: each é
    // becomes %C3%A9.
    EXPECT_EQ(f.member.get("/api/files/download?path=Family/r%C3%A9sum%C3%A9.pdf").header("Content-Disposition"),
              "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf");

    // The file has 8 bytes, so "4-" means bytes 4 to 7, the "DATA" of "JPEGDATA".
    Reply range = f.member.send("GET", "/api/files/download?path=Photos/2024/beach.jpg", "", {{"Range", "bytes=4-"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "DATA");

    // Two ranges come back as one multipart body, each part with its own Content-Range; bytes 0-1
    // are "JP" and bytes 4-5 are "DA".
    Reply two = f.member.send("GET", "/api/files/download?path=Photos/2024/beach.jpg", "", {{"Range", "bytes=0-1,4-5"}});
    EXPECT_EQ(two.status, 206);
    // rfind with position 0 only tests the start, since the boundary after it is not known here.
    EXPECT_EQ(two.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
    EXPECT_NE(two.body.find("Content-Range: bytes 0-1/8\r\n\r\nJP\r\n"), std::string::npos) << two.body;
    EXPECT_NE(two.body.find("Content-Range: bytes 4-5/8\r\n\r\nDA\r\n"), std::string::npos) << two.body;
    // The length has to count the boundaries and part headers too, not just the four bytes of the
    // file.
    EXPECT_EQ(std::to_string(two.body.size()), two.header("Content-Length"));

    // Sends the server's own Last-Modified back, so the file counts as unchanged whatever time it
    // was written.
    Reply unchanged = f.member.send("GET", "/api/files/download?path=Photos/2024/beach.jpg", "",
                                    {{"If-Modified-Since", r.header("Last-Modified")}});
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_TRUE(unchanged.body.empty());

    // A folder gets the same answer as a file that does not exist.
    EXPECT_EQ(f.member.get("/api/files/download?path=Photos/2024").error(), "file not found");
    EXPECT_EQ(f.member.get("/api/files/download?path=Photos/none.jpg").error(), "file not found");
    EXPECT_EQ(f.member.get("/api/files/download?path=Secret/x").status, 403);
}

TEST(Files, LinksLeavingTheShareAreRefused) {
    Files f;
    // Lies next to the data folder in the test's own directory, so it is a real target that is
    // outside every share.
    f.agent.dir.write("outside/secret.txt", "top secret");
    std::filesystem::create_directory_symlink(f.agent.dir.path() + "/outside", f.data + "/Family/escape");
    // Points to the folder that contains it, so code that follows links while walking the share
    // would go round in circles.
    std::filesystem::create_directory_symlink(f.data + "/Family", f.data + "/Family/loop-inside");
    Reply list = f.member.get("/api/files?path=Family");
    SCOPED_TRACE(list.body);
    const base::Json listing = list.json();
    // Becomes true only if "escape" is listed and not as a folder, so a missing entry fails the
    // test as well.
    bool listed = false;
    for (const auto& e : listing["entries"])
        if (e["name"] == "escape") listed = e["dir"] == false;
    EXPECT_TRUE(listed);
    Reply escaped = f.member.get("/api/files/download?path=Family/escape/secret.txt");
    EXPECT_EQ(escaped.status, 403);
    EXPECT_EQ(escaped.error(), "path outside share");
    // Listing through the link says "folder not found", whereas the download above names the real
    // reason.
    EXPECT_EQ(f.member.get("/api/files?path=Family/escape").error(), "folder not found");
    EXPECT_EQ(f.member.postJSON("/api/files/mkdir", pathBody("Family/escape", "x")).error(), "path outside share");
    EXPECT_EQ(f.upload(f.member, "Family/escape", {{"file", "planted.txt", "x"}}).error(),
              "planted.txt: path outside share");
    // The error alone does not prove that nothing was written, so the link's target is checked
    // too.
    EXPECT_FALSE(std::filesystem::exists(f.agent.dir.path() + "/outside/planted.txt"));
    // A link that stays inside works.
    EXPECT_EQ(f.member.get("/api/files/download?path=Family/loop-inside/r%C3%A9sum%C3%A9.pdf").status, 200);
}

TEST(Files, UploadSavesPartsInOrder) {
    Files f;
    // Three cases in one form: a plain field, which is not saved; a name with a folder, of which
    // only "one.txt" is kept; and a large part of 300000 bytes.
    Reply r = f.upload(f.member, "Family",
                       {{"note", "", "plain field"}, {"file", "dir/one.txt", "first"}, {"file", "two.bin", std::string(300000, '\x01')}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, "{\"saved\":[\"one.txt\",\"two.bin\"]}\n");
    EXPECT_EQ(*base::readFile(f.data + "/Family/one.txt"), "first");
    EXPECT_EQ(std::filesystem::file_size(f.data + "/Family/two.bin"), 300000u);

    // Parts are saved as they come, so "ok.txt" stays although the part after it is refused. "/"
    // has no file name left once the folder part is gone.
    Reply second = f.upload(f.member, "Family", {{"file", "ok.txt", "ok"}, {"file", "/", "bad"}});
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.error(), "/: invalid file name");
    EXPECT_TRUE(std::filesystem::exists(f.data + "/Family/ok.txt"));

    // A form without files is no error, and the list is null instead of empty.
    EXPECT_EQ(f.upload(f.member, "Family", {{"note", "", "only a field"}}).body, "{\"saved\":null}\n");
    Reply notMultipart = f.member.send("POST", "/api/files/upload?path=Family", "x", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(notMultipart.error(), "request Content-Type isn't multipart/form-data");
    // Runs after both successful and refused uploads, so neither may leave a file starting with
    // ".upload-" behind.
    for (const auto& e : std::filesystem::directory_iterator(f.data + "/Family"))
        EXPECT_NE(e.path().filename().string().rfind(".upload-", 0), 0u) << e.path();
}


// Polls a move or copy job until it has finished.
base::Json finished(ApiClient& c, const Reply& started) {
    // Starting a job answers 202; for any other status the body is printed, which tells why it was
    // refused.
    EXPECT_EQ(started.status, 202) << started.body;
    const std::string id = started.json().value("id", "");
    // Waits at most about 500 times 10 ms, 5 seconds. A reply other than 200 also ends the wait,
    // and its body is returned so the caller can print it.
    for (int i = 0; i < 500; ++i) {
        Reply r = c.get("/api/files/jobs/" + id);
        if (r.status != 200 || r.json()["state"] != "running") return r.json();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the time is up the result is a null document, which fails the caller's check for
    // "done".
    return {};
}

base::Json transfer(const std::vector<std::string>& paths, const std::string& to) {
    return base::Json{{"paths", paths}, {"to", to}};
}

TEST(FileTools, TrashRestoreAndReplacedUploadsOverHTTP) {
    Files f;
    f.agent.dir.write("data/Family/plan.txt", "first plan");
    // Uploading over an existing name puts the old file in the trash and keeps the name for the
    // new one.
    Reply up = f.upload(f.member, "Family", {{"file", "plan.txt", "second plan"}});
    ASSERT_EQ(up.status, 201) << up.body;
    ASSERT_EQ(f.member.postJSON("/api/files/delete", pathBody("Family/r\xc3\xa9sum\xc3\xa9.pdf")).status, 200);

    Reply trash = f.member.get("/api/files/trash?path=Family");
    ASSERT_EQ(trash.status, 200) << trash.body;
    auto items = trash.json()["entries"];
    ASSERT_EQ(items.size(), 2u);
    // The latest deletion comes first: the PDF was deleted after the upload had replaced plan.txt.
    EXPECT_EQ(items[0]["path"], "Family/r\xc3\xa9sum\xc3\xa9.pdf");
    EXPECT_EQ(items[1]["path"], "Family/plan.txt");
    // "first plan" has 10 bytes and "second plan" has 11, so this shows that the old version is
    // the one in the trash.
    EXPECT_EQ(items[1]["size"], 10);

    // The name has to be the trash's own for the item, so it is taken from the listing and not
    // written out.
    Reply back = f.member.postJSON("/api/files/trash/restore",
                                   base::Json{{"path", "Family"}, {"name", items[1]["name"]}});
    ASSERT_EQ(back.status, 200) << back.body;
    // plan.txt is taken by the newer upload, so the restored file gets a number instead of
    // replacing it.
    EXPECT_EQ(back.json()["path"], "Family/plan (2).txt");
    EXPECT_EQ(*base::readFile(f.data + "/Family/plan (2).txt"), "first plan");
    EXPECT_EQ(*base::readFile(f.data + "/Family/plan.txt"), "second plan");

    // Read access shows the trash; only write access changes it.
    EXPECT_EQ(f.member.get("/api/files/trash?path=Photos").status, 200);
    EXPECT_EQ(f.member.get("/api/files/trash?path=Secret").error(), "you do not have access to do that here");
    EXPECT_EQ(f.member.postJSON("/api/files/trash/empty", base::Json{{"path", "Photos"}}).error(),
              "you do not have access to do that here");
    // Needs items[0] to be in the trash still, so it comes before the emptying.
    EXPECT_EQ(f.member.postJSON("/api/files/trash/restore", base::Json{{"path", "Family"}, {"name", items[0]["name"]}, {"to", "Photos"}}).error(),
              "an item comes back within its own share");
    Reply emptied = f.member.postJSON("/api/files/trash/empty", base::Json{{"path", "Family"}});
    // Of the two items one was restored, which leaves one to remove. The refused restore above
    // took nothing out.
    EXPECT_EQ(emptied.json()["removed"], 1);
    EXPECT_EQ(f.member.get("/api/files/trash?path=Family").json()["entries"].size(), 0u);
}

TEST(FileTools, MovesAndCopiesAreJobsOfTheirOwner) {
    Files f;
    // Copying from a share read only is allowed; moving out of it is not.
    base::Json done = finished(f.member, f.member.postJSON("/api/files/copy", transfer({"Photos/2024", "Photos/apple.txt"}, "Family")));
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["paths"], (base::Json{"Family/2024", "Family/apple.txt"}));
    // Counts files, not the chosen items: beach.jpg inside 2024 and apple.txt. The folder itself
    // is not counted.
    EXPECT_EQ(done["files"], 2);
    EXPECT_EQ(*base::readFile(f.data + "/Family/2024/beach.jpg"), "JPEGDATA");
    EXPECT_EQ(f.member.postJSON("/api/files/move", transfer({"Photos/Banana.txt"}, "Family")).error(),
              "you do not have access to do that here");

    // The destination is a file. This is refused at once, without starting a job, and the text
    // begins with the name of the item that was to be moved.
    Reply started = f.member.postJSON("/api/files/move", transfer({"Family/2024"}, "Family/r\xc3\xa9sum\xc3\xa9.pdf"));
    EXPECT_EQ(started.error(), "2024: folder not found");
    ASSERT_EQ(f.member.postJSON("/api/files/mkdir", pathBody("Family", "Archive")).status, 201);
    // Kept in started because the job's id is needed again below, when the admin asks for it.
    started = f.member.postJSON("/api/files/move", transfer({"Family/2024", "Family/apple.txt"}, "Family/Archive"));
    done = finished(f.member, started);
    EXPECT_EQ(done["state"], "done") << done.dump();
    // Checks both ends: the folder arrived with its contents, and the source is gone.
    EXPECT_TRUE(std::filesystem::exists(f.data + "/Family/Archive/2024/beach.jpg"));
    EXPECT_FALSE(std::filesystem::exists(f.data + "/Family/2024"));
    // Nobody else sees the job.
    EXPECT_EQ(f.admin.get("/api/files/jobs/" + started.json().value("id", "")).error(), "no such job");

    struct Case {
        std::string route;
        base::Json body;
        std::string error;
    } cases[] = {
        {"/api/files/move", transfer({"Family/Archive"}, "Family/Archive/2024"), "Archive: cannot move a folder into itself"},
        {"/api/files/copy", transfer({"Family/Archive/apple.txt"}, "Family/Archive"), "apple.txt: a file with that name already exists"},
        {"/api/files/move", transfer({"Family"}, "Family/Archive"), "a share itself cannot be moved or copied"},
        {"/api/files/copy", transfer({}, "Family"), "choose what to copy first"},
        {"/api/files/copy", transfer({"Family/.trash"}, "Family/Archive"), "items in the trash are restored from the trash"},
        {"/api/files/copy", transfer({"Family/Archive"}, "Secret"), "you do not have access to do that here"},
    };
    // These depend on the moves above: Archive must already hold 2024 and apple.txt for the first
    // two cases to reach their errors. The body is printed on failure to tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(f.member.postJSON(c.route, c.body).error(), c.error) << c.body.dump();
}

TEST(FileTools, LinksAndDotsInEveryNewPathArgumentStayInTheShare) {
    Files f;
    const std::string outside = f.agent.dir.path() + "/outside";
    f.agent.dir.write("outside/secret.txt", "SECRET");
    ASSERT_EQ(symlink(outside.c_str(), (f.data + "/Family/escape").c_str()), 0);
    // The trash folder itself is a link here, so listing, restoring and emptying would all act on
    // the outside folder if they followed it.
    ASSERT_EQ(symlink(outside.c_str(), (f.data + "/Family/.trash").c_str()), 0);
    struct Case {
        std::string method, route;
        base::Json body;
        int status;
        std::string error;
    } cases[] = {
        {"GET", "/api/files/trash?path=Family", {}, 404, "path outside share"},
        {"POST", "/api/files/trash/restore", {{"path", "Family"}, {"name", "secret.txt"}}, 400, "path outside share"},
        {"POST", "/api/files/trash/empty", {{"path", "Family"}}, 400, "path outside share"},
        {"POST", "/api/files/copy", transfer({"Family/escape/secret.txt"}, "Family"), 400, "secret.txt: path outside share"},
        {"POST", "/api/files/copy", transfer({"Family/r\xc3\xa9sum\xc3\xa9.pdf"}, "Family/escape"), 400, "r\xc3\xa9sum\xc3\xa9.pdf: path outside share"},
        {"POST", "/api/files/move", transfer({"Family/../../outside/secret.txt"}, "Family"), 400, "no such share"},
        {"POST", "/api/files/move", transfer({"Family/r\xc3\xa9sum\xc3\xa9.pdf"}, "Family/../../outside"), 400, "no such share"},
        {"GET", "/api/files/find?path=Family/escape&q=secret", {}, 403, "path outside share"},
        {"GET", "/api/files/find?path=Family/../../outside&q=secret", {}, 403, "no such share"},
    };
    // Two ways out are tried on the routes: a link inside the share, answered with "path outside
    // share", and ".." steps that climb above it, answered with "no such share". The expected
    // status differs by route, so each case carries its own.
    for (const auto& c : cases) {
        // A GET has its arguments in the route, so its empty body is not sent.
        Reply r = c.method == "GET" ? f.member.get(c.route) : f.member.postJSON(c.route, c.body);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.dump();
        EXPECT_EQ(r.error(), c.error) << c.route << " " << c.body.dump();
    }
    // The replies could be right while a file was still touched, so the outside file must have its
    // old text and still be the only entry.
    EXPECT_EQ(*base::readFile(outside + "/secret.txt"), "SECRET");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
}

TEST(FileTools, FindAnswersAsItGoesAndListingsKeepTheirBytes) {
    Files f;
    // Enough entries that both replies go out in more than one piece.
    for (int i = 0; i < 600; ++i) f.agent.dir.write("data/Family/many/photo-" + std::to_string(i) + "-\xc3\xa9t\xc3\xa9<&>.jpg", "x");
    // Upper case in the query finds the lower-case names, so the search ignores letter case.
    Reply found = f.member.get("/api/files/find?path=Family&q=PHOTO-");
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.header("Transfer-Encoding"), "chunked");
    auto j = found.json();
    EXPECT_EQ(j["path"], "Family");
    EXPECT_EQ(j["truncated"], false);
    EXPECT_EQ(j["entries"].size(), 600u);
    // "photo-59" matches 59 itself and 590 to 599, which makes 11.
    EXPECT_EQ(f.member.get("/api/files/find?path=Family/many&q=photo-59").json()["entries"].size(), 11u);
    EXPECT_EQ(f.member.get("/api/files/find?path=Family").error(), "type part of a name to find");

    // The listing, written a piece at a time, is the document of the file
    // manager byte for byte: folders first, then names in lower-case order.
    f.agent.dir.write("data/Family/many/Album/x", "");
    f.agent.dir.write("data/Family/many/Album/y", "");
    Reply list = f.member.get("/api/files?path=Family/many");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.header("Transfer-Encoding"), "chunked");
    // The files got their times from the clock when they were written, so the expected text is
    // built from what the disk says, down to the nanoseconds.
    auto modified = [&](const std::string& name) {
        struct stat st{};
        EXPECT_EQ(::lstat((f.data + "/Family/many/" + name).c_str(), &st), 0);
        return base::formatRFC3339Local(base::Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    };
    // Builds one entry as text and not through a JSON object, because the order of the keys is
    // part of what is compared.
    auto row = [&](const std::string& name, bool dir, int size, const std::string& kind, int items) {
        std::string r = "{\"name\":";
        // The names hold accents and "<&>" to exercise the escaping, which is expected to match
        // what this function produces.
        base::appendJSONString(r, name);
        r += ",\"path\":";
        base::appendJSONString(r, "Family/many/" + name);
        // In a format string a doubled brace stands for a single one, so the three at the end
        // close the field for items and then the object.
        r += fmt::format(",\"dir\":{},\"size\":{},\"modified\":\"{}\",\"kind\":\"{}\",\"items\":{}}}", dir, size,
                         modified(name), kind, items);
        return r;
    };
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) names.push_back("photo-" + std::to_string(i) + "-\xc3\xa9t\xc3\xa9<&>.jpg");
    // Plain byte order is enough because the names are all lower case. "-" sorts before digits, so
    // photo-1 comes before photo-10, and photo-2 comes after photo-199.
    std::sort(names.begin(), names.end());
    // Album leads as the only folder, with size 0 and 2 items, the files x and y written above.
    // Each photo holds one byte and has 0 items.
    std::string want = "{\"access\":\"rw\",\"entries\":[" + row("Album", true, 0, "folder", 2);
    for (const auto& n : names) want += "," + row(n, false, 1, "image", 0);
    want += "],\"path\":\"Family/many\"}\n";
    EXPECT_EQ(list.body, want);
    // An HTTP/1.0 client cannot take pieces: the same document, with its length.
    const std::string raw = rawExchange(f.agent.port(), "GET /api/files?path=Family/many HTTP/1.0\r\nCookie: " +
                                                            std::string(api::kSessionCookie) + "=" +
                                                            f.member.cookies[api::kSessionCookie] + "\r\n\r\n");
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);
    // Skips the 4 bytes of the blank line that ends the headers and compares everything after it,
    // so a stray chunk size or trailing byte would show.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), want);
}

}  // namespace
}  // namespace pelrin::test
