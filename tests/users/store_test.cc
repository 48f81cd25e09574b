/*
 * Exercises the user and share store through its calls and through the JSON file behind it. Each
 * fixture test gets its own folder, and opening a second Store on the same path plays the part of
 * a restart: what it shows must have been saved. Some tests create users through the store, others
 * write them straight into the file. The last test puts a blocking disk under the store to show
 * that reads go on during a save.
 */
#include "users/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <future>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/disk.h"
#include "base/json.h"
#include "base/state_file.h"

namespace pelrin::users {
namespace {

namespace fs = std::filesystem;

// The expected texts are compared whole, so new wording in the store has to be repeated here. The
// two literals join into one string, with an en dash between 2 and 32.
const char* const kUsernameError =
    "username: 2\u2013" "32 characters, lower case letters, digits, . _ -, starting with a letter";
const char* const kPasswordError = "password: at least 8 characters";
const char* const kShareNameError = "share name: letters, digits, space . _ - (max 48)";
const std::string kPassword = "s3cret-pass";

// A file that cannot be opened reads as empty text, so tests that must tell the two apart also
// check for existence or for empty text.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any earlier content; the stream closes on return, so a Store opened next sees the full
// text.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives 0 for a path that cannot be examined. The tests expect 0600 or 0700, so a missing file
// fails the comparison.
unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A fresh state folder per test; users.json inside it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pelrin-users-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/users.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A failed opening is recorded as a test failure and gives null, so a test that goes on to use
    // the store should assert the pointer first.
    std::unique_ptr<Store> open() {
        auto s = Store::Open(path_);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? std::move(*s) : nullptr;
    }

    // Users written straight into the file: cheaper than bcrypt when a test
    // does not sign in. Each entry is {username, role, disabled}.
    struct Seed {
        const char* name;
        const char* role;
        bool disabled = false;
    };
    // Replaces the file with the given users, in the given order, and opens it. An id is "u_" plus
    // the name, so tests can write "u_ann" without a lookup. No hash is stored, so these users
    // have no password to sign in with.
    std::unique_ptr<Store> seeded(std::initializer_list<Seed> seeds) {
        base::Json users = base::Json::array();
        for (const auto& s : seeds) {
            // The quota of 1 is relied on later to show that a refused value left the old one
            // standing.
            users.push_back({{"id", std::string("u_") + s.name},
                             {"username", s.name},
                             {"role", s.role},
                             {"access", base::Json::object()},
                             {"quotaGB", 1},
                             {"disabled", s.disabled},
                             {"createdAt", "2024-01-01T00:00:00Z"},
                             {"lastLogin", "0001-01-01T00:00:00Z"}});
        }
        writeText(path_, base::dumpJSON(base::Json{{"users", users}, {"shares", nullptr}}, 2));
        return open();
    }

    // The defaults describe a valid member, so a test names just the part it is about.
    static NewUser newUser(std::string name, std::string role = "member", std::string password = kPassword) {
        NewUser n;
        n.Username = std::move(name);
        n.Role = std::move(role);
        n.Password = std::move(password);
        return n;
    }

    std::string dir_;
    std::string path_;
};

// "(none)" differs from the expected messages, so a missing error fails an EXPECT_EQ and reads
// clearly in its output.
std::string errorOf(const std::optional<base::Error>& e) { return e ? e->message() : "(none)"; }

// ---- opening and the file ---------------------------------------------------

TEST_F(StoreTest, MissingFileOpensEmptyAndNothingIsWrittenUntilTheFirstChange) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->NeedsSetup());
    EXPECT_TRUE(s->List().empty());
    EXPECT_TRUE(s->Shares().empty());
    EXPECT_FALSE(s->Get("u_000000000000"));
    // A sign-in on an empty store fails like any other, and together with the reads above it must
    // not bring the file into being.
    EXPECT_FALSE(s->Authenticate("nobody", kPassword));
    EXPECT_FALSE(fs::exists(path_));

    auto r = s->Create(newUser("alice", "admin"));
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(modeOf(path_), 0600u);
    // Saving goes through a neighbour named ".tmp", which must be gone once the save is done.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(StoreTest, FileFormatIsTwoSpaceIndentNullForEmptyListsNoTrailingNewline) {
    auto s = open();
    // The four members are the name, description, tone and creation time; the last two are left
    // for the store to fill in.
    ASSERT_TRUE(s->CreateShare({"Media", "films", "", {}}).ok());
    std::string text = readText(path_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    // rfind limited to position 0 tests for a prefix without searching the rest of the text. An
    // empty user list is written as null, not [].
    EXPECT_EQ(text.rfind("{\n  \"users\": null,\n  \"shares\": [\n    {\n      \"name\": \"Media\",\n", 0), 0u) << text;

    auto again = open();
    EXPECT_TRUE(again->List().empty());
    ASSERT_EQ(again->Shares().size(), 1u);
    // The tone was left empty above, so the saved value is the one the store chose.
    EXPECT_EQ(again->Shares()[0].Tone, "amber");
}

