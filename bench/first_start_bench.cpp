// Where the first start's time goes: a start with no endpoint cache and no root yet, against
// loopback edges that answer probes after 1 to 3 s, with a trust store whose refresh takes 10 s
// (the Debian refresh with the machine's hooks takes about that long). Prints the start's
// total, the certificate and main-route durations it logs, and the accelerator's own time
// (the total less the 10 s spent waiting for the refresh).
//
// Needs root (private network namespace for port 443 and the 127.0.0.x edges).

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_controller.h"
#include "files/app_files.h"
#include "files/logger.h"
#include "platform/data_protection.h"
#include "platform/trust_store.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace {

constexpr auto kRefresh = std::chrono::seconds(10);

// A directory store whose additions take as long as a slow system refresh.
class SlowRefreshStore final : public lumora::platform::TrustStore {
  public:
    explicit SlowRefreshStore(std::filesystem::path folder) : inner(std::move(folder)) {}
    bool Contains(const lumora::platform::Thumbprint& thumbprint) override {
        return inner.Contains(thumbprint);
    }
    void Add(std::string_view der) override {
        std::this_thread::sleep_for(kRefresh);
        inner.Add(der);
    }
    void Remove(std::string_view der) noexcept override { inner.Remove(der); }
    void DeleteBySubject(std::string_view subject) noexcept override {
        inner.DeleteBySubject(subject);
    }

  private:
    lumora::platform::DirectoryTrustStore inner;
};

int RunBenchmark() {
    lumora::test::TestFolders folders(true);
    lumora::test::TestCertificateAuthority ca;
    ca.WriteBundle(folders.AppDir());
    lumora::platform::OverrideDataProtectionScopeForTesting(
        lumora::platform::DataProtectionScope{folders.Root() / "config", "0", "bench-machine"});

    const std::vector<std::string> names = {"store.steampowered.com", "steamcommunity.com",
                                            "steamstore-a.akamaihd.net",
                                            "steamcommunity-a.akamaihd.net"};
    std::vector<std::unique_ptr<lumora::test::TlsTestServer>> edges;
    std::string pool;
    for (int i = 0; i < 3; ++i) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        edges.push_back(std::make_unique<lumora::test::TlsTestServer>(ca, names, address));
        edges.back()->SetDefault(
            lumora::test::Behaviour{.Body = "ok", .Delay = std::chrono::seconds(1 + i)});
        pool += (pool.empty() ? "\"" : ", \"") + address + "\"";
    }
    folders.WriteAppFile("cdn-ip-pools.json",
                         "{\"Akamai\": [" + pool + "], \"Fastly\": [" + pool + "]}");
    folders.WriteAppFile("appsettings.json", R"({"Network": {"DnsProviders": []}})");
    const auto hostsPath = folders.Root() / "hosts";
    lumora::WriteTextFile(hostsPath, "127.0.0.1 localhost\n");

    lumora::Logger logger;
    std::mutex linesMutex;
    std::vector<std::string> lines;
    logger.SetHandler([&](std::string line) {
        const std::lock_guard lock(linesMutex);
        lines.push_back(std::move(line));
    });
    lumora::ControllerEnvironment environment;
    environment.hostsPath = hostsPath;
    environment.trustStore = std::make_shared<SlowRefreshStore>(folders.Root() / "trust");
    environment.isAdministrator = [] { return true; };
    lumora::AppController controller(logger, environment);

    const auto started = std::chrono::steady_clock::now();
    controller.Start();
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    controller.Stop();
    logger.SetHandler({});

    std::printf("first start, trust-store refresh %lld s, probes answered after 1-3 s:\n",
                static_cast<long long>(kRefresh.count()));
    for (const auto& line : lines) {
        if (line.find("耗时") != std::string::npos) std::printf("  %s\n", line.c_str());
    }
    std::printf("  total %.2f s, accelerator's own time (total less the refresh) %.2f s\n", total,
                total - std::chrono::duration<double>(kRefresh).count());
    lumora::platform::OverrideDataProtectionScopeForTesting(std::nullopt);
    return 0;
}

}  // namespace

int main() {
    // Namespaces first: unshare needs a process that has no other thread yet.
    if (!lumora::test::EnterPrivateNamespaces()) {
        std::fprintf(stderr, "first_start_bench needs root for a private network namespace\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    int result = 1;
    try {
        result = RunBenchmark();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "first_start_bench failed: %s\n", error.what());
    }
    curl_global_cleanup();
    return result;
}
