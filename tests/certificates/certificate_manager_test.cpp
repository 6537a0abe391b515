// The local certificate authority against a folder-backed trust store: the root and server
// certificate profiles, reuse and regeneration of the root, the documented failures, and
// removal.
#include "certificates/certificate_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.h"
#include "certificates/root_constraints.h"
#include "config/settings.h"
#include "files/logger.h"
#include "platform/data_protection.h"
#include "platform/trust_store.h"
#include "tests/certificates/certificate_test_helpers.h"
#include "tests/support/namespaces.h"
#include "tests/support/test_folders.h"
#include "tests/support/test_helpers.h"
#include "tests/support/write_faults.h"

namespace lumora {
namespace {

using test::ErrorOf;

using Extension = std::pair<std::string, bool>;
constexpr std::time_t kDay = 86400;
constexpr const char* kCreatedLine = "已创建并信任 Vantro 加速器本地根证书";

// A real folder store that the stores of these tests wrap: all but Add go straight to it.
class FolderStore : public platform::TrustStore {
  public:
    explicit FolderStore(std::filesystem::path folder) : inner(std::move(folder)) {}
    bool Contains(const platform::Thumbprint& thumbprint) override {
        return inner.Contains(thumbprint);
    }
    void Remove(std::string_view der) noexcept override { inner.Remove(der); }
    void DeleteBySubject(std::string_view subject) noexcept override {
        inner.DeleteBySubject(subject);
    }

    platform::DirectoryTrustStore inner;
};

// A real folder store that also counts how often the manager asked it to add a certificate.
class CountingStore final : public FolderStore {
  public:
    using FolderStore::FolderStore;
    void Add(std::string_view der) override {
        ++adds;
        inner.Add(der);
    }
    std::size_t Size() const {
        std::size_t count = 0;
        std::error_code error;
        for (std::filesystem::directory_iterator it(inner.Folder(), error), end;
             !error && it != end; it.increment(error)) {
            ++count;
        }
        return count;
    }

    int adds = 0;
};

// Checks that a certificate's validity runs from one day before [before, after] for `days`.
void ExpectValidity(X509* certificate, std::time_t before, std::time_t after, long days) {
    const std::time_t notBefore = test::ToTime(X509_get0_notBefore(certificate));
    const std::time_t notAfter = test::ToTime(X509_get0_notAfter(certificate));
    EXPECT_GE(notBefore, before - kDay);
    EXPECT_LE(notBefore, after - kDay);
    EXPECT_GE(notAfter, before + days * kDay);
    EXPECT_LE(notAfter, after + days * kDay);
}

void ExpectRsa2048Sha256Version3(X509* certificate) {
    EXPECT_EQ(X509_get_version(certificate), 2);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certificate)), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate)), 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    const std::string serial = test::SerialBytes(certificate);
    // 16 random bytes read as an unsigned number: at most 16 bytes, fewer only with leading
    // zero bytes (1 in 256 per byte).
    EXPECT_GE(serial.size(), 13u);
    EXPECT_LE(serial.size(), 16u);
}

class CertificateManagerTest : public ::testing::Test {
  protected:
    CertificateManagerTest() {
        platform::OverrideDataProtectionScopeForTesting(Scope("1000", "machine-a"));
    }
    ~CertificateManagerTest() override {
        platform::OverrideDataProtectionScopeForTesting(std::nullopt);
    }

    platform::DataProtectionScope Scope(std::string user, std::string machine,
                                        std::string keyFolder = "config") const {
        return {folders.Root() / keyFolder, std::move(user), std::move(machine)};
    }

    X509Handle SavedRoot() const {
        return test::DecodeDer(test::ReadBytes(manager.RootCertificatePath()));
    }

    // Writes a root (certificate and protected key) as an earlier version would have left it.
    void PlantRoot(X509* certificate, EVP_PKEY* key) const {
        test::WriteBytes(manager.RootCertificatePath(), test::Der(certificate));
        unsigned char* der = nullptr;
        const int size = i2d_PrivateKey(key, &der);
        test::WriteBytes(manager.RootKeyPath(),
                         platform::Protect(std::string(reinterpret_cast<char*>(der), size)));
        OPENSSL_free(der);
    }

    test::TestFolders folders;
    Logger logger;
    std::shared_ptr<CountingStore> store =
        std::make_shared<CountingStore>(folders.Root() / "store");
    CertificateManager manager{logger, store};
};

