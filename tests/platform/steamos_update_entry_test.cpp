// SteamOS keeps only the files of /etc that the entries of its atomic-update folder list. The
// system anchor store (Debian layout, with a fast stand-in for update-ca-certificates, all mounted
// over the real paths in the test's mount namespace) lists the hosts file and our anchor files in
// an entry of its own while an anchor of ours exists, and takes the entry away with the last one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>

#include "platform/process.h"
#include "platform/system_anchors.h"
#include "platform/trust_store.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/helper/helper_test_env.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

const fs::path kAnchors = "/usr/local/share/ca-certificates";
constexpr const char* kEntryName = "vantro-accelerator.conf";

// Rebuilds the bundle from the anchor folder at once, as the real tool would (without its hooks).
constexpr const char* kUpdateTool =
    "#!/bin/sh\n"
    "for f in /usr/local/share/ca-certificates/*.crt; do [ -f \"$f\" ] && cat \"$f\"; done"
    " > /etc/ssl/certs/ca-certificates.crt\n"
    "exit 0\n";

class SteamOsUpdateEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LUMORA_REQUIRE_NAMESPACES();
        const auto tool = platform::FindProgram("update-ca-certificates");
        if (!tool) GTEST_SKIP() << "update-ca-certificates is not installed";
        const fs::path scratch = folders.Root() / "system";
        fs::create_directories(scratch / "anchors");
        fs::create_directories(scratch / "certs");
        test::WriteBytes(scratch / "update-tool", kUpdateTool);
        ::chmod((scratch / "update-tool").c_str(), 0755);
        test::BindMount(scratch / "anchors", kAnchors);
        test::BindMount(scratch / "certs", "/etc/ssl/certs");
        test::BindMount(scratch / "update-tool", *tool);
        updateFolder = folders.Root() / "atomic-update.conf.d";
        platform::OverrideAtomicUpdateFolderForTesting(updateFolder);
    }
    void TearDown() override { platform::OverrideAtomicUpdateFolderForTesting(std::nullopt); }

    static std::string AnchorOf(const std::string& der) {
        const auto thumbprint = platform::ComputeThumbprint(der);
        std::string hex;
        for (int i = 0; i < 8; ++i) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex.push_back(kDigits[(*thumbprint)[i] >> 4]);
            hex.push_back(kDigits[(*thumbprint)[i] & 0x0F]);
        }
        return (kAnchors / ("vantro-local-root-" + hex + ".crt")).string();
    }

    fs::path Entry() const { return updateFolder / kEntryName; }

    test::TestFolders folders;
    fs::path updateFolder;
};

// What the machine holds at the atomic-update path decides whether an entry is written: only a
// folder (SteamOS) gets one; entries of others in it are left alone.
TEST_F(SteamOsUpdateEntryTest, OnlyAnAtomicUpdateFolderGetsAnEntryWhileOurAnchorExists) {
    const X509Handle root = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const std::string der = test::Der(root.get());
    const std::string expected = "/etc/hosts\n" + AnchorOf(der) + "\n";
    const std::string othersEntry = "/etc/NetworkManager/system-connections\n";

    enum class Layout { Missing, EmptyFolder, FolderWithOthers, PlainFile };
    struct Case {
        const char* label;
        Layout layout;
        bool entryExpected;
    };
    const Case cases[] = {
        {"not SteamOS: no folder", Layout::Missing, false},
        {"SteamOS: empty folder", Layout::EmptyFolder, true},
        {"SteamOS: entries of other packages", Layout::FolderWithOthers, true},
        {"a file in the folder's place", Layout::PlainFile, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        fs::remove_all(updateFolder);
        if (row.layout == Layout::EmptyFolder || row.layout == Layout::FolderWithOthers) {
            fs::create_directories(updateFolder);
        }
        if (row.layout == Layout::FolderWithOthers) {
            test::WriteBytes(updateFolder / "networkmanager.conf", othersEntry);
        }
        if (row.layout == Layout::PlainFile) test::WriteBytes(updateFolder, "not a folder\n");

        const auto store = platform::SystemAnchorStore();
        ASSERT_NO_THROW(store->Add(der));
        ASSERT_TRUE(fs::exists(AnchorOf(der)));
        if (row.entryExpected) {
            EXPECT_EQ(test::ReadBytes(Entry()), expected);
            struct stat status {};
            ASSERT_EQ(::stat(Entry().c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0644u);
        } else {
            EXPECT_FALSE(fs::exists(Entry()));
        }

        store->Remove(der);
        EXPECT_FALSE(fs::exists(AnchorOf(der)));
        EXPECT_FALSE(fs::exists(Entry()));
        switch (row.layout) {
            case Layout::Missing:
                EXPECT_FALSE(fs::exists(updateFolder));
                break;
            case Layout::EmptyFolder:
                EXPECT_TRUE(fs::is_empty(updateFolder));
                break;
            case Layout::FolderWithOthers:
                EXPECT_EQ(test::ReadBytes(updateFolder / "networkmanager.conf"), othersEntry);
                EXPECT_EQ(std::distance(fs::directory_iterator(updateFolder),
                                        fs::directory_iterator()),
                          1);
                break;
            case Layout::PlainFile:
                EXPECT_EQ(test::ReadBytes(updateFolder), "not a folder\n");
                break;
        }
    }
}

// The entry follows the anchors: two roots are both listed (in file-name order), removing one
// leaves the other listed, deleting the last by its subject takes the entry away; an entry left
// from before that lists anchors no longer there is brought up to date by the next change.
TEST_F(SteamOsUpdateEntryTest, TheEntryListsExactlyTheAnchorsOfOursThatExist) {
    fs::create_directories(updateFolder);
    const X509Handle first = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const X509Handle second = test::SelfSigned({{"CN", "Vantro"}});
    const std::string firstDer = test::Der(first.get());
    const std::string secondDer = test::Der(second.get());
    // A file of the user's in the anchor folder is not ours and never listed.
    const X509Handle users = test::SelfSigned({{"CN", "Corp Root"}});
    test::WriteBytes(kAnchors / "corp-root.crt", test::Pem(users.get()));
    // An entry from an earlier run naming an anchor that is gone.
    test::WriteBytes(Entry(), "/etc/hosts\n" + (kAnchors / "vantro-local-root-0000000000000000.crt")
                                                   .string() + "\n");

    const auto store = platform::SystemAnchorStore();
    store->Add(firstDer);
    store->Add(secondDer);
    std::string both[] = {AnchorOf(firstDer), AnchorOf(secondDer)};
    std::sort(std::begin(both), std::end(both));
    EXPECT_EQ(test::ReadBytes(Entry()), "/etc/hosts\n" + both[0] + "\n" + both[1] + "\n");

    store->Remove(firstDer);
    EXPECT_EQ(test::ReadBytes(Entry()), "/etc/hosts\n" + AnchorOf(secondDer) + "\n");

    store->DeleteBySubject("CN=Vantro");
    EXPECT_FALSE(fs::exists(AnchorOf(secondDer)));
    EXPECT_FALSE(fs::exists(Entry()));
    EXPECT_TRUE(fs::exists(kAnchors / "corp-root.crt"));
}

}  // namespace
}  // namespace lumora
