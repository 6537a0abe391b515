#include "platform/certificate_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/file_writing.h"
#include "platform/openssl_handles.h"

namespace lumora::platform {
namespace {

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<FoundCertificate> Describe(X509* certificate, std::string source) {
    unsigned char* der = nullptr;
    const int derSize = i2d_X509(certificate, &der);
    if (derSize <= 0) return std::nullopt;
    FoundCertificate found{
        std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(derSize)),
        {},
        std::move(source)};
    OPENSSL_free(der);
    BioHandle text(BIO_new(BIO_s_mem()));
    // Attribute order as in the certificate, UTF-8 left readable.
    const unsigned long flags = XN_FLAG_RFC2253 & ~XN_FLAG_DN_REV & ~ASN1_STRFLGS_ESC_MSB;
    if (!text || X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0, flags) < 0) {
        return std::nullopt;
    }
    found.subject = BioText(text.get());
    return found;
}

}  // namespace

std::vector<FoundCertificate> ParseCertificates(std::string_view content) {
    std::vector<FoundCertificate> found;
    if (content.find("-----BEGIN ") == std::string_view::npos) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(content.data());
        X509Handle certificate(d2i_X509(nullptr, &cursor, static_cast<long>(content.size())));
        if (certificate &&
            cursor == reinterpret_cast<const unsigned char*>(content.data()) + content.size()) {
            if (auto described = Describe(certificate.get(), std::string(content))) {
                found.push_back(std::move(*described));
            }
        }
        return found;
    }
    std::size_t position = 0;
    while ((position = content.find("-----BEGIN ", position)) != std::string_view::npos) {
        const std::size_t labelStart = position + 11;
        const std::size_t labelEnd = content.find("-----", labelStart);
        if (labelEnd == std::string_view::npos) break;
        const std::string_view label = content.substr(labelStart, labelEnd - labelStart);
        const std::string endMarker = "-----END " + std::string(label) + "-----";
        const std::size_t end = content.find(endMarker, labelEnd);
        if (end == std::string_view::npos) break;
        const std::size_t blockEnd = end + endMarker.size();
        const std::string block(content.substr(position, blockEnd - position));
        position = blockEnd;
        if (label != "CERTIFICATE" && label != "TRUSTED CERTIFICATE" &&
            label != "X509 CERTIFICATE") {
            continue;
        }
        BioHandle bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
        X509Handle certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
        if (!certificate) continue;
        if (auto described = Describe(certificate.get(), block))
            found.push_back(std::move(*described));
    }
    return found;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::filesystem::path& path, std::string_view content,
                    std::uint32_t mode) {
    FileWriteOptions options;
    options.newFileMode = mode;
    options.privateMode = true;
    ReplaceFileContent(path, content, options);
}

std::string Hex(const Thumbprint& thumbprint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : thumbprint) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

bool HoldsThumbprint(const std::vector<FoundCertificate>& certificates,
                     const Thumbprint& thumbprint) {
    return std::any_of(
        certificates.begin(), certificates.end(),
        [&](const FoundCertificate& found) { return ComputeThumbprint(found.der) == thumbprint; });
}

std::string PemOf(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509Handle certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) throw std::runtime_error("not a DER certificate");
    BioHandle bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
        throw std::runtime_error("cannot encode the certificate as PEM");
    }
    return BioText(bio.get());
}

bool DeleteFileOfOurs(const std::filesystem::path& path, const CertificateMatch& matches) noexcept {
    try {
        const auto content = ReadWholeFile(path);
        if (!content) return false;
        const auto certificates = ParseCertificates(*content);
        if (certificates.empty() || !std::all_of(certificates.begin(), certificates.end(), matches))
            return false;
        std::error_code ignored;
        return std::filesystem::remove(path, ignored);
    } catch (...) {
        return false;
    }
}

TrustStoreError ToolFailure(std::string_view tool, int status) {
    if (status < 0) {
        return TrustStoreError("无法安装本地根证书：无法运行 " + std::string(tool));
    }
    return TrustStoreError("无法安装本地根证书：" + std::string(tool) + " 失败（退出状态 " +
                           std::to_string(status) + "）");
}

CertificateMatch HasThumbprint(const Thumbprint& thumbprint) {
    return [thumbprint](const FoundCertificate& found) {
        return ComputeThumbprint(found.der) == thumbprint;
    };
}

CertificateMatch HasSubject(std::string subject) {
    return [subject = std::move(subject)](const FoundCertificate& found) {
        return found.subject == subject;
    };
}

}  // namespace lumora::platform