TEST_F(CertificateManagerTest, PathsLieInTheDataFolder) {
    EXPECT_EQ(manager.RootCertificatePath(), folders.DataRoot() / "native-root-cert.der");
    EXPECT_EQ(manager.RootKeyPath(), folders.DataRoot() / "native-root-key.dpapi");
}

TEST_F(CertificateManagerTest, FirstStartCreatesSavesTrustsAndLogsTheRoot) {
    const std::time_t before = std::time(nullptr);
    manager.CreateServerContext({"store.example.com"});
    const std::time_t after = std::time(nullptr);

    const X509Handle root = SavedRoot();
    ASSERT_TRUE(root) << "the certificate file holds plain DER";
    ExpectRsa2048Sha256Version3(root.get());
    EXPECT_EQ(test::NameEntries(X509_get_subject_name(root.get())),
              (std::vector<std::string>{"CN=Vantro", "O=Vantro"}));
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(root.get()), X509_get_subject_name(root.get())),
              0);
    EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1) << "self-signed";
    ExpectValidity(root.get(), before, after, 3650);
    EXPECT_EQ(test::Extensions(root.get()),
              (std::vector<Extension>{
                  {"basicConstraints", true}, {"keyUsage", true}, {"nameConstraints", true}}));
    const auto constraints = ReadNameConstraints(root.get());
    ASSERT_TRUE(constraints);
    EXPECT_EQ(constraints->permittedDns, std::vector<std::string>{"example.com"});
    EXPECT_TRUE(constraints->excludesEveryIpAddress);
    EXPECT_EQ(test::BasicConstraints(root.get()), (std::pair<bool, long>{true, 0}));
    EXPECT_EQ(X509_get_key_usage(root.get()),
              static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

    // The key file is the protected DER of the root's RSA key, not the key itself.
    const std::string blob = test::ReadBytes(manager.RootKeyPath());
    const auto* raw = reinterpret_cast<const unsigned char*>(blob.data());
    EXPECT_EQ(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &raw, static_cast<long>(blob.size())), nullptr);
    ERR_clear_error();
    const std::string der = platform::Unprotect(blob);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const EvpPkeyHandle key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(root.get(), key.get()), 1);

    EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(test::Der(root.get()))));
    EXPECT_EQ(store->adds, 1);
    EXPECT_EQ(store->Size(), 1u);
    EXPECT_EQ(test::CountOf(test::AppLog(logger), kCreatedLine), 1u);
}

