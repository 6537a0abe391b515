// The real helper as root, driven over its socket pair by an application side that runs as an
// unprivileged user: the listener it hands over, the hosts block, refused requests, and the
// restore when the application's end closes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "files/app_files.h"
#include "hosts/hosts_manager.h"
#include "platform/loopback_listener.h"
#include "privileged/helper_operations.h"
#include "privileged/privileged_protocol.h"
#include "tests/helper/helper_test_env.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_helpers.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kBegin = "# --- BEGIN LUMORA MANAGED BLOCK ---";
constexpr const char* kUserHosts = "127.0.0.1\tlocalhost\r\n# user line\r\n::1 localhost\r\n\r\n";
const std::vector<std::string> kHosts = {"store.steampowered.com", "steamcommunity.com",
                                         "api.steampowered.com"};

// Rewrites the file itself (no replacement by rename), so that the bind mount over /etc/hosts
// keeps showing it.
void WriteInPlace(const std::filesystem::path& path, std::string_view content) {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output.write(content.data(), static_cast<std::streamsize>(content.size()));
}

class HelperProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        hostsFile = folders.Root() / "etc-hosts";
        WriteTextFile(hostsFile, kUserHosts);
        test::BindMount(hostsFile, "/etc/hosts");
        mounted = true;
        test::GiveFoldersToDesktopUser(folders.Root(), {"data", "home"});
        logger.emplace();
        logger->SetHandler([this](std::string message) { log += message + "\n"; });
    }

    void TearDown() override {
        if (mounted) ::umount2("/etc/hosts", MNT_DETACH);
    }

    std::string Hosts() const { return ReadTextFile(hostsFile); }

    // The application side: HelperOperations over a helper started here as root.
    std::unique_ptr<HelperOperations> Operations() {
        auto process = test::StartHelperAsRoot();
        EXPECT_TRUE(process.has_value());
        auto shared = std::make_shared<std::optional<platform::HelperProcess>>(std::move(process));
        return std::make_unique<HelperOperations>(
            *logger, "/etc/hosts", test::BuiltHelper(),
            [shared](const std::filesystem::path&) { return std::move(*shared); }, nullptr);
    }

    test::TestFolders folders;
    std::filesystem::path hostsFile;
    std::optional<Logger> logger;
    std::string log;
    bool mounted = false;
};

TEST_F(HelperProcessTest, HandsOverAListenerOnPort443ThatAcceptsTls) {
    auto operations = Operations();
    test::TestCertificateAuthority ca;
    platform::FileDescriptor listener;
    {
        test::AsDesktopUser desktop;
        // Without the helper this user cannot listen on the port at all.
        EXPECT_THROW(platform::ListenOnLoopback(443), std::system_error);
        operations->AcquireRights();
        EXPECT_TRUE(operations->HasRights());
        operations->Request(helper::ListenRequest(), &listener);
    }
    ASSERT_TRUE(listener);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_EQ(ntohs(address.sin_port), 443);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);

    asio::io_context io;
    tcp::acceptor acceptor(io);
    acceptor.assign(tcp::v4(), listener.Release());
    std::string received;
    std::thread server([&] {
        auto context = ca.ServerContext({"store.steampowered.com"});
        asio::ssl::stream<tcp::socket> stream(acceptor.accept(), *context);
        stream.handshake(asio::ssl::stream_base::server);
        char buffer[5];
        asio::read(stream, asio::buffer(buffer));
        received.assign(buffer, sizeof buffer);
        asio::write(stream, asio::buffer("world", 5));
    });
    auto clientContext = ca.ClientContext();
    asio::ssl::stream<tcp::socket> client(io, *clientContext);
    SSL_set_tlsext_host_name(client.native_handle(), "store.steampowered.com");
    client.set_verify_mode(asio::ssl::verify_peer);
    client.set_verify_callback(asio::ssl::host_name_verification("store.steampowered.com"));
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 443));
    client.handshake(asio::ssl::stream_base::client);
    asio::write(client, asio::buffer("hello", 5));
    char answer[5];
    asio::read(client, asio::buffer(answer));
    server.join();
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(std::string(answer, 5), "world");
}

TEST_F(HelperProcessTest, AppliesAndRestoresTheSameBytesAsTheInProcessManager) {
    const std::string starts[] = {
        kUserHosts,
        "",
        "\t127.0.0.1 localhost  \n\n\n",
        std::string("10.0.0.1 a\n\n") + kBegin +
            "\n127.0.0.1 old.example\n# --- END LUMORA "
            "MANAGED BLOCK ---\n",
    };
    auto operations = Operations();
    {
        test::AsDesktopUser desktop;
        operations->AcquireRights();
    }
    const auto reference = folders.Root() / "reference-hosts";
    HostsManager inProcess(*logger, reference);
    for (const auto& start : starts) {
        SCOPED_TRACE(start);
        WriteInPlace(hostsFile, start);
        WriteInPlace(reference, start);
        log.clear();
        {
            test::AsDesktopUser desktop;
            operations->ApplyHosts(kHosts);
            EXPECT_TRUE(operations->HasManagedConfiguration());
        }
        // The helper's log line reaches the application's logger.
        EXPECT_NE(log.find("已添加 Vantro 加速器 hosts 配置"), std::string::npos) << log;
        inProcess.Apply(kHosts);
        EXPECT_EQ(Hosts(), ReadTextFile(reference));
        {
            test::AsDesktopUser desktop;
            operations->RestoreHosts();
            EXPECT_FALSE(operations->HasManagedConfiguration());
        }
        inProcess.Restore();
        EXPECT_EQ(Hosts(), ReadTextFile(reference));
    }
}

