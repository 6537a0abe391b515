// The folder-backed trust store: look-up by thumbprint, adding, and deletion by subject text
// across DER files, PEM files and PEM files holding several certificates.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/trust_store.h"
#include "tests/support/test_folders.h"
#include "tests/system/certificate_test_helpers.h"

namespace lumora {
namespace {

platform::Thumbprint ThumbprintOf(X509* certificate) {
    return *platform::ComputeThumbprint(test::Der(certificate));
}

std::size_t FileCount(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

class DirectoryTrustStoreTest : public ::testing::Test {
  protected:
    test::TestFolders folders;
    std::filesystem::path folder = folders.Root() / "store";
    platform::DirectoryTrustStore store{folder};
};

TEST_F(DirectoryTrustStoreTest, ThumbprintMatchesSha1OfDer) {
    const auto certificate = test::SelfSigned({{"CN", "Vantro"}});
    unsigned char expected[20];
    const std::string der = test::Der(certificate.get());
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), expected);
    EXPECT_EQ(0, std::memcmp(platform::ComputeThumbprint(der)->data(), expected, 20));
}

TEST_F(DirectoryTrustStoreTest, AddStoresOneFileNamedByThumbprint) {
    const auto root = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const auto other = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});

    EXPECT_FALSE(store.Contains(ThumbprintOf(root.get())));
    EXPECT_FALSE(std::filesystem::exists(folder)) << "looking up must not create the folder";

    store.Add(test::Der(root.get()));
    store.Add(test::Der(root.get()));
    EXPECT_TRUE(store.Contains(ThumbprintOf(root.get())));
    EXPECT_FALSE(store.Contains(ThumbprintOf(other.get()))) << "same subject, other key";
    ASSERT_EQ(FileCount(folder), 1u);

    std::string name;
    for (unsigned char byte : ThumbprintOf(root.get())) {
        static constexpr char kDigits[] = "0123456789abcdef";
        name += kDigits[byte >> 4];
        name += kDigits[byte & 15];
    }
    EXPECT_EQ(test::ReadBytes(folder / (name + ".der")), test::Der(root.get()));
}

TEST_F(DirectoryTrustStoreTest, AddRaisesWhenItCannotInstall) {
    EXPECT_ANY_THROW(store.Add("not a certificate"));
    test::WriteBytes(folders.Root() / "file", "x");
    platform::DirectoryTrustStore blocked(folders.Root() / "file" / "store");
    EXPECT_ANY_THROW(blocked.Add(test::Der(test::SelfSigned({{"CN", "Vantro"}}).get())));
}

TEST_F(DirectoryTrustStoreTest, DeleteBySubjectRemovesEveryMatchAndKeepsTheRest) {
    const auto vantro = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const auto organisation = test::SelfSigned({{"CN", "Acme Root"}, {"O", "VANTRO Labs"}});
    const auto oldPem = test::SelfSigned({{"CN", "Lumora Local Root"}});
    const auto oldInBundle = test::SelfSigned({{"CN", "lumora local root"}});
    const auto otherInBundle = test::SelfSigned({{"CN", "Bundled Other CA"}});
    const auto unrelated = test::SelfSigned({{"CN", "Unrelated CA"}, {"O", "Example"}});
    store.Add(test::Der(vantro.get()));
    store.Add(test::Der(organisation.get()));
    store.Add(test::Der(unrelated.get()));
    test::WriteBytes(folder / "old-root.pem", test::Pem(oldPem.get()));
    test::WriteBytes(folder / "bundle.pem",
                     test::Pem(oldInBundle.get()) + test::Pem(otherInBundle.get()));
    test::WriteBytes(folder / "notes.txt", "not a certificate");
    ASSERT_TRUE(store.Contains(ThumbprintOf(oldPem.get()))) << "PEM files count as trusted";

    store.DeleteBySubject("vantro");
    EXPECT_FALSE(store.Contains(ThumbprintOf(vantro.get())));
    EXPECT_FALSE(store.Contains(ThumbprintOf(organisation.get()))) << "the match is on any entry";
    EXPECT_TRUE(store.Contains(ThumbprintOf(oldPem.get())));

    store.DeleteBySubject("Lumora Local Root");
    EXPECT_FALSE(store.Contains(ThumbprintOf(oldPem.get())));
    EXPECT_FALSE(store.Contains(ThumbprintOf(oldInBundle.get())));
    EXPECT_FALSE(std::filesystem::exists(folder / "old-root.pem"));
    EXPECT_TRUE(store.Contains(ThumbprintOf(otherInBundle.get())))
        << "the bundle keeps its other certificate";
    EXPECT_EQ(test::ReadBytes(folder / "bundle.pem"), test::Pem(otherInBundle.get()));
    EXPECT_TRUE(store.Contains(ThumbprintOf(unrelated.get())));
    EXPECT_EQ(test::ReadBytes(folder / "notes.txt"), "not a certificate");

    store.DeleteBySubject("Lumora Local Root");  // nothing left to delete
    platform::DirectoryTrustStore(folders.Root() / "missing").DeleteBySubject("Vantro");
    EXPECT_EQ(FileCount(folder), 3u);
}

}  // namespace
}  // namespace lumora