TEST_F(CertificateManagerTest, ServerCertificateNamesEveryHostInOrder) {
    const std::vector<std::vector<std::string>> hostLists = {
        {"store.example.com", "community.example.com", "api.example.com"},
        {"only.example.net"},
        {"z.example.org", "a.example.org", "*.cdn.example.org", "m.example.org"},
    };
    for (const auto& hosts : hostLists) {
        SCOPED_TRACE(hosts.front());
        const std::time_t before = std::time(nullptr);
        const auto context = manager.CreateServerContext(hosts);
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(context);
        const X509Handle server = test::ServerCertificate(*context);
        const X509Handle root = SavedRoot();
        ASSERT_TRUE(server);

        EXPECT_EQ(test::DnsNames(server.get()), hosts);
        EXPECT_EQ(test::NameEntries(X509_get_subject_name(server.get())),
                  (std::vector<std::string>{"CN=" + hosts.front(), "O=Vantro"}));
        EXPECT_EQ(
            X509_NAME_cmp(X509_get_issuer_name(server.get()), X509_get_subject_name(root.get())),
            0);
        EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(root.get())), 1)
            << "signed by the root";
        EXPECT_EQ(test::VerifyUnder(root.get(), server.get()), X509_V_OK)
            << "within the root's name constraints";
        ExpectRsa2048Sha256Version3(server.get());
        ExpectValidity(server.get(), before, after, 90);
        EXPECT_EQ(test::Extensions(server.get()),
                  (std::vector<Extension>{{"basicConstraints", true},
                                          {"keyUsage", true},
                                          {"subjectAltName", false},
                                          {"extendedKeyUsage", false}}));
        EXPECT_EQ(test::BasicConstraints(server.get()), (std::pair<bool, long>{false, -1}));
        EXPECT_EQ(X509_get_key_usage(server.get()),
                  static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
        EXPECT_EQ(X509_get_extended_key_usage(server.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

        SSL_CTX* native = context->native_handle();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
        STACK_OF(X509)* chain = nullptr;
        ASSERT_EQ(SSL_CTX_get0_chain_certs(native, &chain), 1);
        EXPECT_EQ(chain == nullptr ? 0 : sk_X509_num(chain), 0) << "the root is not sent";
        EXPECT_EQ(SSL_CTX_check_private_key(native), 1);
    }
}

TEST_F(CertificateManagerTest, LaterStartsReuseTheRootWithAFreshServerCertificate) {
    const auto first = manager.CreateServerContext({"store.example.com"});
    const std::string rootFile = test::ReadBytes(manager.RootCertificatePath());
    const std::string keyFile = test::ReadBytes(manager.RootKeyPath());

    // A new manager, as after a restart of the application.
    CertificateManager restarted(logger, store);
    const auto second = restarted.CreateServerContext({"store.example.com"});

    EXPECT_EQ(test::ReadBytes(manager.RootCertificatePath()), rootFile);
    EXPECT_EQ(test::ReadBytes(manager.RootKeyPath()), keyFile);
    EXPECT_EQ(store->adds, 1) << "the thumbprint was found, nothing added";
    EXPECT_EQ(store->Size(), 1u);
    EXPECT_EQ(test::CountOf(test::AppLog(logger), kCreatedLine), 1u);

    const X509Handle one = test::ServerCertificate(*first);
    const X509Handle two = test::ServerCertificate(*second);
    EXPECT_NE(test::SerialBytes(one.get()), test::SerialBytes(two.get()));
    EXPECT_NE(test::PublicKeyDer(one.get()), test::PublicKeyDer(two.get()));
    EXPECT_EQ(SSL_CTX_check_private_key(first->native_handle()), 1) << "earlier context intact";
}

TEST_F(CertificateManagerTest, SavedRootMissingFromTheStoreIsTrustedAgain) {
    manager.CreateServerContext({"store.example.com"});
    const std::string rootFile = test::ReadBytes(manager.RootCertificatePath());
    store->DeleteBySubject("CN=Vantro,O=Vantro");

    manager.CreateServerContext({"store.example.com"});
    EXPECT_EQ(test::ReadBytes(manager.RootCertificatePath()), rootFile);
    EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(rootFile)));
    EXPECT_EQ(store->adds, 2);
}

TEST_F(CertificateManagerTest, SavedRootWithAnotherNameIsReplacedAndOnlyOurRootsPurged) {
    EvpPkeyHandle oldKey;
    const X509Handle oldRoot = test::SelfSigned({{"CN", "Lumora Local Root"}}, &oldKey, "RSA");
    PlantRoot(oldRoot.get(), oldKey.get());
    const X509Handle staleVantro = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const X509Handle userRoot = test::SelfSigned({{"CN", "Vantropolis Corp Root"}});
    const X509Handle userLumora = test::SelfSigned({{"CN", "Lumora Local Root"}, {"O", "Lumora"}});
    const X509Handle unrelated = test::SelfSigned({{"CN", "Unrelated CA"}});
    for (X509* certificate :
         {oldRoot.get(), staleVantro.get(), userRoot.get(), userLumora.get(), unrelated.get()}) {
        store->inner.Add(test::Der(certificate));
    }

    manager.CreateServerContext({"store.example.com"});

    const X509Handle root = SavedRoot();
    EXPECT_EQ(test::NameEntries(X509_get_subject_name(root.get())),
              (std::vector<std::string>{"CN=Vantro", "O=Vantro"}));
    EXPECT_NE(test::PublicKeyDer(root.get()), test::PublicKeyDer(oldRoot.get()));
    EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(test::Der(root.get()))));
    // The saved root goes by its thumbprint, earlier roots by our exact subject; certificates
    // whose names only resemble ours stay.
    for (X509* gone : {oldRoot.get(), staleVantro.get()}) {
        EXPECT_FALSE(store->Contains(*platform::ComputeThumbprint(test::Der(gone))));
    }
    for (X509* kept : {userRoot.get(), userLumora.get(), unrelated.get()}) {
        EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(test::Der(kept))));
    }
    EXPECT_EQ(store->Size(), 4u);
    EXPECT_EQ(test::CountOf(test::AppLog(logger), kCreatedLine), 1u);
}

