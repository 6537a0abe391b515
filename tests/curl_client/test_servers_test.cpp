// The loopback test servers that the client tests (and other suites) rely on: prompt shutdown
// with busy connections, ports other than 443 and slow answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/errors.h"
#include "curl_client/native_http_client.h"
#include "tests/support/doh_test_server.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_folders.h"
#include "tests/support/tls_test_server.h"

namespace lumora {
namespace {

using test::Behaviour;
using test::TestCertificateAuthority;
using test::TlsTestServer;

class TestServersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        ca.WriteBundle(folders.AppDir());
        config.ApplicationDirectory = folders.AppDir();
    }

    test::TestFolders folders;
    TestCertificateAuthority ca;
    AppConfig config;
};

TEST_F(TestServersTest, StopEndsPendingHandshakesAndDelayedAnswers) {
    TlsTestServer server(ca, {"store.example.com"}, "127.0.0.2");
    server.SetDefault({.Status = 200, .Delay = std::chrono::minutes(10)});

    // A client that connects but never starts TLS.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // A client whose answer is held back; Stop must cut it off rather than wait for it.
    std::string error;
    std::thread waiting([&] {
        DomainRule rule;
        rule.Host = "store.example.com";
        HttpRequestData request;
        request.Method = "GET";
        request.Target = "/held";
        try {
            NativeHttpClient::Execute(config, rule, "127.0.0.2", request, false, std::nullopt,
                                      false);
        } catch (const AppError& failure) {
            error = failure.what();
        }
    });
    ASSERT_TRUE(server.WaitForRequests(1));
    server.Stop();
    waiting.join();
    ::close(silent);

    EXPECT_FALSE(error.empty());
    EXPECT_EQ(server.ConnectionCount(), 2u);
    server.Stop();  // idempotent
}

TEST_F(TestServersTest, ServesOnAnyPortAndTricklesBodies) {
    test::DohTestServer doh(ca, "127.0.0.53", 0);
    ASSERT_NE(doh.Server().Port(), 443);
    std::string expected = "https://127.0.0.53:";
    expected += std::to_string(doh.Server().Port());
    expected += "/dns-query";
    EXPECT_EQ(doh.Url("/dns-query"), expected);
    doh.Server().SetHandler([](const test::RecordedRequest&) {
        return Behaviour{
            .Body = "abcdefghij", .TrickleBytes = 3, .TricklePause = std::chrono::milliseconds(5)};
    });
    std::string trickled;
    std::thread([&] { trickled = NativeHttpClient::GetText(config, doh.Url(), 4); }).join();
    EXPECT_EQ(trickled, "abcdefghij");

    doh.Server().SetHandler({});  // back to the default answer
    std::string plain;
    std::thread([&] { plain = NativeHttpClient::GetText(config, doh.Url(), 4); }).join();
    EXPECT_EQ(plain, "");
    EXPECT_EQ(doh.Server().RequestCount(), 2u);
}

}  // namespace
}  // namespace lumora