TEST_F(StoreTest, MissingFoldersAreCreatedPrivate) {
    // Points two folders below the one SetUp made, neither of which exists yet.
    path_ = dir_ + "/state/deep/users.json";
    auto s = open();
    ASSERT_TRUE(s->CreateShare({"Media", "", "", {}}).ok());
    EXPECT_TRUE(fs::exists(path_));
    // The parents matter as much as the file: 0700 keeps other accounts out of the path
    // altogether.
    EXPECT_EQ(modeOf(dir_ + "/state"), 0700u);
    EXPECT_EQ(modeOf(dir_ + "/state/deep"), 0700u);
}

TEST_F(StoreTest, RoundTripKeepsUsersHashesAndShares) {
    auto s = open();
    auto admin = s->Create(newUser("alice", "admin"));
    ASSERT_TRUE(admin.ok()) << errorOf(admin.error);
    NewUser m = newUser("bob");
    // Some JSON writers escape angle brackets, so they are worth a trip through the file; the
    // dumps compared below must agree on them.
    m.FullName = "Bob <B>";
    m.Email = "bob@example.org";
    m.Access = {{"Media", "rw"}};
    m.QuotaGB = 20;
    ASSERT_TRUE(s->Create(m).ok());
    ASSERT_TRUE(s->CreateShare({"Media", "films", "sky", {}}).ok());

    // The file holds the hashes; nothing the store returns does.
    base::Json doc = base::Json::parse(readText(path_));
    ASSERT_EQ(doc["users"].size(), 2u);
    for (const auto& u : doc["users"]) {
        std::string h = u["hash"].get<std::string>();
        EXPECT_EQ(h.size(), 60u);
        EXPECT_EQ(h.substr(0, 7), "$2a$10$");
    }
    // List() sorts by name, so the order of creation has to be read from the file itself.
    EXPECT_EQ(doc["users"][0]["username"], "alice") << "creation order in the file";

    auto back = open();
    auto before = s->List();
    auto after = back->List();
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < after.size(); ++i) {
        // Comparing the dumps covers what the JSON form carries without naming its members. The
        // hash is left out of that form, so the sign-in below checks it instead.
        EXPECT_EQ(base::dumpJSON(base::Json(after[i])), base::dumpJSON(base::Json(before[i])));
        EXPECT_TRUE(after[i].Hash.empty());
        EXPECT_FALSE(base::Json(after[i]).contains("hash"));
        // This is how the zero time is written, here for a user who has never signed in.
        EXPECT_EQ(base::Json(after[i])["lastLogin"], "0001-01-01T00:00:00Z");
    }
    EXPECT_EQ(back->Shares()[0].Description, "films");
    EXPECT_TRUE(back->Authenticate("bob", kPassword)) << "the stored hash survived the round trip";
}

// The texts range from an empty file through broken syntax to members of the wrong type and a bad
// date. Opening has to fail: treated as an empty store, a damaged file would make NeedsSetup true
// and let CreateFirst make a new admin.
TEST_F(StoreTest, CorruptOrUnreadableFileMakesOpenFail) {
    const char* texts[] = {
        "",
        "{not json",
        "[]",
        R"({"users": 5})",
        R"({"users": [{"quotaGB": "x"}]})",
        R"({"users": [], "shares": [{"createdAt": "yesterday"}]})",
        R"({"users": [7]})",
    };
    for (const char* text : texts) {
        writeText(path_, text);
        auto s = Store::Open(path_);
        EXPECT_FALSE(s) << text;
    }
    fs::remove(path_);
    // A folder at the path exists but cannot be read as a file, which must not be confused with a
    // missing file, for which opening succeeds.
    fs::create_directory(path_);
    EXPECT_FALSE(Store::Open(path_));
}