// A root of the profile used before roots were constrained: the same subject and extensions,
// no Name Constraints.
X509Handle UnconstrainedRoot(EvpPkeyHandle& key) {
    return test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}}, &key, "RSA",
                            {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"}});
}

TEST_F(CertificateManagerTest, RootsThatCannotVouchForEveryHostAreReplacedOnce) {
    const std::string steam = "store.steampowered.com";
    const std::string added = "media.steamgames.com";
    EvpPkeyHandle oldKey;
    const X509Handle unconstrained = UnconstrainedRoot(oldKey);
    PlantRoot(unconstrained.get(), oldKey.get());
    store->Add(test::Der(unconstrained.get()));
    const auto renewals = [&] { return test::CountOf(test::AppLog(logger), "，将创建"); };

    struct Step {
        const char* what;
        std::vector<std::string> hosts;
        bool renewed;
        std::string line;  // the log line that tells why
    };
    const Step steps[] = {
        {"a root without constraints",
         {steam},
         true,
         "已保存的本地根证书没有名称限制（可为任何网站签发证书），"
         "将创建只能为 Steam 相关域名签发证书的新根证书"},
        {"a constrained root that covers the rules", {steam}, false, ""},
        {"a host of the rules under a new domain",
         {steam, added},
         true,
         "已保存的本地根证书的名称限制不包含 " + added + "，将创建新的根证书"},
        {"the same rules again", {steam, added}, false, ""},
        {"fewer hosts than the root covers", {added}, false, ""},
    };
    std::string previous = test::Der(unconstrained.get());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t renewalsBefore = renewals();
        const auto context = manager.CreateServerContext(step.hosts);
        const std::string current = test::ReadBytes(manager.RootCertificatePath());
        const X509Handle root = test::DecodeDer(current);
        EXPECT_EQ(current != previous, step.renewed);
        EXPECT_EQ(renewals() - renewalsBefore, step.renewed ? 1u : 0u);
        if (step.renewed) {
            EXPECT_EQ(test::CountOf(test::AppLog(logger), step.line), 1u) << test::AppLog(logger);
        }
        // Only the current root is trusted; the one it replaced is gone by its thumbprint.
        EXPECT_FALSE(store->Contains(*platform::ComputeThumbprint(previous)) && step.renewed);
        EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(current)));
        EXPECT_EQ(store->Size(), 1u);
        const X509Handle server = test::ServerCertificate(*context);
        EXPECT_EQ(test::VerifyUnder(root.get(), server.get()), X509_V_OK);
        previous = current;
    }
}

TEST_F(CertificateManagerTest, RootThatCannotBeLoadedIsReplacedAndItsTrustRemoved) {
    // A key of its own for the "another key" case.
    platform::Protect("x", Scope("1000", "machine-a", "other-config"));
    const EvpPkeyHandle stranger(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(stranger.get(), &der);
    const std::string strangerDer(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string reason;
    };
    const auto writeCertificate = [&](std::string bytes) {
        return [this, bytes] { test::WriteBytes(manager.RootCertificatePath(), bytes); };
    };
    const auto writeKey = [&](std::string bytes) {
        return [this, bytes] { test::WriteBytes(manager.RootKeyPath(), bytes); };
    };
    const auto useScope = [&](platform::DataProtectionScope scope) {
        return [scope] { platform::OverrideDataProtectionScopeForTesting(scope); };
    };
    const Case cases[] = {
        {"certificate file emptied", writeCertificate(""), "无法读取已保存的根证书"},
        {"certificate file damaged", writeCertificate(std::string("\x30\x82\x05", 3)),
         "无法读取已保存的根证书"},
        {"key file emptied", writeKey(""), "无法解密根证书私钥"},
        {"key file damaged", writeKey("not a key"), "无法解密根证书私钥"},
        {"key of another root", [&] { writeKey(platform::Protect(strangerDer))(); },
         "根证书私钥无效"},
        {"undecodable key", [&] { writeKey(platform::Protect("not a key"))(); }, "根证书私钥无效"},
        {"per-user key lost",
         [&] { std::filesystem::remove(folders.Root() / "config" / "data-protection.key"); },
         "无法解密根证书私钥"},
        {"another user on this machine", useScope(Scope("1001", "machine-a")),
         "无法解密根证书私钥"},
        {"the same user on another machine", useScope(Scope("1000", "machine-b")),
         "无法解密根证书私钥"},
        {"another key", useScope(Scope("1000", "machine-a", "other-config")), "无法解密根证书私钥"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::OverrideDataProtectionScopeForTesting(Scope("1000", "machine-a"));
        manager.RemoveCertificates();
        manager.CreateServerContext({"store.example.com"});
        const std::string oldRoot = test::ReadBytes(manager.RootCertificatePath());
        const auto oldThumbprint = *platform::ComputeThumbprint(oldRoot);
        const std::string logBefore = test::AppLog(logger);

        c.damage();
        const auto context = manager.CreateServerContext({"store.example.com"});
        ASSERT_TRUE(context);
        const std::string newRoot = test::ReadBytes(manager.RootCertificatePath());
        EXPECT_NE(newRoot, oldRoot);
        EXPECT_FALSE(store->Contains(oldThumbprint)) << "the old root's trust is removed";
        EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(newRoot)));
        EXPECT_EQ(store->Size(), 1u);
        const std::string log = test::AppLog(logger).substr(logBefore.size());
        EXPECT_NE(log.find("已保存的本地根证书无法使用（" + c.reason + "），将创建新的根证书"),
                  std::string::npos)
            << log;
        EXPECT_EQ(test::CountOf(log, kCreatedLine), 1u);
        // The replacement loads: the next start reuses it.
        manager.CreateServerContext({"store.example.com"});
        EXPECT_EQ(test::ReadBytes(manager.RootCertificatePath()), newRoot);
    }
}

