// Which program holds the proxy's port: real listeners in a private network namespace.
#include "platform/port_holder.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file_descriptor.h"
#include "tests/support/listening_process.h"
#include "tests/support/namespaces.h"

namespace lumora {
namespace {

constexpr unsigned short kPort = 443;

// Another loopback address on the same port (a local DNS stub on 127.0.0.53:443, say) neither
// blocks us nor is named; the holder of 127.0.0.1 or of a wildcard address is.
TEST(PortHolderTest, NamesTheProgramHoldingLoopbackNotOtherAddresses) {
    LUMORA_REQUIRE_NAMESPACES();
    platform::FileDescriptor stub(test::ListenOn("127.0.0.53", kPort));
    ASSERT_TRUE(stub);
    EXPECT_FALSE(platform::FindPortHolder(kPort)) << "127.0.0.1:443 is free";

    // A wildcard cannot be bound beside the stub: those cases come after it is closed.
    for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
        SCOPED_TRACE(address);
        if (std::string(address) != "127.0.0.1") stub.Reset();
        const test::ListeningProcess child(address, kPort);
        ASSERT_TRUE(child.Listening());
        const auto holder = platform::FindPortHolder(kPort);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->processId, child.Pid());
        EXPECT_EQ(holder->program, "platform_tests");
    }
}

}  // namespace
}  // namespace lumora
