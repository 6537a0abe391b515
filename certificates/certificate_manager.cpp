#include "certificates/certificate_manager.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/errors.h"
#include "base/text.h"
#include "certificates/root_constraints.h"
#include "config/settings.h"
#include "files/app_files.h"
#include "platform/data_protection.h"
#include "platform/texts.h"

namespace lumora {
namespace {

constexpr const char* kRootCertificateFile = "native-root-cert.der";
constexpr const char* kRootKeyFile = "native-root-key.dpapi";
constexpr const char* kRootCommonName = "Vantro";
constexpr const char* kOrganization = "Vantro";
constexpr int kRootDays = 3650;
constexpr int kServerDays = 90;

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumHandle = std::unique_ptr<BIGNUM, BignumFree>;

// Raises the message after dropping OpenSSL's queued errors, so that they do not surface later
// on this thread as the cause of an unrelated TLS failure.
[[noreturn]] void Fail(const char* message) {
    ERR_clear_error();
    throw AppError(message);
}

EvpPkeyHandle GenerateKey() {
    return EvpPkeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

X509Handle DecodeCertificate(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509Handle certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) ERR_clear_error();
    return certificate;
}

void DeleteFile(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) throw AppError("无法删除文件：" + path.string());
}

}  // namespace

CertificateManager::CertificateManager(Logger& logger, std::shared_ptr<platform::TrustStore> store)
    : logger(logger),
      rootCertificatePath(AppDataRoot() / kRootCertificateFile),
      rootKeyPath(AppDataRoot() / kRootKeyFile),
      store(std::move(store)) {}

std::shared_ptr<boost::asio::ssl::context> CertificateManager::CreateServerContext(
    const std::vector<std::string>& hosts) {
    // The first host becomes the common name, so there must be one.
    if (hosts.empty()) Fail("无法生成服务器证书");
    AwaitRemainingTrust();
    newTrust.reset();
    EnsureRoot(hosts);

    const X509Handle root = LoadRootCertificate();
    const EvpPkeyHandle rootKey = LoadRootKey();
    const EvpPkeyHandle serverKey = GenerateKey();
    if (!root || !rootKey || !serverKey) Fail("无法加载或生成 TLS 密钥");
    // A root certificate saved without its own key (a write cut short between the two files)
    // would sign certificates that no client can verify.
    if (X509_check_private_key(root.get(), rootKey.get()) != 1) Fail("无法加载或生成 TLS 密钥");

    const X509Handle certificate =
        CreateCertificate(root.get(), serverKey.get(), hosts.front(), kServerDays);
    if (!certificate) Fail("无法生成服务器证书");
    std::string alternativeNames;
    for (const auto& host : hosts) {
        if (!alternativeNames.empty()) alternativeNames += ',';
        alternativeNames += "DNS:" + host;
    }
    AddExtension(certificate.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), root.get(), NID_key_usage,
                 "critical,digitalSignature,keyEncipherment");
    AddExtension(certificate.get(), root.get(), NID_subject_alt_name, alternativeNames);
    AddExtension(certificate.get(), root.get(), NID_ext_key_usage, "serverAuth");
    if (X509_sign(certificate.get(), rootKey.get(), EVP_sha256()) <= 0) Fail("无法签署服务器证书");

    std::shared_ptr<boost::asio::ssl::context> context;
    try {
        context =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    } catch (const boost::system::system_error& error) {
        ERR_clear_error();
        throw AppError(error.code().message());
    }
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        const unsigned long code = ERR_get_error();
        char text[256] = "SSL_CTX_set_min_proto_version";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        throw AppError(text);
    }
    // Only the server certificate goes out: clients trust the root from their own store.
    if (SSL_CTX_use_certificate(native, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(native, serverKey.get()) != 1 ||
        SSL_CTX_check_private_key(native) != 1) {
        Fail("服务器证书与私钥不匹配");
    }
    return context;
}

void CertificateManager::TrustMachineInBackground(
    std::function<void(std::exception_ptr)> finished) {
    AwaitRemainingTrust();
    remainingTrustFinished = std::move(finished);
}

void CertificateManager::AwaitRemainingTrust() noexcept {
    if (remainingTrust.joinable()) remainingTrust.join();
}

void CertificateManager::WithdrawNewTrust() noexcept {
    AwaitRemainingTrust();
    if (!newTrust || !store) return;
    store->Remove(*newTrust);
    newTrust.reset();
}

void CertificateManager::RemoveCertificates() {
    AwaitRemainingTrust();
    newTrust.reset();
    RemoveTrustedCertificates(SavedRootDer());
    DeleteFile(rootCertificatePath);
    DeleteFile(rootKeyPath);
    SaveConsent(false);
    logger.Info("已移除 Vantro 加速器本地根证书");
}

