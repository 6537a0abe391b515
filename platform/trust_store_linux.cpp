#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/openssl_handles.h"
#include "platform/process.h"
#include "platform/trust_store.h"

namespace lumora::platform {
namespace {

// One certificate found in a file, with the exact text it came from (a PEM block, or the
// whole file for DER) so that the rest of a file can be written back untouched.
struct FoundCertificate {
    std::string der;
    std::string subject;
    std::string source;
};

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

// Every certificate of a PEM text (blocks "CERTIFICATE", "TRUSTED CERTIFICATE" or
// "X509 CERTIFICATE"), or of a single DER certificate. Unreadable blocks are skipped.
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

// Writes a complete new file beside the target and renames it into place, so readers (the
// update tools, other processes) never see half a certificate.
void ReplaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a file in " + path.parent_path().string());
    std::size_t done = 0;
    bool ok = ::fchmod(fd, mode) == 0;
    while (ok && done < content.size()) {
        const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        ok = count > 0;
        if (ok) done += static_cast<std::size_t>(count);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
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

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool SubjectContains(const FoundCertificate& certificate, std::string_view text) {
    return Lower(certificate.subject).find(Lower(text)) != std::string::npos;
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

// Removes the certificates whose subject contains `text` from one file: the file goes when
// nothing else is left in it, otherwise the other blocks are written back as they were.
// Answers whether the file changed. Never raises.
bool DeleteMatchingFromFile(const std::filesystem::path& path, std::string_view text) noexcept {
    try {
        const auto content = ReadWholeFile(path);
        if (!content) return false;
        const auto certificates = ParseCertificates(*content);
        std::string kept;
        bool matched = false, keptAny = false;
        for (const auto& certificate : certificates) {
            if (SubjectContains(certificate, text)) {
                matched = true;
            } else {
                kept += certificate.source + "\n";
                keptAny = true;
            }
        }
        if (!matched) return false;
        if (!keptAny) {
            std::error_code ignored;
            return std::filesystem::remove(path, ignored);
        }
        struct stat info {};
        const mode_t mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
        ReplaceFile(path, kept, mode);
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// System anchor folders.

struct AnchorLayout {
    const char* folder;
    const char* tool;
    std::vector<std::string> toolArguments;
    const char* bundle;
    const char* extension;  // only files with this ending are read by the tool; empty: all
};

const std::vector<AnchorLayout>& AnchorLayouts() {
    static const std::vector<AnchorLayout> layouts = {
        {"/usr/local/share/ca-certificates",
         "update-ca-certificates",
         {},
         "/etc/ssl/certs/ca-certificates.crt",
         ".crt"},
        {"/etc/pki/ca-trust/source/anchors",
         "update-ca-trust",
         {"extract"},
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
         ""},
        {"/etc/ca-certificates/trust-source/anchors",
         "update-ca-trust",
         {"extract"},
         "/etc/ca-certificates/extracted/tls-ca-bundle.pem",
         ""},
    };
    return layouts;
}

const AnchorLayout* FindAnchorLayout() {
    for (const auto& layout : AnchorLayouts()) {
        std::error_code error;
        if (std::filesystem::is_directory(layout.folder, error) && FindProgram(layout.tool)) {
            return &layout;
        }
    }
    return nullptr;
}

std::vector<std::filesystem::path> AnchorFiles(const AnchorLayout& layout) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(layout.folder, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code statusError;
        if (!it->is_regular_file(statusError)) continue;
        const std::string name = it->path().filename().string();
        const std::string_view extension = layout.extension;
        if (name.size() < extension.size() ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
            continue;
        }
        files.push_back(it->path());
    }
    return files;
}

bool AnchorsHold(const AnchorLayout& layout, const Thumbprint& thumbprint) {
    for (const auto& file : AnchorFiles(layout)) {
        const auto content = ReadWholeFile(file);
        if (content && HoldsThumbprint(ParseCertificates(*content), thumbprint)) return true;
    }
    return false;
}

bool BundleHolds(const AnchorLayout& layout, const Thumbprint& thumbprint) {
    const auto content = ReadWholeFile(layout.bundle);
    return content && HoldsThumbprint(ParseCertificates(*content), thumbprint);
}

void RunUpdateTool(const AnchorLayout& layout) {
    std::vector<std::string> argv = {layout.tool};
    argv.insert(argv.end(), layout.toolArguments.begin(), layout.toolArguments.end());
    std::string output;
    const int status = RunProgram(argv, &output);
    if (status != 0) {
        throw std::runtime_error(std::string(layout.tool) + " failed with status " +
                                 std::to_string(status) + ": " + output);
    }
}

// ---------------------------------------------------------------------------------------------
// NSS shared databases.

constexpr const char* kNssNickname = "Vantro Local Root";

struct NssDatabase {
    std::filesystem::path folder;
    bool createWhenMissing;
};

std::vector<NssDatabase> NssDatabases() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || !FindProgram("certutil")) return {};
    const std::filesystem::path base(home);
    std::vector<NssDatabase> databases = {{base / ".pki" / "nssdb", true}};
    std::error_code error;
    const auto shared = base / ".local" / "share" / "pki" / "nssdb";
    if (std::filesystem::is_directory(shared, error)) databases.push_back({shared, false});
    return databases;
}

bool NssDatabaseExists(const NssDatabase& database) {
    std::error_code error;
    return std::filesystem::is_regular_file(database.folder / "cert9.db", error);
}

std::string NssDirectoryArgument(const NssDatabase& database) {
    return "sql:" + database.folder.string();
}

// The nicknames of "certutil -L": every line after the two header lines ends in the trust
// attributes ("C,,", "CT,C,C"), and the nickname (which may hold blanks) is what precedes them.
std::vector<std::string> NssNicknames(const NssDatabase& database) {
    std::string output;
    if (RunProgram({"certutil", "-L", "-d", NssDirectoryArgument(database)}, &output) != 0)
        return {};
    std::vector<std::string> nicknames;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
            line.pop_back();
        }
        const std::size_t gap = line.find_last_of(" \t");
        if (gap == std::string::npos) continue;
        const std::string trust = line.substr(gap + 1);
        if (std::count(trust.begin(), trust.end(), ',') != 2 ||
            trust.find('/') != std::string::npos) {
            continue;
        }
        std::string nickname = line.substr(0, gap);
        while (!nickname.empty() && (nickname.back() == ' ' || nickname.back() == '\t')) {
            nickname.pop_back();
        }
        if (!nickname.empty() && nickname != "Certificate Nickname") nicknames.push_back(nickname);
    }
    return nicknames;
}

std::vector<FoundCertificate> NssCertificates(const NssDatabase& database,
                                              const std::string& nickname) {
    std::string output;
    if (RunProgram({"certutil", "-L", "-d", NssDirectoryArgument(database), "-n", nickname, "-a"},
                   &output) != 0) {
        return {};
    }
    return ParseCertificates(output);
}

bool NssHolds(const NssDatabase& database, const Thumbprint& thumbprint) {
    for (const auto& nickname : NssNicknames(database)) {
        if (HoldsThumbprint(NssCertificates(database, nickname), thumbprint)) return true;
    }
    return false;
}

// Creates the database with an empty password. When root makes it inside a home folder that
// belongs to someone else, the new folders and files are handed to that owner so that the
// user's browser can still open and change them.
void CreateNssDatabase(const NssDatabase& database) {
    std::vector<std::filesystem::path> created;
    std::vector<std::filesystem::path> missing;
    for (auto folder = database.folder; !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        std::error_code error;
        if (std::filesystem::exists(folder, error)) break;
        missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error("cannot create " + it->string());
        }
        created.push_back(*it);
    }
    std::string output;
    const int status = RunProgram(
        {"certutil", "-N", "--empty-password", "-d", NssDirectoryArgument(database)}, &output);
    if (status != 0) {
        throw std::runtime_error("certutil -N failed with status " + std::to_string(status) + ": " +
                                 output);
    }
    if (::geteuid() != 0) return;
    const char* home = std::getenv("HOME");
    struct stat owner {};
    if (home == nullptr || ::stat(home, &owner) != 0 || owner.st_uid == 0) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(database.folder, error)) {
        created.push_back(entry.path());
    }
    for (const auto& path : created) {
        if (::lchown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
            // The database works for root anyway; the user's browser may not be able to change it.
        }
    }
}

