#pragma once
// The API server: one per process, holding every store and manager.
//
// Handler() builds the route table behind the security-header middleware.
// Endpoint handlers run concurrently on the HTTP workers; mu guards only the
// session and failed-sign-in tables and is never held across a call into a
// store or the hardware.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/throttle.h"
#include "base/file_tree.h"
#include "apps/manager.h"
#include "backup/manager.h"
#include "base/json_read.h"
#include "base/time.h"
#include "files/fs.h"
#include "files/jobs.h"
#include "files/resumable.h"
#include "http/router.h"
#include "http/server.h"
#include "install/manager.h"
#include "tls/identity.h"
#include "hw/probe.h"
#include "users/history.h"
#include "users/store.h"

namespace pelrin::monitor { class Monitor; }

namespace pelrin::api {

// Failed sign-ins and second-step codes: 8 per client key in 10 minutes,
// at most 4096 keys remembered.
inline constexpr size_t kThrottleLimit = 8;
inline constexpr std::chrono::nanoseconds kThrottleWindow = std::chrono::minutes(10);
inline constexpr size_t kThrottleKeys = 4096;

struct Session {
    std::string UserID;
    base::Time Expires;
};

// A right password of a user with the second step on, waiting for the code.
struct PendingSignIn {
    std::string UserID;
    std::string ClientKey;  // only the client that gave the password may finish
    base::Time Expires;
};

// A second step being set up: the secret shown, not yet confirmed by a code.
struct Enrolment {
    std::string Secret;  // base32
    base::Time Expires;
};

class Server {
public:
    hw::Probe* Probe = nullptr;
    users::Store* Users = nullptr;
    users::History* History = nullptr;  // sign-in history; none is kept when null
    files::FS Files;
    apps::Manager* Apps = nullptr;
    backup::Manager* Backup = nullptr;
    install::Manager* Install = nullptr;
    monitor::Monitor* Monitor = nullptr;  // history, alerts and metrics; null answers 503
    std::string DataPath;
    // Where resumable uploads in progress are kept across restarts; empty: in memory only.
    std::string UploadsState;
    std::string Version;
    bool Sim = false;
    std::string Platform;
    const base::FileTree* UI = nullptr;
    // The TLS listener's certificate and "HTTPS only"; null when it is off.
    tls::Identity* Tls = nullptr;
    int TlsPort = 0;
    // The box's names for its own certificate (host name, LAN addresses).
    std::function<tls::Names()> TlsNames;
    base::Clock Now = base::systemClock();  // injectable for the throttle and session expiry
    // Where processes are listed in the platform modes (a seam for tests).
    std::string ProcDir = "/proc";
    // Starts the power script with an action word; replaced in tests.
    std::function<std::optional<base::Error>(const std::string& action)> PowerHook = defaultPowerHook;
    std::chrono::milliseconds PowerDelay{1000};
    // The password comparison of a sign-in, Users->Authenticate when empty
    // (a seam for tests that count comparisons).
    std::function<std::optional<users::User>(const std::string& username, const std::string& password)> CheckPassword;
    // Moves and copies running in the background, polled by the console.
    std::shared_ptr<files::Jobs> FileJobs = std::make_shared<files::Jobs>();

    static std::optional<base::Error> defaultPowerHook(const std::string& action);

    // Creates empty session tables and returns the whole request handler.
    http::Handler Handler();
    // The three security headers every reply carries.
    static const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();
    // Server settings for serving Handler(): the security headers also on
    // the replies the HTTP layer makes itself.
    static http::ServerOptions HttpOptions(http::ServerOptions base = {});

    // The signed-in user of a request, freshly read from the store.
    std::optional<users::User> current(const http::Request& req);
    std::string lanIP();
    // Whether a share of that name exists, without regard to letter case.
    bool shareExists(std::string_view name);

private:
    using Authed = std::function<void(http::ResponseWriter&, http::Request&, const users::User&)>;
    using AuthedMethod = void (Server::*)(http::ResponseWriter&, http::Request&, const users::User&);

    // An endpoint method as an Authed endpoint of this server.
    Authed authed(AuthedMethod fn);

    void routes(http::Router& r);
    http::Handler auth(Authed endpoint, bool adminOnly);
    Authed replacementOnly(Authed endpoint);

    void startSession(http::ResponseWriter& w, const http::Request& req, const users::User& u);
    void handleSession(http::ResponseWriter& w, http::Request& req);
    void handleSetup(http::ResponseWriter& w, http::Request& req);
    void handleLogin(http::ResponseWriter& w, http::Request& req);
    void handleLogout(http::ResponseWriter& w, http::Request& req);
    void handleUI(http::ResponseWriter& w, http::Request& req);