TEST_F(HelperProcessTest, RefusesBadRequestsAndChangesNothing) {
    auto process = test::StartHelperAsRoot();
    ASSERT_TRUE(process);
    platform::LineChannel channel(std::move(process->channel));
    const std::string before = Hosts();
    test::TestCertificateAuthority named("Vantro");
    const std::string leaf = named.Issue({"Vantro"}).CertificatePem;
    const std::string requests[] = {
        R"({"verb":"apply-hosts","hosts":["store steampowered.com"]})",
        R"({"verb":"apply-hosts","hosts":["a.example\r\n127.0.0.1 b.example"]})",
        R"({"verb":"apply-hosts","hosts":["../../etc/passwd"]})",
        R"({"verb":"apply-hosts","hosts":["store.steampowered.com","example.com"]})",
        R"({"verb":"apply-hosts","hosts":["steampowered.com.evil.net"]})",
        nlohmann::json{{"verb", "trust-anchor"}, {"certificate", leaf}}.dump(),
        // A CA with the application's name whose constraints do not confine it to Steam's.
        nlohmann::json{{"verb", "trust-anchor"}, {"certificate", named.RootPem()}}.dump(),
        R"({"verb":"exec","command":"/bin/sh"})",
        R"({"verb":"listen","port":22})",
        std::string(helper::kMaxLineLength + 10, 'x'),
        "{",
    };
    {
        test::AsDesktopUser desktop;
        auto ready = channel.Receive(helper::kMaxLineLength);
        ASSERT_TRUE(ready);
        EXPECT_TRUE(helper::IsReadyLine(ready->text));
        for (const auto& request : requests) {
            SCOPED_TRACE(request.substr(0, 80));
            channel.Send(request);
            auto reply = channel.Receive(helper::kMaxLineLength);
            ASSERT_TRUE(reply);
            const auto answer = helper::ParseAnswer(reply->text);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.error.rfind("request refused: ", 0), 0u) << answer.error;
            EXPECT_FALSE(reply->descriptor);
        }
        // The channel is still in step after the refusals.
        channel.Send(helper::RestoreHostsRequest());
        auto reply = channel.Receive(helper::kMaxLineLength);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(helper::ParseAnswer(reply->text).ok);
    }
    EXPECT_EQ(Hosts(), before);
    const auto state = folders.Root() / "data" / "Lumora" / "hosts.backup";
    EXPECT_FALSE(std::filesystem::exists(state));
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/usr/local/share/ca-certificates", error)) {
        EXPECT_NE(entry.path().filename().string().rfind("vantro-local-root-", 0), 0u)
            << entry.path();
    }
}

TEST_F(HelperProcessTest, ClosingTheApplicationEndRestoresTheHostsFileAtOnce) {
    auto process = test::StartHelperAsRoot();
    ASSERT_TRUE(process);
    const pid_t pid = process->pid;
    std::string applied;
    {
        platform::LineChannel channel(std::move(process->channel));
        test::AsDesktopUser desktop;
        ASSERT_TRUE(channel.Receive(helper::kMaxLineLength));
        channel.Send(helper::ApplyHostsRequest(kHosts));
        auto reply = channel.Receive(helper::kMaxLineLength);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(helper::ParseAnswer(reply->text).ok) << reply->text;
        applied = Hosts();
        ASSERT_NE(applied.find(kBegin), std::string::npos);
    }  // the application's end closes, as when the application is killed
    // The test's hosts file is a bind mount, which is rewritten in place: a read may see it
    // half written, so the wait is for the finished content. The helper waits for nothing but
    // the closed channel; the deadline is only there to end the test if it never restores.
    const std::string restored = HostsManager::RemoveManagedBlock(applied);
    const auto closed = std::chrono::steady_clock::now();
    while (Hosts() != restored && std::chrono::steady_clock::now() - closed < 15s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Hosts(), restored);
    EXPECT_EQ(platform::WaitForExit(pid, 30s), 0);
}

TEST_F(HelperProcessTest, ADismissedOrMissingPromptIsTheUserCancelling) {
    const struct {
        const char* name;
        HelperStarter starter;
    } cases[] = {
        {"prompt dismissed",
         [](const std::filesystem::path& helper) {
             platform::OverrideElevationProgramForTesting("/usr/bin/false");
             auto process = platform::StartElevatedHelper(helper);
             platform::OverrideElevationProgramForTesting(std::nullopt);
             return process;
         }},
        {"no prompt program",
         [](const std::filesystem::path&) { return std::optional<platform::HelperProcess>(); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        HelperOperations operations(*logger, "/etc/hosts", test::BuiltHelper(), entry.starter,
                                    nullptr);
        EXPECT_EQ(test::ErrorOf([&] { operations.AcquireRights(); }), "用户取消管理员授权");
        EXPECT_FALSE(operations.HasRights());
        EXPECT_EQ(test::ErrorOf([&] { operations.ApplyHosts(kHosts); }),
                  "需要管理员权限才能修改 hosts");
        EXPECT_EQ(Hosts(), kUserHosts);
    }
}

}  // namespace
}  // namespace lumora
