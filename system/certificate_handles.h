#pragma once
// Owning holders for the OpenSSL objects the certificate authority works with.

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

}  // namespace lumora