    // Two-step sign-in and sign-in history.
    void handleLoginCode(http::ResponseWriter& w, http::Request& req);
    void handleTotpStart(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTotpConfirm(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTotpOff(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleHistory(http::ResponseWriter& w, http::Request& req, const users::User& u);
    // A sign-in attempt (a password or a code) reserved in the throttle.
    struct Attempt {
        std::string key;  // the client key
        base::Time reserved;
    };
    // Reserves an attempt for the request's client and reads its body
    // through read. When refused (429) or unreadable (400, and no attempt
    // after all) the reply is written and nullopt returned.
    std::optional<Attempt> beginAttempt(http::ResponseWriter& w, http::Request& req,
                                        const std::function<void(base::JsonReader&)>& read);
    // Answers a right password of a user with the second step on.
    void askForCode(http::ResponseWriter& w, const std::string& clientKey, const users::User& u);
    void record(const std::string& userID, const http::Request& req, std::string result);
    // Ends every session and pending sign-in of the user except the session keepToken.
    void endSessions(const std::string& userID, const std::string& keepToken);

    // Shares and files.
    base::Result<files::SharePath> shareAccess(const users::User& u, std::string_view path, bool write);
    // The shares the user may see, with their totals (the share list and the dashboard).
    base::Json visibleShares(const users::User& u, bool withDescription);
    void handleShares(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleCreateShare(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleList(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleDownload(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleMkdir(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleRename(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleDelete(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleUpload(http::ResponseWriter& w, http::Request& req, const users::User& u);
    // The trash, moves and copies, and finding by name.
    void routesFileTools(http::Router& r);
    void handleTrash(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleRestore(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleEmptyTrash(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTransfer(http::ResponseWriter& w, http::Request& req, const users::User& u, bool move);
    void handleJob(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleStopJob(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleFind(http::ResponseWriter& w, http::Request& req, const users::User& u);
    // Folder and selection downloads as one zip.
    void handleZip(http::ResponseWriter& w, http::Request& req, const users::User& u);
    // Resumable uploads (tus).
    void routesTus(http::Router& r);
    void handleTusOptions(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTusCreate(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTusHead(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTusPatch(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTusDelete(http::ResponseWriter& w, http::Request& req, const users::User& u);

    // System status and power.
    void handleSystem(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handlePower(http::ResponseWriter& w, http::Request& req, const users::User& u);
    base::Json services();

    // The installer.
    void handleInstallerState(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleInstallerChecks(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleInstallerBackup(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleInstallerAck(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleInstallerPractice(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleInstallerInstall(http::ResponseWriter& w, http::Request& req, const users::User& u);

    // Apps and backups.
    void routesAppsBackup(http::Router& r);
    Authed appAction(std::function<base::Status(const std::string& id)> op);
    void handleApps(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleAppLogs(http::ResponseWriter& w, http::Request& req, const users::User& u);
    std::vector<std::string> usbDrives();
    void handleBackups(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleCreateBackup(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleRunBackup(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleEnableBackup(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleDeleteBackup(http::ResponseWriter& w, http::Request& req, const users::User& u);

    // History, alerts, webhooks and metrics.
    void routesMonitor(http::Router& r);
    // HTTPS.
    void routesTls(http::Router& r);
    // Plain HTTP with "HTTPS only" on: the same address on the TLS listener.
    bool redirectToTls(http::ResponseWriter& w, const http::Request& req);
    void handleTlsFingerprint(http::ResponseWriter& w, http::Request& req);
    void handleTlsCertificatePem(http::ResponseWriter& w, http::Request& req);
    void handleTlsSettings(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTlsUpload(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTlsSelfSigned(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleTlsHttpsOnly(http::ResponseWriter& w, http::Request& req, const users::User& u);

    // User administration.
    void handleUsers(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleCreateUser(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleUpdateUser(http::ResponseWriter& w, http::Request& req, const users::User& u);
    void handleDeleteUser(http::ResponseWriter& w, http::Request& req, const users::User& u);

    std::unique_ptr<files::Resumables> uploads_;  // made by Handler()
    std::mutex mu_;
    std::unordered_map<std::string, Session> sessions_;
    std::unordered_map<std::string, PendingSignIn> pending_;  // by token
    std::unordered_map<std::string, Enrolment> enrolments_;   // by user ID
    Throttle throttle_{kThrottleLimit, kThrottleWindow, kThrottleKeys};
};

// The client key of a remote address: the text before the last ":" unless
// that colon is the first character ("192.168.1.20:5000" -> "192.168.1.20").
std::string clientKey(std::string_view remoteAddr);

// The names of the running processes, from the "comm" files of a /proc-like folder.
std::set<std::string> processNames(const std::string& procDir);

// Returns the heap freed by a large reply to the system.
void giveBackMemory();

inline constexpr const char* kSessionCookie = "pelrin_session";
inline constexpr const char* kTooManyAttempts = "too many attempts, wait 10 minutes";
// Entries a share's totals may walk: bounds the work of every listing of shares.
inline constexpr int64_t kStatsLimit = 20000;

}  // namespace pelrin::api
