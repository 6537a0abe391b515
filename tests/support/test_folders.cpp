#include "tests/support/test_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "platform/paths.h"

namespace lumora::test {

TestFolders::TestFolders(bool withShippedData) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    appDir = root / "app";
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(appDir);
    ::setenv("LOCALAPPDATA", (root / "data").c_str(), 1);
    // Per-user files outside the data folder (the key of the data protection, browser
    // databases) land in the test's own home too, never in the real user's.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
        const char* value = std::getenv(name);
        savedEnvironment.emplace_back(name,
                                      value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    platform::OverrideExecutablePathForTesting(appDir / "VantroAccelerator");
    if (withShippedData) {
        for (const char* name : {"appsettings.json", "steam-rules.json", "cdn-ip-pools.json",
                                 "cacert.pem", "version.txt"}) {
            std::filesystem::copy_file(ShippedDataDir() / name, appDir / name);
        }
    }
}

TestFolders::~TestFolders() {
    platform::OverrideExecutablePathForTesting(std::nullopt);
    for (const auto& [name, value] : savedEnvironment) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // A failed test leaves its folder (the application's log, the hosts file, the tools' output)
    // for whoever looks into the failure; a passing one leaves nothing.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test != nullptr && test->result()->Failed()) {
        std::cerr << "the failed test's folder is kept: " << root.string() << "\n";
        return;
    }
    std::error_code ignored;
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
}

void TestFolders::WriteAppFile(std::string_view name, std::string_view content) const {
    std::ofstream output(appDir / name, std::ios::binary | std::ios::trunc);
    output.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path ShippedDataDir() {
    return std::filesystem::path(LUMORA_SOURCE_DIR) / "data";
}

}  // namespace lumora::test
