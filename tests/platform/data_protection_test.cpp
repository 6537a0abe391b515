// Per-user protection of the root key: round trip, binding to key, user and machine, damaged
// blobs and key files, and where the key lives.
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/errors.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"

namespace lumora {
namespace {

using test::ErrorOf;

using platform::DataProtectionScope;

constexpr const char* kProtectFailed = "无法使用当前用户的密钥文件保护根证书私钥";
constexpr const char* kUnprotectFailed = "无法解密根证书私钥";

mode_t ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class DataProtectionTest : public ::testing::Test {
  protected:
    test::TestFolders folders;
    DataProtectionScope scope{folders.Root() / "config" / "Lumora", "1000",
                              "3d1219c7c4c5404aaa1f6d2a48adfda4"};
    std::filesystem::path KeyFile() const { return scope.keyFolder / "data-protection.key"; }
};

TEST_F(DataProtectionTest, RoundTripCreatesAnOwnerOnlyKeyOutsideTheDataFolder) {
    const std::string secret =
        std::string("0\x82\x04\xa4") + " private key bytes" + std::string(1000, 'k');
    const std::string blob = platform::Protect(secret, scope);

    EXPECT_EQ(blob.find("private key bytes"), std::string::npos) << "plain text in the blob";
    ASSERT_TRUE(std::filesystem::is_regular_file(KeyFile()));
    EXPECT_EQ(std::filesystem::file_size(KeyFile()), 32u);
    EXPECT_EQ(ModeOf(KeyFile()), 0600u);
    EXPECT_EQ(ModeOf(scope.keyFolder), 0700u);
    EXPECT_EQ(platform::Unprotect(blob, scope), secret);

    // Each blob has its own nonce; the key stays the same.
    const std::string key = test::ReadBytes(KeyFile());
    const std::string second = platform::Protect(secret, scope);
    EXPECT_NE(second, blob);
    EXPECT_EQ(test::ReadBytes(KeyFile()), key);
    EXPECT_EQ(platform::Unprotect(second, scope), secret);
    EXPECT_EQ(platform::Unprotect(platform::Protect("", scope), scope), "");
}

TEST_F(DataProtectionTest, BlobOpensOnlyForItsKeyUserAndMachine) {
    const std::string blob = platform::Protect("root key", scope);

    DataProtectionScope otherKey = scope;
    otherKey.keyFolder = folders.Root() / "other-config";
    platform::Protect("makes a key of its own", otherKey);

    struct Case {
        const char* name;
        DataProtectionScope scope;
    };
    const Case cases[] = {
        {"another user", {scope.keyFolder, "1001", scope.machineId}},
        {"root instead of the user", {scope.keyFolder, "0", scope.machineId}},
        {"another machine", {scope.keyFolder, scope.userId, "0123456789abcdef0123456789abcdef"}},
        {"no machine id", {scope.keyFolder, scope.userId, ""}},
        {"another key", otherKey},
        {"no key at all", {folders.Root() / "missing", scope.userId, scope.machineId}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf([&] { platform::Unprotect(blob, c.scope); }), kUnprotectFailed);
    }
    EXPECT_FALSE(std::filesystem::exists(folders.Root() / "missing")) << "Unprotect made a key";
    EXPECT_EQ(platform::Unprotect(blob, scope), "root key");
}

TEST_F(DataProtectionTest, DamagedBlobsAreRefused) {
    const std::string blob = platform::Protect("0123456789", scope);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        std::string damaged = blob;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_EQ(ErrorOf([&] { platform::Unprotect(damaged, scope); }), kUnprotectFailed)
            << "bit flipped in byte " << i;
    }
    for (const std::string& damaged :
         {std::string(), blob.substr(0, 4), blob.substr(0, 31), blob.substr(0, blob.size() - 1),
          blob + "x", std::string(blob.size(), '\0')}) {
        EXPECT_EQ(ErrorOf([&] { platform::Unprotect(damaged, scope); }), kUnprotectFailed)
            << "blob of " << damaged.size() << " bytes";
    }
}

TEST_F(DataProtectionTest, DamagedKeyFileIsNeitherUsedNorReplaced) {
    const std::string blob = platform::Protect("root key", scope);
    test::WriteBytes(KeyFile(), std::string(31, 'k'));

    EXPECT_EQ(ErrorOf([&] { platform::Unprotect(blob, scope); }), kUnprotectFailed);
    EXPECT_EQ(ErrorOf([&] { platform::Protect("new", scope); }), kProtectFailed);
    EXPECT_EQ(test::ReadBytes(KeyFile()), std::string(31, 'k'));
}

TEST_F(DataProtectionTest, ScopeFollowsConfigFolderUserAndMachine) {
    const auto home = folders.Root() / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    auto scope = platform::CurrentDataProtectionScope();
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->keyFolder, home / ".config" / "Lumora");
    EXPECT_EQ(scope->userId, std::to_string(::geteuid()));
    std::string machineId = test::ReadBytes("/etc/machine-id");
    while (!machineId.empty() && machineId.back() == '\n') machineId.pop_back();
    EXPECT_EQ(scope->machineId, machineId);

    ::setenv("XDG_CONFIG_HOME", (folders.Root() / "xdg").c_str(), 1);
    EXPECT_EQ(platform::CurrentDataProtectionScope()->keyFolder, folders.Root() / "xdg" / "Lumora");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
    EXPECT_EQ(platform::CurrentDataProtectionScope()->keyFolder, home / ".config" / "Lumora");

    // The one-argument forms use the current scope.
    EXPECT_EQ(platform::Unprotect(platform::Protect("x")), "x");
    EXPECT_TRUE(std::filesystem::exists(home / ".config" / "Lumora" / "data-protection.key"));

    platform::OverrideDataProtectionScopeForTesting(this->scope);
    EXPECT_EQ(platform::CurrentDataProtectionScope()->keyFolder, this->scope.keyFolder);
    platform::OverrideDataProtectionScopeForTesting(std::nullopt);

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_FALSE(platform::CurrentDataProtectionScope());
    EXPECT_EQ(ErrorOf([] { platform::Protect("x"); }), kProtectFailed);
    EXPECT_EQ(ErrorOf([] { platform::Unprotect("x"); }), kUnprotectFailed);
}

}  // namespace
}  // namespace lumora