TEST_F(CertificateManagerTest, RootThatCannotBeSavedIsNeverTrusted) {
    LUMORA_REQUIRE_NAMESPACES();
    // The data folder on a small file system that the full-disk cases fill to the last byte.
    const test::SmallDisk disk(folders.Root() / "data", 64 * 1024);
    ASSERT_TRUE(disk.Mounted());
    std::filesystem::create_directories(folders.DataRoot());
    std::vector<std::string> lines;  // also the ones a full disk keeps out of the log file
    logger.SetHandler([&lines](std::string line) { lines.push_back(std::move(line)); });

    const auto certificate = manager.RootCertificatePath();
    const auto key = manager.RootKeyPath();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<test::WriteFault>(const test::SmallDisk&)> arrange;
        std::filesystem::path failing;
        std::string cause;
    };
    const Case cases[] = {
        {"full disk at the certificate",
         [](const test::SmallDisk& d) {
             d.Fill();
             return nullptr;
         },
         certificate, "（磁盘空间不足）"},
        // The certificate gets its room, the key does not.
        {"full disk at the key",
         [](const test::SmallDisk& d) {
             d.Fill(4096);
             return nullptr;
         },
         key, "（磁盘空间不足）"},
        {"I/O error writing the certificate",
         [&](const test::SmallDisk&) {
             return std::make_unique<test::WriteFault>("written", EIO, certificate);
         },
         certificate, "（磁盘读写错误）"},
        {"I/O error syncing the key",
         [&](const test::SmallDisk&) {
             return std::make_unique<test::WriteFault>("synced", EIO, key);
         },
         key, "（磁盘读写错误）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        const auto fault = c.arrange(disk);
        EXPECT_EQ(ErrorOf([&] { manager.CreateServerContext({"store.example.com"}); }),
                  "无法写入文件：" + c.failing.string() + c.cause);
        EXPECT_FALSE(std::filesystem::exists(certificate)) << "no certificate without its key";
        EXPECT_FALSE(std::filesystem::exists(key));
        EXPECT_EQ(store->adds, 0) << "nothing trusted";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kCreatedLine), 0);
        disk.Empty();
    }
    manager.CreateServerContext({"store.example.com"});
    EXPECT_EQ(store->adds, 1) << "the next start works";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kCreatedLine), 1);
    logger.SetHandler({});
}

TEST_F(CertificateManagerTest, EmptyHostListIsRefusedBeforeAnythingIsCreated) {
    EXPECT_EQ(ErrorOf([&] { manager.CreateServerContext({}); }), "无法生成服务器证书");
    EXPECT_FALSE(std::filesystem::exists(manager.RootCertificatePath()));
    EXPECT_FALSE(std::filesystem::exists(manager.RootKeyPath()));
    EXPECT_EQ(store->adds, 0);
}