TEST_F(StoreTest, FileMembersMatchWithoutRegardToCase) {
    // Upper and mixed case both count, at the top level and inside a user, and members left out of
    // the record are no error.
    writeText(path_, R"({"USERS": [{"Id": "u_1", "UserName": "bob", "ROLE": "admin"}], "Shares": null})");
    auto s = open();
    ASSERT_TRUE(s);
    auto bob = s->Get("u_1");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Username, "bob");
    EXPECT_EQ(bob->Role, "admin");
    EXPECT_TRUE(s->Shares().empty());
    EXPECT_FALSE(s->NeedsSetup());
}

TEST_F(StoreTest, SaveFailureKeepsTheChangeAndReturnsTheRecordWithTheError) {
    auto s = open();
    fs::create_directory(path_ + ".tmp");  // the temporary file cannot be opened now

    auto share = s->CreateShare({"Media", "", "", {}});
    // Value and error come back together: the change holds in memory but did not reach the disk.
    // Callers therefore cannot take a present value as proof of a save; ok() is false here.
    ASSERT_TRUE(share.value);
    ASSERT_TRUE(share.error);
    EXPECT_FALSE(share.ok());
    EXPECT_EQ(share.value->Name, "Media");
    EXPECT_TRUE(s->HasShare("Media"));

    auto user = s->Create(newUser("alice", "admin"));
    ASSERT_TRUE(user.value);
    ASSERT_TRUE(user.error);
    // The record handed back beside an error has its hash removed just as on success.
    EXPECT_TRUE(user.value->Hash.empty());
    EXPECT_TRUE(s->Authenticate("alice", kPassword)) << "sign-in ignores the save error";

    fs::remove(path_ + ".tmp");
    // A save writes the whole state, so the first one that works also brings the earlier changes
    // to disk: Media and Photos make two shares, and alice is the one user.
    ASSERT_TRUE(s->CreateShare({"Photos", "", "", {}}).ok());
    auto back = open();
    EXPECT_EQ(back->Shares().size(), 2u);
    EXPECT_EQ(back->List().size(), 1u);
}

// ---- creating users ---------------------------------------------------------