void AddToNss(const NssDatabase& database, std::string_view der, const Thumbprint& thumbprint) {
    if (!NssDatabaseExists(database)) CreateNssDatabase(database);
    if (NssHolds(database, thumbprint)) return;

    // certutil reads the certificate from a file; a private temporary one is used.
    std::string path = (std::filesystem::temp_directory_path() / "lumora-root-XXXXXX").string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    ::close(fd);
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{path};
    ReplaceFile(path, PemOf(der), 0600);

    std::string output;
    const int status = RunProgram({"certutil", "-A", "-d", NssDirectoryArgument(database), "-t",
                                   "C,,", "-n", kNssNickname, "-i", path},
                                  &output);
    if (status != 0) {
        throw std::runtime_error("certutil -A failed with status " + std::to_string(status) + ": " +
                                 output);
    }
    if (!NssHolds(database, thumbprint)) {
        throw std::runtime_error("certificate missing from " + database.folder.string() +
                                 " after certutil -A");
    }
}

void DeleteFromNss(const NssDatabase& database, std::string_view text) noexcept {
    try {
        // "certutil -D" removes one certificate per call and certificates of one subject share
        // a nickname, so the listing is read again after each round. A bound stops a database
        // that refuses deletion from looping forever.
        for (int round = 0; round < 64; ++round) {
            bool deleted = false;
            for (const auto& nickname : NssNicknames(database)) {
                const auto certificates = NssCertificates(database, nickname);
                const bool matches = std::any_of(
                    certificates.begin(), certificates.end(),
                    [&](const FoundCertificate& found) { return SubjectContains(found, text); });
                if (!matches) continue;
                if (RunProgram({"certutil", "-D", "-d", NssDirectoryArgument(database), "-n",
                                nickname}) == 0) {
                    deleted = true;
                }
            }
            if (!deleted) return;
        }
    } catch (...) {
    }
}