TEST_F(CertificateManagerTest, StoreRefusingTheRootFailsAndTheNextStartAsksAgain) {
    test::WriteBytes(folders.Root() / "blocked", "a file where the store folder should be");
    CertificateManager refused(logger, std::make_shared<platform::DirectoryTrustStore>(
                                           folders.Root() / "blocked" / "store"));
    EXPECT_EQ(ErrorOf([&] { refused.CreateServerContext({"store.example.com"}); }),
              "用户未信任或无法安装本地根证书");
    const std::string rootFile = test::ReadBytes(manager.RootCertificatePath());
    EXPECT_TRUE(test::DecodeDer(rootFile)) << "the files stay";
    EXPECT_TRUE(std::filesystem::exists(manager.RootKeyPath()));
    EXPECT_EQ(test::CountOf(test::AppLog(logger), kCreatedLine), 0u);

    manager.CreateServerContext({"store.example.com"});
    EXPECT_EQ(test::ReadBytes(manager.RootCertificatePath()), rootFile) << "the same root";
    EXPECT_EQ(store->adds, 1);
}

TEST_F(CertificateManagerTest, RemovingCertificatesTwiceSucceedsAndClearsConsent) {
    SaveConsent(true);
    manager.CreateServerContext({"store.example.com"});
    const std::string firstRoot = test::ReadBytes(manager.RootCertificatePath());
    const X509Handle staleRoot = test::SelfSigned({{"CN", "Vantro"}, {"O", "Vantro"}});
    const X509Handle userRoot = test::SelfSigned({{"CN", "Vantropolis Corp Root"}});
    store->inner.Add(test::Der(staleRoot.get()));
    store->inner.Add(test::Der(userRoot.get()));

    manager.RemoveCertificates();
    EXPECT_FALSE(std::filesystem::exists(manager.RootCertificatePath()));
    EXPECT_FALSE(std::filesystem::exists(manager.RootKeyPath()));
    EXPECT_EQ(store->Size(), 1u);
    EXPECT_TRUE(store->Contains(*platform::ComputeThumbprint(test::Der(userRoot.get()))));
    EXPECT_FALSE(ReadConsent());
    EXPECT_EQ(test::CountOf(test::AppLog(logger), "已移除 Vantro 加速器本地根证书"), 1u);

    SaveConsent(true);
    EXPECT_NO_THROW(manager.RemoveCertificates());
    EXPECT_FALSE(ReadConsent());
    EXPECT_EQ(test::CountOf(test::AppLog(logger), "已移除 Vantro 加速器本地根证书"), 2u);

    manager.CreateServerContext({"store.example.com"});
    EXPECT_NE(test::ReadBytes(manager.RootCertificatePath()), firstRoot) << "a new root";
    EXPECT_EQ(store->Size(), 2u);
}

// A store that fails on purpose, or tells of a part of the trust it cannot reach.
class ScriptedStore final : public FolderStore {
  public:
    using FolderStore::FolderStore;
    void Add(std::string_view der) override {
        if (failure) std::rethrow_exception(failure);
        inner.Add(der);
    }
    std::vector<std::string> Limitations() override { return limitations; }

    std::exception_ptr failure;
    std::vector<std::string> limitations;
};

