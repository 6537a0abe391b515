#pragma once
// Private network and mount namespaces for the test process, so that servers on port 443 of
// 127.0.0.x and mounts over system files collide with nothing on the machine.

namespace lumora::test {

// Moves the (still single-threaded) process into new network and mount namespaces, brings the
// loopback interface up and keeps mounts from propagating back. Needs root; answers false
// (changing nothing) otherwise.
bool EnterPrivateNamespaces();

// True when EnterPrivateNamespaces succeeded in this process.
bool InPrivateNamespaces();

}  // namespace lumora::test

// Skips the current test when the process could not get its private namespaces.
#define LUMORA_REQUIRE_NAMESPACES()                                                \
    do {                                                                           \
        if (!::lumora::test::InPrivateNamespaces())                                \
            GTEST_SKIP() << "needs root for private network and mount namespaces"; \
    } while (0)
