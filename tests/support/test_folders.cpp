#include "tests/support/test_folders.h"

#include <cstdlib>
#include <fstream>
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