TEST_F(StoreTest, CreateCleansTheNameAndRefusesTakenNames) {
    auto s = open();
    // Outer blanks, the tab among them, are trimmed and capitals lowered before the name is
    // checked and stored.
    auto r = s->Create(newUser("  Alice \t", "admin"));
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    EXPECT_EQ(r.value->Username, "alice");
    // "u_" and twelve hexadecimal digits make 14 characters.
    EXPECT_EQ(r.value->ID.size(), 14u);
    EXPECT_EQ(r.value->ID.substr(0, 2), "u_");
    // The search starts behind the prefix; npos means it met nothing but lower-case hexadecimal
    // digits.
    EXPECT_EQ(r.value->ID.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_TRUE(r.value->Hash.empty());
    EXPECT_FALSE(r.value->Disabled);
    EXPECT_FALSE(r.value->CreatedAt.isZero());
    EXPECT_TRUE(r.value->LastLogin.isZero());
    EXPECT_EQ(s->Get(r.value->ID)->Username, "alice");

    // "ALICE" is lowered before the comparison, so it collides with the stored name.
    for (const char* taken : {"alice", "ALICE"}) {
        auto again = s->Create(newUser(taken));
        EXPECT_FALSE(again.value) << taken;
        EXPECT_EQ(errorOf(again.error), kErrExists) << taken;
    }
    EXPECT_EQ(s->List().size(), 1u);
}

TEST_F(StoreTest, UserNameRules) {
    auto s = open();
    // One and 33 characters are refused here while 32 pass below. The blank names are trimmed to
    // nothing first, and the last entry begins with a two-byte UTF-8 letter, which is not among a
    // to z.
    const char* refused[] = {
        "a",
        "abcdefghijklmnopqrstuvwxyzabcdefg",  // 33
        "1alice",
        "al ice",
        "_alice",
        "alice!",
        "",
        "   ",
        "\xC3\xA9mile",
    };
    for (const char* name : refused) {
        auto r = s->Create(newUser(name));
        EXPECT_FALSE(r.value) << name;
        EXPECT_EQ(errorOf(r.error), kUsernameError) << name;
    }
    for (const char* name : {"a.b", "a_b-c", "abcdefghijklmnopqrstuvwxyzabcdef" /* 32 */}) {
        auto r = s->Create(newUser(name));
        EXPECT_TRUE(r.ok()) << name << ": " << errorOf(r.error);
    }
    EXPECT_EQ(s->List().size(), 3u);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// A refused user must leave neither a record nor a file. The first row breaks two rules at once to
// fix which error wins; the others break one each, with 7 and 73 bytes lying just outside the
// accepted lengths.
TEST_F(StoreTest, ValidationOrderAndPasswordAndQuotaRules) {
    auto s = open();
    struct Case {
        const char* what;
        NewUser n;
        std::string want;
    } cases[] = {
        {"bad name wins over bad password", newUser("1x", "member", "short"), kUsernameError},
        {"7 bytes", newUser("carol", "member", "1234567"), kPasswordError},
        {"empty", newUser("carol", "member", ""), kPasswordError},
        {"73 bytes", newUser("carol", "member", std::string(73, 'p')), "bcrypt: password length exceeds 72 bytes"},
        {"NUL byte", newUser("carol", "member", std::string("abcd\0efgh", 9)), "bcrypt: password contains a NUL byte"},
    };
    for (auto& c : cases) {
        auto r = s->Create(c.n);
        EXPECT_FALSE(r.value) << c.what;
        EXPECT_EQ(errorOf(r.error), c.want) << c.what;
    }
    NewUser negative = newUser("carol");
    // Creation reports a negative quota as an error, whereas Update passes over it and keeps the
    // old value.
    negative.QuotaGB = -5;
    EXPECT_EQ(errorOf(s->Create(negative).error), "quota cannot be negative");
    EXPECT_TRUE(s->List().empty());
    EXPECT_FALSE(fs::exists(path_));

    // Four two-byte characters are eight bytes.
    auto r = s->Create(newUser("carol", "member", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    // Signing in with the same bytes shows that the password was hashed as given.
    EXPECT_TRUE(s->Authenticate("carol", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
}

// The comparison is exact, so "Admin" is as unknown as "owner". A misspelt role therefore ends in
// fewer rights, not more, and without an error.
TEST_F(StoreTest, UnknownRolesBecomeMemberAtCreation) {
    auto s = open();
    struct Case {
        const char* name;
        const char* role;
        const char* want;
    } cases[] = {{"ann", "Admin", "member"}, {"ben", "owner", "member"}, {"cat", "admin", "admin"}};
    for (const auto& c : cases) {
        auto r = s->Create(newUser(c.name, c.role));
        ASSERT_TRUE(r.ok()) << c.name << ": " << errorOf(r.error);
        EXPECT_EQ(r.value->Role, c.want) << c.role;
    }
}

TEST_F(StoreTest, AccessKeepsOnlyRoAndRw) {
    auto s = seeded({{"ann", "admin"}});
    NewUser n = newUser("bob");
    // "none" is the same as having no entry, and "RW" fails the exact comparison, so of three
    // entries one remains.
    n.Access = {{"Media", "rw"}, {"Photos", "none"}, {"Docs", "RW"}};
    auto r = s->Create(n);
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    EXPECT_EQ(r.value->Access, (AccessMap{{"Media", "rw"}}));
    EXPECT_EQ(r.value->AccessTo("Media"), "rw");
    EXPECT_EQ(r.value->AccessTo("Docs"), "none");

    // The given map replaces the old one instead of being merged: Media is gone although the patch
    // does not mention it.
    auto u = s->Update(r.value->ID, Patch{.Access = AccessMap{{"Photos", "ro"}, {"Docs", "x"}}});
    ASSERT_TRUE(u.ok()) << errorOf(u.error);
    EXPECT_EQ(u.value->Access, (AccessMap{{"Photos", "ro"}}));

    // A present but empty map takes all access away; a patch without the member would leave it as
    // it was.
    u = s->Update(r.value->ID, Patch{.Access = AccessMap{}});
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(u.value->Access.empty());
    // bob is at index 1 because ann was seeded first. The file must hold an empty object here, not
    // null as for the empty lists.
    EXPECT_TRUE(base::Json::parse(readText(path_))["users"][1]["access"].is_object());
}

// ---- first-run setup ----------------------------------------------------------

TEST_F(StoreTest, CreateFirstMakesAnAdminOnlyWhileThereIsNoUser) {
    auto s = open();
    // A name may not start with a digit. The failed attempt must leave setup open, or a typing
    // error would lock the owner out.
    auto bad = s->CreateFirst(newUser("9lives", "member"));
    EXPECT_EQ(errorOf(bad.error), kUsernameError);
    EXPECT_TRUE(s->NeedsSetup());

    // The role asked for is ignored: the first user becomes an admin, since nobody else could
    // appoint one.
    auto first = s->CreateFirst(newUser(" Owner ", "member"));
    ASSERT_TRUE(first.ok()) << errorOf(first.error);
    EXPECT_EQ(first.value->Role, "admin");
    EXPECT_EQ(first.value->Username, "owner");
    EXPECT_FALSE(s->NeedsSetup());

    // A valid request for an admin is turned down too, because one user exists by now.
    auto second = s->CreateFirst(newUser("intruder", "admin"));
    EXPECT_FALSE(second.value);
    EXPECT_EQ(errorOf(second.error), kErrSetUp);
    EXPECT_EQ(s->List().size(), 1u);
}

// Setup closes as soon as the file holds any user, here a disabled member. Were enabled admins
// counted instead, a stranger could claim a box whose accounts are switched off.
TEST_F(StoreTest, CreateFirstRefusedWhenOnlyADisabledUserExists) {
    auto s = seeded({{"ghost", "member", true}});
    EXPECT_FALSE(s->NeedsSetup());
    auto r = s->CreateFirst(newUser("owner"));
    EXPECT_FALSE(r.value);
    EXPECT_EQ(errorOf(r.error), kErrSetUp);
    EXPECT_EQ(s->List().size(), 1u);
}

// The check for an empty store and the adding of the user must be one step. Were they apart, two
// threads could both find no user and both become admin.
TEST_F(StoreTest, RacingCreateFirstCallsMakeExactlyOneAdmin) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 3; ++round) {
        // Without this the next store would load the admin of the round before and refuse all four
        // calls.
        fs::remove(path_);
        auto s = open();
        // Holds the threads until all four have arrived, so that their calls overlap as much as
        // possible.
        std::barrier start(kThreads);
        // Each thread writes its own element and the results are read after the joins, so no lock
        // is needed.
        std::vector<Saved<User>> results(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop changes it while the threads run; the rest is shared by
            // reference and outlives the joins.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = s->CreateFirst(newUser("admin" + std::to_string(t)));
            });
        }
        for (auto& th : threads) th.join();

        int made = 0;
        for (const auto& r : results) {
            if (r.ok()) {
                ++made;
            } else {
                EXPECT_EQ(errorOf(r.error), kErrSetUp);
                EXPECT_FALSE(r.value);
            }
        }
        EXPECT_EQ(made, 1) << "round " << round;
        auto list = s->List();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].Role, "admin");
        // The file is checked as well, since a losing call could have left its user there.
        EXPECT_EQ(open()->List().size(), 1u);
    }
}

