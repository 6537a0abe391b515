#pragma once
// Certificates as the trust stores meet them: in PEM or DER files and in the output of
// certificate tools. Parsing, matching by thumbprint or subject, and the deletion of files that
// hold only certificates of ours. Shared by the stores of trust_store.h, system_anchors.h and
// browser_trust.h; nothing here is tied to an operating system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trust_store.h"

namespace lumora::platform {

// One certificate found in a file, with the exact text it came from (a PEM block, or the
// whole file for DER) so that the rest of a file can be written back untouched.
struct FoundCertificate {
    std::string der;
    std::string subject;  // one-line form, attributes in the certificate's order
    std::string source;
};

using CertificateMatch = std::function<bool(const FoundCertificate&)>;

// Every certificate of a PEM text (blocks "CERTIFICATE", "TRUSTED CERTIFICATE" or
// "X509 CERTIFICATE"), or of a single DER certificate. Unreadable blocks are skipped.
std::vector<FoundCertificate> ParseCertificates(std::string_view content);

// The PEM text of a DER certificate. Raises std::runtime_error when `der` is not one.
std::string PemOf(std::string_view der);

// Lower-case hex digits of a thumbprint.
std::string Hex(const Thumbprint& thumbprint);

bool HoldsThumbprint(const std::vector<FoundCertificate>& certificates,
                     const Thumbprint& thumbprint);

// Matches for DeleteFileOfOurs and the stores' deletions.
CertificateMatch HasThumbprint(const Thumbprint& thumbprint);
CertificateMatch HasSubject(std::string subject);

// The whole content of a file; empty when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes a complete new file beside `path` and renames it into place (synced), so readers (the
// update tools, other processes) never see half a certificate; the file ends with the
// permission bits `mode`. Raises std::exception on failure, leaving no temporary file.
void WriteWholeFile(const std::filesystem::path& path, std::string_view content,
                    std::uint32_t mode);

// Deletes the file when it holds only certificates for which `matches` is true. Answers whether
// it was deleted. Never raises.
bool DeleteFileOfOurs(const std::filesystem::path& path, const CertificateMatch& matches) noexcept;

// The user-facing failure of a certificate tool: which one, and how it ended (a negative
// status: it could not be run).
TrustStoreError ToolFailure(std::string_view tool, int status);

}  // namespace lumora::platform