TEST_F(CertificateManagerTest, TrustFailuresNameTheirCause) {
    const auto scripted = std::make_shared<ScriptedStore>(folders.Root() / "scripted");
    CertificateManager withScripted(logger, scripted);
    struct Case {
        std::exception_ptr failure;
        std::string message;
    };
    const Case cases[] = {
        {std::make_exception_ptr(platform::TrustStoreError(
             "无法安装本地根证书：update-ca-certificates 失败（退出状态 3）")),
         "无法安装本地根证书：update-ca-certificates 失败（退出状态 3）"},
        {std::make_exception_ptr(std::runtime_error("technical reason")),
         "用户未信任或无法安装本地根证书"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        scripted->failure = c.failure;
        EXPECT_EQ(ErrorOf([&] { withScripted.CreateServerContext({"store.example.com"}); }),
                  c.message);
    }
    EXPECT_EQ(test::CountOf(test::AppLog(logger), kCreatedLine), 0u)
        << "nothing claims the root was trusted";

    scripted->failure = nullptr;
    scripted->limitations = {"未安装 certutil（软件包 libnss3-tools），浏览器不信任"};
    withScripted.CreateServerContext({"store.example.com"});
    withScripted.CreateServerContext({"store.example.com"});
    EXPECT_EQ(test::CountOf(test::AppLog(logger), scripted->limitations[0]), 2u)
        << "told on every start";
}

TEST_F(CertificateManagerTest, WithdrawingNewTrustTakesBackOnlyWhatTheLastBuildAdded) {
    // First build adds the root: withdrawing takes it out again, the files stay.
    manager.CreateServerContext({"store.example.com"});
    const std::string rootFile = test::ReadBytes(manager.RootCertificatePath());
    const auto thumbprint = *platform::ComputeThumbprint(rootFile);
    manager.WithdrawNewTrust();
    EXPECT_FALSE(store->Contains(thumbprint));
    EXPECT_EQ(test::ReadBytes(manager.RootCertificatePath()), rootFile);
    manager.WithdrawNewTrust();  // nothing more to take back

    // The next build trusts the same root again; a build that found it trusted adds nothing, so
    // withdrawing after it leaves the trust of the earlier start in place.
    manager.CreateServerContext({"store.example.com"});
    EXPECT_TRUE(store->Contains(thumbprint));
    manager.CreateServerContext({"store.example.com"});
    manager.WithdrawNewTrust();
    EXPECT_TRUE(store->Contains(thumbprint));
    EXPECT_EQ(store->adds, 2);
}

// A folder store whose Add waits until the test lets it go on, or fails: the machine-wide
// anchors with a refresh that takes its time.
class SlowStore final : public FolderStore {
  public:
    using FolderStore::FolderStore;
    void Add(std::string_view der) override {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        waiting = false;
        if (fail)
            throw platform::TrustStoreError("无法安装本地根证书：update-ca-certificates 失败");
        inner.Add(der);
    }
    void AwaitWaiting() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return waiting; });
    }
    void Release(bool failing) {
        const std::lock_guard lock(mutex);
        fail = failing;
        released = true;
        changed.notify_all();
    }
    void Hold() {
        const std::lock_guard lock(mutex);
        released = false;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
    bool fail = false;
};

TEST_F(CertificateManagerTest, MachineWideTrustCanFinishAfterTheServerContextIsReady) {
    const auto browsers =
        std::make_shared<platform::DirectoryTrustStore>(folders.Root() / "browsers");
    const auto anchors = std::make_shared<SlowStore>(folders.Root() / "anchors");
    CertificateManager staged(logger, platform::CombineTrustStores({browsers}, {anchors}));
    std::promise<std::exception_ptr> finished;
    staged.TrustMachineInBackground(
        [&finished](std::exception_ptr failure) { finished.set_value(failure); });

    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the refresh fails" : "the refresh succeeds");
        finished = {};
        auto outcome = finished.get_future();
        anchors->Hold();
        // The context is there while the anchors' refresh still runs; the browsers trust the
        // root already.
        const auto context = staged.CreateServerContext({"store.steampowered.com"});
        ASSERT_TRUE(context);
        anchors->AwaitWaiting();
        const auto thumbprint =
            *platform::ComputeThumbprint(test::ReadBytes(staged.RootCertificatePath()));
        EXPECT_TRUE(browsers->Contains(thumbprint));
        EXPECT_FALSE(anchors->Contains(thumbprint));
        EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        anchors->Release(failing);
        const std::exception_ptr failure = outcome.get();
        staged.AwaitRemainingTrust();
        const std::string log = test::AppLog(logger);
        if (!failing) {
            EXPECT_FALSE(failure);
            EXPECT_TRUE(anchors->Contains(thumbprint));
            EXPECT_TRUE(browsers->Contains(thumbprint));
            EXPECT_EQ(test::CountOf(log, "系统证书目录已信任 Vantro 加速器本地根证书，后台耗时 "),
                      1u);
            // The next start finds the root trusted everywhere: nothing runs in the background.
            staged.CreateServerContext({"store.steampowered.com"});
            staged.AwaitRemainingTrust();
            EXPECT_EQ(test::CountOf(test::AppLog(logger), "系统证书目录将在后台更新"), 1u);
            staged.RemoveCertificates();
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(failure); }),
                      "无法安装本地根证书：update-ca-certificates 失败");
            // The trust the start added is taken back everywhere before the caller hears of it.
            EXPECT_FALSE(browsers->Contains(thumbprint));
            EXPECT_FALSE(anchors->Contains(thumbprint));
            EXPECT_NE(log.find("系统证书目录未能信任本地根证书，已撤回本次添加的信任"),
                      std::string::npos)
                << log;
        }
    }
}

}  // namespace
}  // namespace lumora