// ---- changing and deleting users ----------------------------------------------

TEST_F(StoreTest, UpdateTakesPresentFieldsAndIgnoresBadRoleAndNegativeQuota) {
    auto s = seeded({{"ann", "admin"}, {"bob", "member"}});
    // The empty full name is a present value and is taken. The unknown role and the negative quota
    // are passed over without an error, and the email in the same patch still goes through.
    Patch p;
    p.FullName = "";
    p.Email = "bob@example.org";
    p.Role = "Admin";
    p.QuotaGB = -5;
    auto r = s->Update("u_bob", p);
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    EXPECT_EQ(r.value->Role, "member");
    EXPECT_EQ(r.value->QuotaGB, 1);
    EXPECT_EQ(r.value->Email, "bob@example.org");
    EXPECT_EQ(r.value->FullName, "");

    // Valid values for the same members are taken, and the user name, which no patch here
    // mentions, stays.
    r = s->Update("u_bob", Patch{.Role = "admin", .QuotaGB = 7, .Disabled = true});
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    EXPECT_EQ(r.value->Role, "admin");
    EXPECT_EQ(r.value->QuotaGB, 7);
    EXPECT_TRUE(r.value->Disabled);
    EXPECT_EQ(r.value->Username, "bob");

    // Read by a second store, so the values come from the file and not from the first one's
    // memory.
    auto back = open()->Get("u_bob");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->QuotaGB, 7);
    EXPECT_TRUE(back->Disabled);
}

TEST_F(StoreTest, UpdateAndDeleteOfUnknownIdGiveNotFound) {
    auto s = seeded({{"ann", "admin"}});
    EXPECT_EQ(errorOf(s->Update("u_nobody", Patch{.FullName = "x"}).error), kErrNotFound);
    // The short password would be an error by itself; an unknown id takes precedence over it.
    EXPECT_EQ(errorOf(s->Update("u_nobody", Patch{.Password = "short"}).error), kErrNotFound);
    EXPECT_EQ(errorOf(s->Delete("u_nobody")), kErrNotFound);
}

