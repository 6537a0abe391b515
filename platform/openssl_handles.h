#pragma once
// Owning holders for the OpenSSL objects the certificate authority and the trust store work
// with (OpenSSL is the same on every platform; the holders live here so both can share them).

#include <openssl/bio.h>
#include <openssl/evp.h>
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

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioHandle = std::unique_ptr<BIO, BioFree>;

}  // namespace lumora
