#pragma once
// A throw-away root certificate authority made at test time, for real TLS on loopback.
//
//     lumora::test::TestCertificateAuthority ca;             // new EC P-256 root
//     ca.WriteBundle(folders.AppDir());                      // "cacert.pem" the client trusts
//     auto context = ca.ServerContext({"store.example.com"}, {"127.0.0.2"});
//     auto leaf = ca.Issue({"a.example"});                  // PEM certificate + key
//
// A second instance is an unrelated authority: its certificates are not trusted by a bundle
// written from the first (useful for "certificate not trusted" cases). All members are const
// and safe to call from several threads at once.

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lumora::test {

class TestCertificateAuthority {
  public:
    // A certificate issued by this authority, both parts in PEM.
    struct Leaf {
        std::string CertificatePem;
        std::string KeyPem;  // unencrypted PKCS#8
    };

    // Generates the root key and the self-signed root certificate (valid from one day ago for
    // ten years). Raises std::runtime_error when OpenSSL fails.
    explicit TestCertificateAuthority(std::string commonName = "Lumora Test Root CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The root certificate in PEM.
    std::string RootPem() const;

    // Writes RootPem() as "cacert.pem" into `folder` (created if missing), replacing any file.
    void WriteBundle(const std::filesystem::path& folder) const;

    // A server certificate (TLS server auth, not a CA) for the given DNS names and IP address
    // literals (IPv4 or IPv6) as subject alternative names; the first DNS name (else the first
    // address) is also the subject common name. Raises std::runtime_error on a bad IP literal.
    Leaf Issue(std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses = {}) const;

    // A TLS 1.2+ server context holding a fresh leaf for the names (certificate + key), ready
    // for boost::asio::ssl::stream or, through native_handle(), for plain OpenSSL.
    std::shared_ptr<boost::asio::ssl::context> ServerContext(
        std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses = {}) const;

    // A TLS 1.2+ client context that verifies peers against this root only.
    std::shared_ptr<boost::asio::ssl::context> ClientContext() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace lumora::test