TEST_F(StoreTest, PasswordChanges) {
    auto s = open();
    auto r = s->Create(newUser("alice", "admin"));
    ASSERT_TRUE(r.ok()) << errorOf(r.error);
    // Copied, because later updates need the id and the returned record is only a snapshot.
    const std::string id = r.value->ID;

    struct Case {
        const char* what;
        std::string password;
        std::string want;
    } refused[] = {
        {"7 bytes", "1234567", kPasswordError},
        {"73 bytes", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
    };
    // A changed password meets the same limits and messages as one given at creation.
    for (const auto& c : refused) EXPECT_EQ(errorOf(s->Update(id, Patch{.Password = c.password}).error), c.want) << c.what;

    // An empty password in a patch means no change, unlike at creation, where it is refused as too
    // short. The name in the same patch is still updated.
    auto kept = s->Update(id, Patch{.FullName = "Alice", .Password = ""});
    ASSERT_TRUE(kept.ok()) << errorOf(kept.error);
    EXPECT_TRUE(kept.value->Hash.empty());
    EXPECT_TRUE(s->Authenticate("alice", kPassword)) << "an empty password keeps the old one";

    ASSERT_TRUE(s->Update(id, Patch{.Password = "another-pass"}).ok());
    // The old password must stop working at once, not merely gain a companion.
    EXPECT_FALSE(s->Authenticate("alice", kPassword));
    EXPECT_TRUE(s->Authenticate("alice", "another-pass"));
}

// Crosses three ways of losing an admin with the presence of a second one. An enabled admin has to
// remain: the member bob does not count, and neither does cid while disabled.
TEST_F(StoreTest, LastEnabledAdminIsKept) {
    enum Op { Disable, Demote, Remove };
    struct Case {
        const char* what;
        Op op;
        bool secondAdmin;
        bool secondDisabled;
        bool allowed;
    } cases[] = {
        {"disable only admin", Disable, false, false, false},
        {"demote only admin", Demote, false, false, false},
        {"delete only admin", Remove, false, false, false},
        {"disable with a disabled second admin", Disable, true, true, false},
        {"disable with second admin", Disable, true, false, true},
        {"demote with second admin", Demote, true, false, true},
        {"delete with second admin", Remove, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeding rewrites the file and opens a new store, so the cases do not see each other's
        // changes.
        auto s = c.secondAdmin ? seeded({{"ann", "admin"}, {"bob", "member"}, {"cid", "admin", c.secondDisabled}})
                               : seeded({{"ann", "admin"}, {"bob", "member"}});
        const std::string before = readText(path_);
        std::optional<base::Error> err;
        // Update carries its error inside the result while Delete returns it directly; both end up
        // in err.
        switch (c.op) {
            case Disable: err = s->Update("u_ann", Patch{.Disabled = true}).error; break;
            case Demote: err = s->Update("u_ann", Patch{.Role = "member"}).error; break;
            case Remove: err = s->Delete("u_ann"); break;
        }
        if (c.allowed) {
            EXPECT_FALSE(err) << errorOf(err);
            continue;
        }
        EXPECT_EQ(errorOf(err), kErrLastAdmin);
        auto ann = s->Get("u_ann");
        ASSERT_TRUE(ann);
        EXPECT_EQ(ann->Role, "admin");
        EXPECT_FALSE(ann->Disabled);
        // The bytes are compared, so even a save that wrote the same users in another layout would
        // be noticed.
        EXPECT_EQ(readText(path_), before) << "nothing written";
    }
}

TEST_F(StoreTest, DeleteKeepsTheOrderOfTheOthers) {
    // The names are out of alphabetical order on purpose, so that a file sorted by name would fail
    // the check.
    auto s = seeded({{"cid", "admin"}, {"ann", "member"}, {"bob", "member"}});
    // Delete returns an optional error, so false means that it worked.
    ASSERT_FALSE(s->Delete("u_ann"));
    EXPECT_FALSE(s->Get("u_ann"));
    base::Json doc = base::Json::parse(readText(path_));
    ASSERT_EQ(doc["users"].size(), 2u);
    EXPECT_EQ(doc["users"][0]["username"], "cid");
    EXPECT_EQ(doc["users"][1]["username"], "bob");
}

TEST_F(StoreTest, ListIsSortedByNameAndReturnsCopies) {
    auto s = seeded({{"cid", "admin"}, {"ann", "member"}, {"bob", "member"}});
    auto list = s->List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Username, "ann");
    EXPECT_EQ(list[1].Username, "bob");
    EXPECT_EQ(list[2].Username, "cid");
    // Changing the returned records must not reach the store; the fresh reads below still show the
    // seeded role and an empty name.
    list[0].Role = "admin";
    auto ann = s->Get("u_ann");
    ann->FullName = "changed";
    EXPECT_EQ(s->Get("u_ann")->Role, "member");
    EXPECT_EQ(s->Get("u_ann")->FullName, "");
}

// ---- signing in ------------------------------------------------------------------

TEST_F(StoreTest, AuthenticateTrimsFoldsAndRecordsTheSignIn) {
    auto s = open();
    auto alice = s->Create(newUser("alice", "admin"));
    ASSERT_TRUE(alice.ok()) << errorOf(alice.error);

    // The name is trimmed and lowered as at creation, so "Alice " finds alice; the password is
    // taken as it stands.
    auto signedIn = s->Authenticate("Alice ", kPassword);
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->ID, alice.value->ID);
    EXPECT_TRUE(signedIn->Hash.empty());
    EXPECT_FALSE(signedIn->LastLogin.isZero());
    // The sign-in time must agree in three places: the returned record, the store's memory and, on
    // the next line, the file.
    EXPECT_EQ(s->Get(alice.value->ID)->LastLogin, signedIn->LastLogin);
    EXPECT_EQ(open()->Get(alice.value->ID)->LastLogin, signedIn->LastLogin) << "saved";

    EXPECT_FALSE(s->Authenticate("alice", "wrong-password"));
    EXPECT_FALSE(s->Authenticate("nobody", kPassword));
    EXPECT_FALSE(s->Authenticate("", ""));
    // A NUL behind the right password must make it wrong; the explicit length 1 keeps that byte in
    // the string.
    EXPECT_FALSE(s->Authenticate("alice", kPassword + std::string("\0", 1)));
}

