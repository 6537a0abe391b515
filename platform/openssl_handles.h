#pragma once
// Owning holders for the OpenSSL objects the certificate authority, the trust store and the
// upstream connections work with (OpenSSL is the same on every platform; the holders live here
// so all of them can share them).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace lumora {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Handle = std::unique_ptr<X509, X509Free>;

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyHandle = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct X509ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using X509ExtensionHandle = std::unique_ptr<X509_EXTENSION, X509ExtensionFree>;

struct SslFree {
    void operator()(SSL* connection) const { SSL_free(connection); }
};
using SslHandle = std::unique_ptr<SSL, SslFree>;

struct SslSessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslSessionHandle = std::unique_ptr<SSL_SESSION, SslSessionFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioHandle = std::unique_ptr<BIO, BioFree>;

}  // namespace lumora
