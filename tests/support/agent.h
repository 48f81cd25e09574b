#pragma once
// The API server on a loopback port, in this process, with a temporary
// state folder, a fake probe and a clock the test moves.

#include <memory>
#include <mutex>

#include "api/server.h"
#include "base/file_tree.h"
#include "http/server.h"
#include "hw/sim.h"
#include "install/manager.h"
#include "tls/identity.h"
#include "support/api_client.h"
#include "support/fake_probe.h"
#include "support/temp_dir.h"
#include "users/store.h"

namespace pelrin::test {

struct AgentOptions {
    bool sim = false;
    std::string platform;
    const base::FileTree* ui = nullptr;  // default: a small console tree
    bool installer = false;  // a simulated box with the demo release and an installer
    http::ServerOptions http;  // deadlines and budgets, shortened by tests
    bool https = false;        // also a TLS listener with the box's own certificate
};

class TestAgent {
public:
    explicit TestAgent(AgentOptions opts = {});
    ~TestAgent();

    int port() const { return http_->port(); }
    int httpsPort() const { return https_ ? https_->port() : 0; }
    ApiClient client() const { return ApiClient(port()); }
    // Creates the first admin through the API and returns a signed-in client.
    ApiClient signedInAdmin(const std::string& username = "owner", const std::string& password = "correct horse");

    void advance(std::chrono::nanoseconds d);

    TempDir dir;
    FakeProbe probe;
    std::unique_ptr<users::Store> store;
    std::unique_ptr<users::History> history;
    std::unique_ptr<apps::Manager> appsManager;
    std::unique_ptr<backup::Manager> backups;
    std::unique_ptr<hw::Sim> simProbe;
    std::unique_ptr<install::Manager> installer;
    api::Server server;

private:
    base::FileTree defaultUI_;
    std::mutex clockMu_;
    base::Time now_;
    std::unique_ptr<tls::Identity> identity_;
    std::unique_ptr<http::Server> http_;
    std::unique_ptr<http::Server> https_;
};

}  // namespace pelrin::test