// Right and wrong passwords give the same empty result, so a caller cannot learn from the answer
// that the account exists but is switched off.
TEST_F(StoreTest, DisabledUserFailsLikeAWrongPassword) {
    auto s = open();
    ASSERT_TRUE(s->Create(newUser("alice", "admin")).ok());
    auto bob = s->Create(newUser("bob"));
    ASSERT_TRUE(bob.ok());
    ASSERT_TRUE(s->Update(bob.value->ID, Patch{.Disabled = true}).ok());
    // Taken after the disabling, so an equal text later shows that the failed sign-ins saved
    // nothing.
    const std::string before = readText(path_);

    EXPECT_FALSE(s->Authenticate("bob", kPassword));
    EXPECT_FALSE(s->Authenticate("bob", "wrong-password"));
    EXPECT_TRUE(s->Get(bob.value->ID)->LastLogin.isZero());
    EXPECT_EQ(readText(path_), before);

    // The hash outlives the disabled time, so enabling the account brings back the old password.
    ASSERT_TRUE(s->Update(bob.value->ID, Patch{.Disabled = false}).ok());
    EXPECT_TRUE(s->Authenticate("bob", kPassword));
}

// ---- shares ----------------------------------------------------------------------

TEST_F(StoreTest, ShareTonesFollowThePaletteByPosition) {
    auto s = open();
    // There are six tones, chosen by the number of shares already there: the seventh share has
    // index 6, and 6 mod 6 = 0 gives amber again.
    const char* want[] = {"amber", "rose", "sky", "sage", "lilac", "sand", "amber"};
    for (int i = 0; i < 7; ++i) {
        auto r = s->CreateShare({"Share" + std::to_string(i), "", "", {}});
        ASSERT_TRUE(r.ok()) << errorOf(r.error);
        EXPECT_EQ(r.value->Tone, want[i]) << i;
    }
    auto given = s->CreateShare({"Given", "", "teal", {}});
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given.value->Tone, "teal");
    // Seven shares and Given come before this one, so its index is 8, and 8 mod 6 = 2 is sky.
    auto next = s->CreateShare({"Next", "", "", {}});
    EXPECT_EQ(next.value->Tone, "sky") << "a given tone still takes its place";
    EXPECT_EQ(s->Shares().size(), 9u);
    EXPECT_EQ(s->Shares()[0].Name, "Share0") << "creation order";
}

TEST_F(StoreTest, ShareNamesAreCaseInsensitivelyUniqueButHasShareIsExact) {
    auto s = open();
    // A time long past, so that a store keeping the caller's value would be caught.
    base::Time old = base::Time::fromUnix(1000);
    auto media = s->CreateShare({"Media", "films", "", old});
    ASSERT_TRUE(media.ok());
    EXPECT_EQ(media.value->Description, "films");
    EXPECT_NE(media.value->CreatedAt, old) << "creation time is the store's own";

    // Names differing only in case count as taken, but lookup is exact: a caller has to use the
    // name as it was stored.
    auto dup = s->CreateShare({"media", "", "", {}});
    EXPECT_FALSE(dup.value);
    EXPECT_EQ(errorOf(dup.error), kErrExists);
    EXPECT_TRUE(s->HasShare("Media"));
    EXPECT_FALSE(s->HasShare("media"));
}

