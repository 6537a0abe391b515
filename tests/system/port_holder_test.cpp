// Which program holds the proxy's port: real listeners in a private network namespace.
#include "platform/port_holder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/file_descriptor.h"
#include "tests/support/namespaces.h"

namespace lumora {
namespace {

constexpr unsigned short kPort = 443;

// A listener on `address`:443 (IPv4 dotted or IPv6 text), or an invalid descriptor.
platform::FileDescriptor Listen(const std::string& address) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    if (address.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(kPort);
        ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        size = sizeof v4;
    } else {
        family = AF_INET6;
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(kPort);
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        size = sizeof v6;
    }
    platform::FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET6) {
        const int off = 0;  // dual stack: also takes IPv4
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(fd.Get(), 1) != 0) {
        return platform::FileDescriptor();
    }
    return fd;
}

// A child process that listens on `address`:443 until the object ends.
class ListeningChild {
  public:
    explicit ListeningChild(const std::string& address) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            const auto fd = Listen(address);  // only async-signal-safe calls after the fork
            const char answer = fd ? '1' : '0';
            (void)::write(ready[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = '0';
        listening = ::read(ready[0], &answer, 1) == 1 && answer == '1';
        ::close(ready[0]);
    }
    ~ListeningChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ListeningChild(const ListeningChild&) = delete;
    ListeningChild& operator=(const ListeningChild&) = delete;

    bool Listening() const { return listening; }
    pid_t Pid() const { return pid; }

  private:
    pid_t pid = -1;
    bool listening = false;
};

// Another loopback address on the same port (a local DNS stub on 127.0.0.53:443, say) neither
// blocks us nor is named; the holder of 127.0.0.1 or of a wildcard address is.
TEST(PortHolderTest, NamesTheProgramHoldingLoopbackNotOtherAddresses) {
    LUMORA_REQUIRE_NAMESPACES();
    auto stub = Listen("127.0.0.53");
    ASSERT_TRUE(stub);
    EXPECT_FALSE(platform::FindPortHolder(kPort)) << "127.0.0.1:443 is free";

    // A wildcard cannot be bound beside the stub: those cases come after it is closed.
    for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
        SCOPED_TRACE(address);
        if (std::string(address) != "127.0.0.1") stub.Reset();
        const ListeningChild child(address);
        ASSERT_TRUE(child.Listening());
        const auto holder = platform::FindPortHolder(kPort);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->processId, child.Pid());
        EXPECT_EQ(holder->program, "system_tests");
    }
}

}  // namespace
}  // namespace lumora
