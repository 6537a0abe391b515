// Entry of every test program: libcurl's global state once per process, and private
// namespaces (as root) before any thread exists.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/namespaces.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    if (!listing) lumora::test::EnterPrivateNamespaces();
    curl_global_init(CURL_GLOBAL_ALL);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    return result;
}