TEST_F(StoreTest, ShareNameRules) {
    auto s = open();
    // Outer blanks are removed before the rules apply, and the trimmed form is the one to look up.
    auto trimmed = s->CreateShare({"  Photos ", "", "", {}});
    ASSERT_TRUE(trimmed.ok());
    EXPECT_EQ(trimmed.value->Name, "Photos");
    EXPECT_TRUE(s->HasShare("Photos"));

    // Shows the limit of 48 from below, the permitted punctuation with an inner space, and a
    // single digit as a full name.
    for (std::string ok : {std::string(48, 'x'), std::string("My Files 2.0_a-b"), std::string("9")}) {
        auto r = s->CreateShare({ok, "", "", {}});
        EXPECT_TRUE(r.ok()) << ok << ": " << errorOf(r.error);
    }
    // A letter or digit has to come first, which rules out the dot names, and a slash is refused
    // anywhere; a share name therefore cannot act as a path of its own.
    for (std::string bad : {std::string(49, 'y'), std::string("-dash"), std::string("."), std::string(".."),
                            std::string(""), std::string("   "), std::string("a/b"), std::string(".hidden"),
                            std::string("caf\xC3\xA9")}) {
        auto r = s->CreateShare({bad, "", "", {}});
        EXPECT_FALSE(r.value) << bad;
        EXPECT_EQ(errorOf(r.error), kShareNameError) << bad;
    }
    // Photos and the three accepted names; the refused ones left nothing behind.
    EXPECT_EQ(s->Shares().size(), 4u);
}

}  // namespace
}  // namespace pelrin::users

namespace pelrin::users {
namespace {

// A disk whose flushes wait until the test lets them go.
struct GatedDisk : base::Disk {
    // Signals the test that a flush has begun, while release holds that flush back. release is a
    // shared future because several flushes may wait on it, one after another or at once.
    std::promise<void> entered;
    std::shared_future<void> release;
    std::once_flag once;
    int Sync(int fd) override {
        // A promise can be fulfilled once and throws the second time, so call_once covers a save
        // that flushes more than once.
        std::call_once(once, [&] { entered.set_value(); });
        release.wait();
        return base::Disk::Sync(fd);
    }
};

// Every request's session check reads the store: none may wait while a
// change (a sign-in's last-login time, a user edit) is on its way to a slow disk.
TEST_F(StoreTest, ReadersGoOnWhileASaveWaitsForTheDisk) {
    // Seeded before the disk is exchanged, so the preparation does not meet the gate.
    auto s = seeded({{"ann", "admin"}, {"bob", "member"}});
    ASSERT_TRUE(s);
    std::promise<void> go;
    GatedDisk disk;
    disk.release = go.get_future().share();
    base::setDisk(&disk);
    // The update needs its own thread, because it stays inside Sync until the gate opens.
    std::thread writer([&] { EXPECT_TRUE(s->Update("u_bob", Patch{.FullName = "Bob"}).ok()); });
    // Returns once the save has reached its flush, so the reads below really do run in the middle
    // of it.
    disk.entered.get_future().wait();

    auto reads = std::async(std::launch::async, [&] {
        auto bob = s->Get("u_bob");
        // The new name must already be visible: the change is made in memory first and readers see
        // it before the disk has it.
        return bob && bob->FullName == "Bob" && s->List().size() == 2 && s->Shares().empty() && !s->NeedsSetup();
    });
    // Generous: a read waiting for the gated disk would never finish.
    const bool done = reads.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The gate opens and the writer is joined before any ASSERT can return. Left closed, it would
    // block the destructor of reads, and destroying an unjoined thread ends the program.
    go.set_value();
    writer.join();
    // disk is a local variable, so it has to be unhooked before it goes out of scope.
    base::setDisk(nullptr);
    ASSERT_TRUE(done) << "a read waited for the disk";
    EXPECT_TRUE(reads.get());
    // Opened after the join, so the save is complete and the file must hold the new name.
    EXPECT_EQ(open()->Get("u_bob")->FullName, "Bob");
}

}  // namespace
}  // namespace pelrin::users