void CertificateManager::EnsureRoot(const std::vector<std::string>& hosts) {
    std::error_code error;
    if (!std::filesystem::exists(rootCertificatePath, error) ||
        !std::filesystem::exists(rootKeyPath, error)) {
        GenerateRoot(SavedRootDer(), hosts);
        return;
    }
    const std::string saved = ReadTextFile(rootCertificatePath);
    const X509Handle certificate = DecodeCertificate(saved);
    std::string problem;
    if (!certificate) {
        problem = "无法读取已保存的根证书";
    } else {
        std::array<char, 128> commonName{};
        const int length =
            X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName,
                                      commonName.data(), static_cast<int>(commonName.size()));
        ERR_clear_error();
        if (length < 0 || std::string_view(commonName.data()) != kRootCommonName) {
            GenerateRoot(saved, hosts);
            return;
        }
        problem = RootKeyProblem(certificate.get());
    }
    if (!problem.empty()) {
        // A root that can no longer sign (damaged files, a lost per-user key, a write cut
        // short) would fail every start; it is replaced, and its trust goes with it.
        logger.Info("已保存的本地根证书无法使用（" + problem + "），将创建新的根证书");
        GenerateRoot(certificate ? std::optional<std::string>(saved) : std::nullopt, hosts);
        return;
    }
    // A root that may vouch for any name (made before roots were constrained), or one whose
    // names miss a host added to the rules since, is replaced the same way.
    const std::string reach = RootReachProblem(certificate.get(), hosts);
    if (!reach.empty()) {
        logger.Info(reach);
        GenerateRoot(saved, hosts);
        return;
    }
    TrustRoot(certificate.get());
}

std::string CertificateManager::RootReachProblem(X509* certificate,
                                                 const std::vector<std::string>& hosts) {
    const auto constraints = ReadNameConstraints(certificate);
    if (!constraints || !constraints->critical || !constraints->excludesEveryIpAddress) {
        return "已保存的本地根证书没有名称限制（可为任何网站签发证书），"
               "将创建只能为 Steam 相关域名签发证书的新根证书";
    }
    for (const auto& host : hosts) {
        if (!PermitsHost(*constraints, host)) {
            return "已保存的本地根证书的名称限制不包含 " + host + "，将创建新的根证书";
        }
    }
    return {};
}

std::string CertificateManager::RootKeyProblem(X509* certificate) const {
    EvpPkeyHandle key;
    try {
        key = LoadRootKey();
    } catch (const std::exception& error) {
        return RepairUtf8(error.what());  // may be a file-system text naming a path
    }
    if (!key || X509_check_private_key(certificate, key.get()) != 1) {
        ERR_clear_error();
        return "根证书私钥无效";
    }
    return {};
}

