#pragma once
// The local certificate authority: one self-signed root per user (certificate and protected
// private key in the data folder, trusted through the trust store) and, on every start of
// acceleration, a fresh server certificate for all intercepted hosts inside a TLS server
// context for the proxy. The root's Name Constraints confine it to the intercepted hosts'
// domains (see system/root_constraints.h): a root that lacks them, or leaves out a host of the
// current rules, is replaced like an unusable one.
//
// No locks: used by the acceleration controller, one call at a time (any thread). Calls block on
// RSA key generation, file I/O and the trust store (which may run system tools or wait for the
// user). Failures raise AppError with the user-facing message.

#include <boost/asio/ssl/context.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/logger.h"
#include "platform/openssl_handles.h"
#include "platform/trust_store.h"

namespace lumora {

class CertificateManager {
  public:
    // Computes the two file paths inside the data folder and creates the folder. Raises
    // "无法确定用户数据目录" when no data folder is known. `store` is where the root is trusted;
    // production passes the system store.
    explicit CertificateManager(
        Logger& logger, std::shared_ptr<platform::TrustStore> store = platform::SystemTrustStore());

    // Ensures the root (created and trusted on first use, re-trusted when missing from the
    // store, replaced when it is unusable or its constraints do not cover every one of
    // `hosts`), issues a new server certificate and key for `hosts` (subject alternative names in
    // list order, the first host as common name) and returns a TLS 1.2+ server context holding
    // them. The context is independent of the manager and may be shared by any number of
    // threads. An empty list is refused with "无法生成服务器证书" before anything is touched.
    std::shared_ptr<boost::asio::ssl::context> CreateServerContext(
        const std::vector<std::string>& hosts);

    // From now on CreateServerContext returns once the root is trusted where it is needed
    // before the proxy serves (the user's browsers, TrustStore::AddFirst), and the rest of the
    // trust (the machine-wide anchors and their refresh, TrustStore::AddRemaining) goes on on a
    // thread of the manager's own. When that work ends it is logged, and `finished` is called on
    // that thread with its failure, or null on success. After a failure the trust that this
    // start added is taken back before `finished` is called, so the caller has only to stop
    // serving. Without this call everything is done inside CreateServerContext. Call before the
    // first CreateServerContext; `finished` must stay callable until AwaitRemainingTrust
    // returned or the manager is destroyed.
    void TrustMachineInBackground(std::function<void(std::exception_ptr)> finished);

    // Waits until the background trust work (if any) has ended. Every other call of the manager
    // waits for it first as well.
    void AwaitRemainingTrust() noexcept;

    // Takes back the trust that the last CreateServerContext added to the store (nothing when
    // the root was trusted already), for a start that fails after the context was built. The
    // root's files stay; the next start trusts it again. Never raises.
    void WithdrawNewTrust() noexcept;

    // Takes the saved root and every earlier root of ours (exact subject "CN=Vantro,O=Vantro")
    // out of the store, deletes both files (missing ones are fine), clears the first-use
    // consent and logs. Raises "无法删除文件：" + path when a file exists but cannot be
    // deleted, or the settings error.
    void RemoveCertificates();

    const std::filesystem::path& RootCertificatePath() const { return rootCertificatePath; }
    const std::filesystem::path& RootKeyPath() const { return rootKeyPath; }

  private:
    // `hosts`: the intercepted hosts the root must be able to vouch for.
    void EnsureRoot(const std::vector<std::string>& hosts);
    // `previous`: the DER of the saved root being replaced, taken out of the store as well. The
    // new root's Name Constraints permit the subtrees of `hosts` (PermittedSubtrees) only.
    void GenerateRoot(const std::optional<std::string>& previous,
                      const std::vector<std::string>& hosts);
    void SaveRoot(X509* certificate, EVP_PKEY* key);
    void TrustRoot(X509* certificate);
    // Starts the thread that adds `der` to the parts of the store that AddFirst left.
    void TrustRemainingInBackground(const std::string& der);
    void RemoveTrustedCertificates(const std::optional<std::string>& previous) noexcept;
    std::optional<std::string> SavedRootDer() const;
    // Why the saved key cannot sign for `certificate` (it cannot be decrypted or decoded, or
    // belongs to another certificate); empty when it can.
    std::string RootKeyProblem(X509* certificate) const;
    // Why `certificate` may not stay the root for `hosts` (it has no constraints, or they leave
    // out one of the hosts), as the log line that tells of its renewal; empty when it may.
    static std::string RootReachProblem(X509* certificate, const std::vector<std::string>& hosts);
    X509Handle LoadRootCertificate() const;
    EvpPkeyHandle LoadRootKey() const;

    // The unsigned certificate of the profile: version 3, 16-byte random serial, valid from one
    // day ago for `days` days, subject CN=commonName, O=Vantro, issued by `issuer` (or by
    // itself when null). Null when OpenSSL fails.
    static X509Handle CreateCertificate(X509* issuer, EVP_PKEY* key, const std::string& commonName,
                                        int days);
    static void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value);
    static std::string EncodeCertificate(X509* certificate);
    static std::string EncodeKey(EVP_PKEY* key);
    static std::string Protect(std::string_view bytes);
    static std::string Unprotect(std::string_view bytes);

    Logger& logger;
    std::filesystem::path rootCertificatePath;
    std::filesystem::path rootKeyPath;
    std::shared_ptr<platform::TrustStore> store;
    std::optional<std::string> newTrust;  // DER of the root the last context build trusted
    std::function<void(std::exception_ptr)> remainingTrustFinished;  // set: trust in background
    std::jthread remainingTrust;  // last member: joined before the others go
};

}  // namespace lumora
