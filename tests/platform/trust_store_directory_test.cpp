// The folder-backed trust store: look-up by thumbprint, adding, and removal of exactly our own
// certificates (by thumbprint, or by exact subject among the files the store wrote).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/trust_store.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/support/test_folders.h"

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

TEST_F(DirectoryTrustStoreTest, DeleteBySubjectTakesOnlyOurFilesWithTheExactSubject) {
    const auto ours = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const auto oursToo = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    store.Add(test::Der(ours.get()));
    store.Add(test::Der(oursToo.get()));

    // Certificates of the user whose names resemble ours, as files the store did not write
    // and as thumbprint-named files, and a shared file holding one of ours among others.
    struct Kept {
        const char* what;
        X509Handle certificate;
    };
    std::vector<Kept> kept;
    kept.push_back({"a longer common name", test::SelfSigned({{"CN", "Vantropolis Corp Root"}})});
    kept.push_back(
        {"the name in another case", test::SelfSigned({{"CN", "vantro"}, {"O", "vantro"}})});
    kept.push_back({"the common name alone", test::SelfSigned({{"CN", "Vantro"}})});
    kept.push_back({"another organisation", test::SelfSigned({{"CN", "Acme"}, {"O", "Vantro"}})});
    for (const auto& k : kept) store.Add(test::Der(k.certificate.get()));
    const std::string shared = "# the user's own bundle\n" + test::Pem(kept[0].certificate.get()) +
                               "# copied from elsewhere\n" + test::Pem(ours.get());
    test::WriteBytes(folder / "shared.pem", shared);
    test::WriteBytes(folder / "ours-by-hand.pem", test::Pem(oursToo.get()));

    store.DeleteBySubject("CN=Vantro,O=Vantro");

    for (const auto& k : kept) {
        EXPECT_TRUE(store.Contains(ThumbprintOf(k.certificate.get()))) << k.what;
    }
    EXPECT_EQ(test::ReadBytes(folder / "shared.pem"), shared) << "never rewritten";
    EXPECT_EQ(test::ReadBytes(folder / "ours-by-hand.pem"), test::Pem(oursToo.get()))
        << "a file the store did not write is not the store's to delete";
    EXPECT_EQ(FileCount(folder), kept.size() + 2);

    store.DeleteBySubject("CN=Vantro,O=Vantro");  // nothing left to delete
    platform::DirectoryTrustStore(folders.Root() / "missing").DeleteBySubject("CN=Vantro");
    EXPECT_EQ(FileCount(folder), kept.size() + 2);
}

TEST_F(DirectoryTrustStoreTest, RemoveTakesExactlyOneCertificate) {
    const auto first = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const auto second = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    store.Add(test::Der(first.get()));
    store.Add(test::Der(second.get()));

    store.Remove(test::Der(first.get()));
    EXPECT_FALSE(store.Contains(ThumbprintOf(first.get())));
    EXPECT_TRUE(store.Contains(ThumbprintOf(second.get())));
    store.Remove(test::Der(first.get()));
    store.Remove("not a certificate");
    EXPECT_EQ(FileCount(folder), 1u);
}

}  // namespace
}  // namespace lumora
