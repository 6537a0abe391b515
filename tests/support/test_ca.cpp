#include "tests/support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace lumora::test {
namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, X509ExtensionFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

EvpPkeyPtr NewKey() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EC key generation");
    return key;
}

void SetRandomSerial(X509* certificate) {
    unsigned char bytes[16];
    Check(RAND_bytes(bytes, sizeof bytes) == 1, "RAND_bytes");
    bytes[0] &= 0x7f;  // positive
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    Check(number != nullptr, "BN_bin2bn");
    const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    Check(ok, "serial number");
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    Check(extension != nullptr, "extension");
    Check(X509_add_ext(certificate, extension.get(), -1) == 1, "X509_add_ext");
}

X509Ptr NewCertificate(EVP_PKEY* key, const std::string& commonName) {
    X509Ptr certificate(X509_new());
    Check(certificate != nullptr, "X509_new");
    Check(X509_set_version(certificate.get(), 2) == 1, "X509_set_version");
    SetRandomSerial(certificate.get());
    Check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600) != nullptr,
          "notBefore");
    Check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600) != nullptr,
          "notAfter");
    Check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "subject");
    return certificate;
}

std::string CertificatePem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(
        bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void AddSubjectAltNames(X509* certificate, const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ipAddresses) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    Check(names != nullptr, "GENERAL_NAMES_new");
    for (const std::string& dns : dnsNames) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        Check(entry && text && ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())),
              "DNS name");
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        sk_GENERAL_NAME_push(names.get(), entry);
    }
    for (const std::string& ip : ipAddresses) {
        unsigned char bytes[16];
        int length = 0;
        if (::inet_pton(AF_INET, ip.c_str(), bytes) == 1) {
            length = 4;
        } else if (::inet_pton(AF_INET6, ip.c_str(), bytes) == 1) {
            length = 16;
        } else {
            throw std::runtime_error("test CA: not an IP literal: " + ip);
        }
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        Check(entry && octets && ASN1_OCTET_STRING_set(octets, bytes, length), "IP address");
        GENERAL_NAME_set0_value(entry, GEN_IPADD, octets);
        sk_GENERAL_NAME_push(names.get(), entry);
    }
    Check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, 0) == 1,
          "subjectAltName");
}

std::shared_ptr<boost::asio::ssl::context> NewContext(boost::asio::ssl::context::method method) {
    auto context = std::make_shared<boost::asio::ssl::context>(method);
    Check(SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) == 1,
          "minimum TLS version");
    return context;
}

}  // namespace

struct TestCertificateAuthority::Impl {
    EvpPkeyPtr key;
    X509Ptr certificate;
    std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(std::string commonName)
    : impl(std::make_unique<Impl>()) {
    impl->key = NewKey();
    impl->certificate = NewCertificate(impl->key.get(), commonName);
    X509* root = impl->certificate.get();
    Check(X509_set_issuer_name(root, X509_get_subject_name(root)) == 1, "issuer");
    AddExtension(root, root, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(root, root, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    AddExtension(root, root, NID_subject_key_identifier, "hash");
    Check(X509_sign(root, impl->key.get(), EVP_sha256()) > 0, "root signature");
    impl->pem = CertificatePem(root);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

std::string TestCertificateAuthority::RootPem() const {
    return impl->pem;
}

void TestCertificateAuthority::WriteBundle(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    std::ofstream output(folder / "cacert.pem", std::ios::binary | std::ios::trunc);
    output.write(impl->pem.data(), static_cast<std::streamsize>(impl->pem.size()));
    output.close();
    if (!output)
        throw std::runtime_error("test CA: cannot write " + (folder / "cacert.pem").string());
}

TestCertificateAuthority::Leaf TestCertificateAuthority::Issue(
    std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) const {
    EvpPkeyPtr key = NewKey();
    const std::string commonName = !dnsNames.empty()
                                       ? dnsNames.front()
                                       : (!ipAddresses.empty() ? ipAddresses.front() : "test leaf");
    X509Ptr certificate = NewCertificate(key.get(), commonName);
    X509* leaf = certificate.get();
    X509* root = impl->certificate.get();
    Check(X509_set_issuer_name(leaf, X509_get_subject_name(root)) == 1, "issuer");
    AddExtension(leaf, root, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(leaf, root, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(leaf, root, NID_ext_key_usage, "serverAuth");
    AddExtension(leaf, root, NID_authority_key_identifier, "keyid:always");
    if (!dnsNames.empty() || !ipAddresses.empty()) {
        AddSubjectAltNames(leaf, dnsNames, ipAddresses);
    }
    // The root's key is only read here; signing with a shared key is thread safe in OpenSSL 3.
    Check(X509_sign(leaf, impl->key.get(), EVP_sha256()) > 0, "leaf signature");
    return Leaf{CertificatePem(leaf), KeyPem(key.get())};
}

std::shared_ptr<boost::asio::ssl::context> TestCertificateAuthority::ServerContext(
    std::vector<std::string> dnsNames, std::vector<std::string> ipAddresses) const {
    const Leaf leaf = Issue(std::move(dnsNames), std::move(ipAddresses));
    auto context = NewContext(boost::asio::ssl::context::tls_server);
    context->set_options(boost::asio::ssl::context::default_workarounds |
                         boost::asio::ssl::context::single_dh_use);
    context->use_certificate_chain(boost::asio::buffer(leaf.CertificatePem));
    context->use_private_key(boost::asio::buffer(leaf.KeyPem), boost::asio::ssl::context::pem);
    return context;
}

std::shared_ptr<boost::asio::ssl::context> TestCertificateAuthority::ClientContext() const {
    auto context = NewContext(boost::asio::ssl::context::tls_client);
    context->add_certificate_authority(boost::asio::buffer(impl->pem));
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    return context;
}

}  // namespace lumora::test
