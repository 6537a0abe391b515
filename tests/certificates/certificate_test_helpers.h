#pragma once
// Reading certificates back for the certificate-authority tests: names, extensions, validity,
// and throw-away certificates for filling trust stores.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "files/logger.h"
#include "platform/openssl_handles.h"

namespace lumora::test {

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream output(path, std::ios::binary | std::ios::trunc);
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline X509Handle DecodeDer(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return X509Handle(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

inline std::string Der(X509* certificate) {
    unsigned char* encoded = nullptr;
    const int size = i2d_X509(certificate, &encoded);
    if (size <= 0) throw std::runtime_error("i2d_X509");
    std::string der(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_free(encoded);
    return der;
}

inline std::string Pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// Every PEM certificate of `text`, as DER, in order.
inline std::vector<std::string> ParsePemCertificates(std::string_view text) {
    std::vector<std::string> found;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        found.push_back(Der(certificate));
        X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error();
    return found;
}

// The server certificate a TLS context presents (a new reference).
inline X509Handle ServerCertificate(boost::asio::ssl::context& context) {
    X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
    if (certificate == nullptr) return nullptr;
    X509_up_ref(certificate);
    return X509Handle(certificate);
}

// Subject entries in order as "short name=value".
inline std::vector<std::string> NameEntries(const X509_NAME* name) {
    std::vector<std::string> entries;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        entries.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) +
                          "=" +
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                      static_cast<std::size_t>(ASN1_STRING_length(value))));
    }
    return entries;
}

// Extensions in order as (short name, critical).
inline std::vector<std::pair<std::string, bool>> Extensions(X509* certificate) {
    std::vector<std::pair<std::string, bool>> extensions;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        extensions.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension))),
                                X509_EXTENSION_get_critical(extension) == 1);
    }
    return extensions;
}

inline std::vector<std::string> DnsNames(X509* certificate) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type != GEN_DNS) {
            names.push_back("<not DNS>");
            continue;
        }
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                           static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    GENERAL_NAMES_free(general);
    return names;
}

// (is a CA, path length or -1) from basicConstraints.
inline std::pair<bool, long> BasicConstraints(X509* certificate) {
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr));
    if (constraints == nullptr) return {false, -2};
    const std::pair<bool, long> result{
        constraints->ca != 0,
        constraints->pathlen != nullptr ? ASN1_INTEGER_get(constraints->pathlen) : -1};
    BASIC_CONSTRAINTS_free(constraints);
    return result;
}

inline std::time_t ToTime(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) throw std::runtime_error("ASN1_TIME_to_tm");
    return timegm(&parts);
}

inline std::string SerialBytes(X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    const bool negative = BN_is_negative(number);
    BN_free(number);
    if (negative) throw std::runtime_error("negative serial");
    return bytes;
}

inline std::string PublicKeyDer(X509* certificate) {
    unsigned char* encoded = nullptr;
    const int size = i2d_PUBKEY(X509_get0_pubkey(certificate), &encoded);
    std::string der(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_free(encoded);
    return der;
}

// A small self-signed certificate (EC P-256, or RSA 2048 with keyType "RSA") with the given
// subject entries, e.g. {{"CN", "Lumora Local Root"}}, and extensions given as configuration
// texts, e.g. {{NID_basic_constraints, "critical,CA:TRUE"}}; the key comes back through `keyOut`
// when wanted.
inline X509Handle SelfSigned(const std::vector<std::pair<std::string, std::string>>& subject,
                             EvpPkeyHandle* keyOut = nullptr, const char* keyType = "EC",
                             const std::vector<std::pair<int, std::string>>& extensions = {}) {
    EvpPkeyHandle key(std::string_view(keyType) == "RSA"
                          ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    X509Handle certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 30);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    for (const auto& [field, value] : subject) {
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    }
    X509_set_issuer_name(certificate.get(), name);
    for (const auto& [nid, value] : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (extension == nullptr) throw std::runtime_error("extension " + value);
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign");
    }
    if (keyOut != nullptr) *keyOut = std::move(key);
    return certificate;
}

// The result of verifying `leaf` for TLS servers with `root` as the only trust anchor
// (X509_V_OK when it verifies).
inline int VerifyUnder(X509* root, X509* leaf) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
    const int result =
        X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    ERR_clear_error();
    return result;
}

// Today's App-channel log text.
inline std::string AppLog(const Logger& logger) {
    return ReadBytes(logger.FileFor(LogChannel::App));
}

inline std::size_t CountOf(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace lumora::test