class LinuxSystemTrustStore final : public TrustStore {
  public:
    bool Contains(const Thumbprint& thumbprint) override {
        const AnchorLayout* layout = FindAnchorLayout();
        if (layout == nullptr || !AnchorsHold(*layout, thumbprint) ||
            !BundleHolds(*layout, thumbprint)) {
            return false;
        }
        for (const auto& database : NssDatabases()) {
            if (!NssDatabaseExists(database) || !NssHolds(database, thumbprint)) return false;
        }
        return true;
    }

    void Add(std::string_view der) override {
        const auto thumbprint = ComputeThumbprint(der);
        if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
        const std::string pem = PemOf(der);
        const AnchorLayout* layout = FindAnchorLayout();
        if (layout == nullptr) {
            throw std::runtime_error(
                "no system trust anchor folder with its update tool was found");
        }
        bool changed = false;
        if (!AnchorsHold(*layout, *thumbprint)) {
            const auto name = "vantro-local-root-" + Hex(*thumbprint).substr(0, 16) + ".crt";
            ReplaceFile(std::filesystem::path(layout->folder) / name, pem, 0644);
            changed = true;
        }
        if (changed || !BundleHolds(*layout, *thumbprint)) {
            RunUpdateTool(*layout);
            if (!BundleHolds(*layout, *thumbprint)) {
                throw std::runtime_error(std::string("certificate missing from ") + layout->bundle +
                                         " after " + layout->tool);
            }
        }
        for (const auto& database : NssDatabases()) AddToNss(database, der, *thumbprint);
    }

    void DeleteBySubject(std::string_view text) noexcept override {
        try {
            if (const AnchorLayout* layout = FindAnchorLayout()) {
                bool changed = false;
                for (const auto& file : AnchorFiles(*layout)) {
                    changed = DeleteMatchingFromFile(file, text) || changed;
                }
                if (changed) {
                    try {
                        RunUpdateTool(*layout);
                    } catch (...) {
                        // The anchor is gone; the bundle follows at the tool's next run.
                    }
                }
            }
            for (const auto& database : NssDatabases()) {
                if (NssDatabaseExists(database)) DeleteFromNss(database, text);
            }
        } catch (...) {
        }
    }
};

}  // namespace

std::optional<Thumbprint> ComputeThumbprint(std::string_view der) {
    Thumbprint digest{};
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 ||
        size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

DirectoryTrustStore::DirectoryTrustStore(std::filesystem::path folder)
    : folder(std::move(folder)) {}

bool DirectoryTrustStore::Contains(const Thumbprint& thumbprint) {
    if (!std::filesystem::exists(folder)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code error;
        if (!entry.is_regular_file(error)) continue;
        const auto content = ReadWholeFile(entry.path());
        if (content && HoldsThumbprint(ParseCertificates(*content), thumbprint)) return true;
    }
    return false;
}

void DirectoryTrustStore::Add(std::string_view der) {
    const auto thumbprint = ComputeThumbprint(der);
    if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
    if (ParseCertificates(der).empty()) throw std::runtime_error("not a DER certificate");
    if (Contains(*thumbprint)) return;
    std::filesystem::create_directories(folder);
    ReplaceFile(folder / (Hex(*thumbprint) + ".der"), der, 0644);
}

void DirectoryTrustStore::DeleteBySubject(std::string_view text) noexcept {
    try {
        // The listing is taken first: deleting and rewriting files changes the folder.
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code statusError;
            if (it->is_regular_file(statusError)) files.push_back(it->path());
        }
        for (const auto& file : files) DeleteMatchingFromFile(file, text);
    } catch (...) {
    }
}

std::shared_ptr<TrustStore> SystemTrustStore() {
    return std::make_shared<LinuxSystemTrustStore>();
}

}  // namespace lumora::platform