void CertificateManager::GenerateRoot(const std::optional<std::string>& previous,
                                      const std::vector<std::string>& hosts) {
    const EvpPkeyHandle key = GenerateKey();
    if (!key) Fail("无法生成根证书私钥");
    const X509Handle certificate =
        CreateCertificate(nullptr, key.get(), kRootCommonName, kRootDays);
    if (!certificate) Fail("无法生成根证书");
    AddExtension(certificate.get(), nullptr, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(certificate.get(), nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The root vouches for the intercepted hosts' domains and nothing else: no other name, no IP
    // address.
    AddExtension(certificate.get(), nullptr, NID_name_constraints,
                 NameConstraintsValue(PermittedSubtrees(hosts)));
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) Fail("无法签署根证书");

    // The new root is safely on disk before the store is touched: a root that failed to save
    // is never trusted, and the earlier one stays trusted until its replacement exists.
    SaveRoot(certificate.get(), key.get());
    RemoveTrustedCertificates(previous);
    TrustRoot(certificate.get());
    logger.Info("已创建并信任 Vantro 加速器本地根证书");
}

void CertificateManager::SaveRoot(X509* certificate, EVP_PKEY* key) {
    const std::string der = EncodeCertificate(certificate);
    std::string keyBytes = EncodeKey(key);
    std::string blob;
    try {
        blob = Protect(keyBytes);
    } catch (...) {
        OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
        throw;
    }
    OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    WritePrivateFile(rootCertificatePath, der);
    try {
        WritePrivateFile(rootKeyPath, blob);
    } catch (...) {
        // A certificate without its key is no root: the next start makes a whole new pair
        // instead of finding this one.
        std::error_code ignored;
        std::filesystem::remove(rootCertificatePath, ignored);
        throw;
    }
}

void CertificateManager::TrustRoot(X509* certificate) {
    unsigned char* encoded = nullptr;
    const int size = i2d_X509(certificate, &encoded);
    if (size <= 0) Fail(platform::kRootEncodingFailed);
    const std::string der(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_free(encoded);
    if (!store) Fail("无法打开当前用户根证书存储");
    const auto thumbprint = platform::ComputeThumbprint(der);
    if (!thumbprint) Fail("无法计算根证书指纹");

    bool trusted = false;
    try {
        trusted = store->Contains(*thumbprint);
    } catch (const std::exception&) {
        Fail("无法打开当前用户根证书存储");
    }
    bool remaining = false;
    if (!trusted) {
        try {
            if (remainingTrustFinished) {
                remaining = store->AddFirst(der);
            } else {
                store->Add(der);
            }
        } catch (const platform::TrustStoreError& error) {
            // A certificate tool that failed is no refusal by the user; its own text says so.
            ERR_clear_error();
            throw AppError(error.what());
        } catch (const std::exception&) {
            Fail("用户未信任或无法安装本地根证书");
        }
        newTrust = der;
    }
    for (const auto& limitation : store->Limitations()) logger.Info(limitation);
    if (remaining) TrustRemainingInBackground(der);
}

void CertificateManager::TrustRemainingInBackground(const std::string& der) {
    logger.Info("系统证书目录将在后台更新");
    remainingTrust = std::jthread([this, der] {
        const auto started = std::chrono::steady_clock::now();
        std::exception_ptr failure;
        try {
            store->AddRemaining(der);
            const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(millis) / 1000.0);
            logger.Info(std::string("系统证书目录已信任 Vantro 加速器本地根证书，后台耗时 ") +
                        seconds + " 秒");
        } catch (const std::exception& error) {
            failure = std::current_exception();
            // A root half trusted would be served to the browsers while other programs refuse
            // it; what this start added is taken back (the anchors undid their own part).
            store->Remove(der);
            ERR_clear_error();
            logger.Error("系统证书目录未能信任本地根证书，已撤回本次添加的信任", error);
        } catch (...) {
            failure = std::current_exception();
            store->Remove(der);
        }
        if (remainingTrustFinished) remainingTrustFinished(failure);
    });
}

void CertificateManager::RemoveTrustedCertificates(
    const std::optional<std::string>& previous) noexcept {
    if (!store) return;
    // Exactly our certificates: the saved root by its thumbprint, whatever its name, and
    // earlier roots by our exact subject. A user's certificate whose name merely resembles ours
    // is never touched.
    if (previous) store->Remove(*previous);
    store->DeleteBySubject(kRootSubject);
}

std::optional<std::string> CertificateManager::SavedRootDer() const {
    try {
        std::string der = ReadTextFile(rootCertificatePath);
        if (DecodeCertificate(der)) return der;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

X509Handle CertificateManager::LoadRootCertificate() const {
    try {
        return DecodeCertificate(ReadTextFile(rootCertificatePath));
    } catch (const std::exception&) {
        return nullptr;
    }
}

EvpPkeyHandle CertificateManager::LoadRootKey() const {
    std::string der = Unprotect(ReadTextFile(rootKeyPath));
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    EvpPkeyHandle key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size())));
    OPENSSL_cleanse(der.data(), der.size());
    if (!key) ERR_clear_error();
    return key;
}

X509Handle CertificateManager::CreateCertificate(X509* issuer, EVP_PKEY* key,
                                                 const std::string& commonName, int days) {
    X509Handle certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) return nullptr;

    std::array<unsigned char, 16> serialBytes{};
    if (RAND_bytes(serialBytes.data(), static_cast<int>(serialBytes.size())) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    const BignumHandle serial(
        BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
    if (!serial ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
        ERR_clear_error();
        return nullptr;
    }

    time_t now = std::time(nullptr);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    const bool ok =
        X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -86400, &now) != nullptr &&
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), days, 0, &now) != nullptr &&
        X509_set_pubkey(certificate.get(), key) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1 &&
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(kOrganization), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(certificate.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1;
    if (!ok) {
        ERR_clear_error();
        return nullptr;
    }
    return certificate;
}

void CertificateManager::AddExtension(X509* certificate, X509* issuer, int nid,
                                      const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr,
                   nullptr, 0);
    const X509ExtensionHandle extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension) Fail("无法创建证书扩展");
    if (X509_add_ext(certificate, extension.get(), -1) != 1) Fail("无法添加证书扩展");
}

std::string CertificateManager::EncodeCertificate(X509* certificate) {
    unsigned char* encoded = nullptr;
    const int size = i2d_X509(certificate, &encoded);
    if (size <= 0) Fail("无法序列化证书");
    std::string der(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_free(encoded);
    return der;
}

std::string CertificateManager::EncodeKey(EVP_PKEY* key) {
    unsigned char* encoded = nullptr;
    const int size = i2d_PrivateKey(key, &encoded);
    if (size <= 0) Fail("无法序列化私钥");
    std::string der(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_clear_free(encoded, static_cast<std::size_t>(size));
    return der;
}

std::string CertificateManager::Protect(std::string_view bytes) {
    try {
        return platform::Protect(bytes);
    } catch (const std::exception&) {
        throw AppError(platform::kProtectKeyFailed);
    }
}

std::string CertificateManager::Unprotect(std::string_view bytes) {
    try {
        return platform::Unprotect(bytes);
    } catch (const std::exception&) {
        throw AppError("无法解密根证书私钥");
    }
}

}  // namespace lumora
