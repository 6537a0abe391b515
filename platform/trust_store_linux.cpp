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

#include "platform/desktop_user.h"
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

// Deletes the file when it holds only certificates for which `matches` is true. Answers whether
// it was deleted. Never raises.
template <typename Predicate>
bool DeleteFileOfOurs(const std::filesystem::path& path, Predicate matches) noexcept {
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

// The user-facing failure of a certificate tool: which one, and how it ended.
TrustStoreError ToolFailure(std::string_view tool, int status) {
    if (status < 0) {
        return TrustStoreError("无法安装本地根证书：无法运行 " + std::string(tool));
    }
    return TrustStoreError("无法安装本地根证书：" + std::string(tool) + " 失败（退出状态 " +
                           std::to_string(status) + "）");
}

// ---------------------------------------------------------------------------------------------
// System anchor folders.

constexpr std::string_view kAnchorPrefix = "vantro-local-root-";

struct AnchorLayout {
    const char* folder;
    const char* tool;
    std::vector<std::string> toolArguments;
    // The arguments after an anchor was taken away: Debian's tool follows a removed local
    // anchor only when it rebuilds its links afresh; otherwise the link to the removed file and
    // the hash link to that link stay behind, dangling.
    std::vector<std::string> removalArguments;
    const char* bundle;
    const char* extension;        // only files with this ending are read by the tool; empty: all
    const char* certutilPackage;  // the distribution's package that provides certutil
};

const std::vector<AnchorLayout>& AnchorLayouts() {
    static const std::vector<AnchorLayout> layouts = {
        {"/usr/local/share/ca-certificates",
         "update-ca-certificates",
         {},
         {"--fresh"},
         "/etc/ssl/certs/ca-certificates.crt",
         ".crt",
         "libnss3-tools"},
        {"/etc/pki/ca-trust/source/anchors",
         "update-ca-trust",
         {"extract"},
         {"extract"},
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
         "",
         "nss-tools"},
        {"/etc/ca-certificates/trust-source/anchors",
         "update-ca-trust",
         {"extract"},
         {"extract"},
         "/etc/ca-certificates/extracted/tls-ca-bundle.pem",
         "",
         "nss"},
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

// The anchor file this program writes for a certificate.
std::filesystem::path OurAnchorFile(const AnchorLayout& layout, const Thumbprint& thumbprint) {
    return std::filesystem::path(layout.folder) /
           (std::string(kAnchorPrefix) + Hex(thumbprint).substr(0, 16) + ".crt");
}

bool IsOurAnchorFile(const std::filesystem::path& path) {
    return path.filename().string().rfind(kAnchorPrefix, 0) == 0;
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

// True when the folder of the bundle (Debian's /etc/ssl/certs, where the tool links every
// anchor) holds a link to `anchor`.
bool LinkLeadsTo(const AnchorLayout& layout, const std::filesystem::path& anchor) {
    std::error_code error;
    for (std::filesystem::directory_iterator
             it(std::filesystem::path(layout.bundle).parent_path(), error),
         end;
         !error && it != end; it.increment(error)) {
        std::error_code linkError;
        if (it->is_symlink(linkError) &&
            std::filesystem::read_symlink(it->path(), linkError) == anchor) {
            return true;
        }
    }
    return false;
}

// `removed`: an anchor was taken away since the tool last ran.
void RunUpdateTool(const AnchorLayout& layout, bool removed = false) {
    const auto& arguments = removed ? layout.removalArguments : layout.toolArguments;
    std::vector<std::string> argv = {layout.tool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int status = RunProgram(argv);
    if (status != 0) throw ToolFailure(layout.tool, status);
}

// Takes our anchor files out that hold only certificates matching `matches`, and lets the
// update tool drop them from the bundle. Never raises.
template <typename Predicate>
void DeleteOurAnchors(const AnchorLayout& layout, Predicate matches) noexcept {
    try {
        bool changed = false;
        for (const auto& file : AnchorFiles(layout)) {
            if (IsOurAnchorFile(file)) changed = DeleteFileOfOurs(file, matches) || changed;
        }
        // The anchor is gone either way; the bundle follows at the tool's next run.
        if (changed) RunUpdateTool(layout, true);
    } catch (...) {
    }
}

// SteamOS replaces its system partition on an update and keeps only the files that the entries
// of "/etc/atomic-update.conf.d" list. While an anchor of ours exists, our entry lists it and the
// hosts file; without one the entry goes. Where the folder does not exist nothing is written.
std::optional<std::filesystem::path>& AtomicUpdateFolderOverride() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

void KeepAcrossSystemUpdates(const AnchorLayout& layout) noexcept {
    try {
        const std::filesystem::path folder =
            AtomicUpdateFolderOverride().value_or("/etc/atomic-update.conf.d");
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) return;
        std::vector<std::string> ours;
        for (const auto& file : AnchorFiles(layout)) {
            if (IsOurAnchorFile(file)) ours.push_back(file.string());
        }
        std::sort(ours.begin(), ours.end());
        const auto entry = folder / "vantro-accelerator.conf";
        if (ours.empty()) {
            std::filesystem::remove(entry, error);
            return;
        }
        std::string text = "/etc/hosts\n";
        for (const auto& file : ours) text += file + "\n";
        ReplaceFile(entry, text, 0644);
    } catch (...) {
        // Only an OS update is affected; the trust itself is in place.
    }
}

// ---------------------------------------------------------------------------------------------
// NSS shared databases.

constexpr const char* kNssNickname = "Vantro Local Root";

// The home folder whose browsers are meant: HOME, except in a root process started for a
// desktop user (sudo, pkexec) whose HOME is root's own, where it is that user's home.
std::optional<std::filesystem::path> BrowserHome() {
    const char* home = std::getenv("HOME");
    if (::geteuid() == 0) {
        const auto user = DesktopUserOfRootProcess();
        const auto rootHome = HomeOfUser(0);
        if (user && (home == nullptr || *home == '\0' ||
                     (rootHome && std::filesystem::path(home) == *rootHome))) {
            return user->home;
        }
    }
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

struct NssDatabase {
    std::filesystem::path folder;
    bool createWhenMissing;
};

// Every NSS database of the user's browsers: Chromium's older "~/.pki/nssdb" and newer
// "~/.local/share/pki/nssdb" where they exist (the newer one is created, as Chromium does, only
// when neither exists), and every Firefox profile holding a "cert9.db", also of the snap and
// flatpak packages.
std::vector<NssDatabase> NssDatabases() {
    const auto home = BrowserHome();
    if (!home || !FindProgram("certutil")) return {};
    std::error_code error;
    const auto legacy = *home / ".pki" / "nssdb";
    const auto shared = *home / ".local" / "share" / "pki" / "nssdb";
    std::vector<NssDatabase> databases;
    if (std::filesystem::is_directory(legacy, error)) databases.push_back({legacy, false});
    if (std::filesystem::is_directory(shared, error)) databases.push_back({shared, false});
    if (databases.empty()) databases.push_back({shared, true});

    const std::filesystem::path firefoxFolders[] = {
        *home / ".mozilla" / "firefox",
        *home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
        *home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
    };
    for (const auto& folder : firefoxFolders) {
        std::vector<std::filesystem::path> profiles;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code statusError;
            if (it->is_directory(statusError) &&
                std::filesystem::is_regular_file(it->path() / "cert9.db", statusError)) {
                profiles.push_back(it->path());
            }
        }
        error.clear();
        std::sort(profiles.begin(), profiles.end());
        for (auto& profile : profiles) databases.push_back({std::move(profile), false});
    }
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
    const auto home = BrowserHome();
    struct stat owner {};
    if (!home || ::stat(home->c_str(), &owner) != 0 || owner.st_uid == 0) return;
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

// Adds the certificate under our nickname unless the database already trusts it. Answers
// whether this call added it.
bool AddToNss(const NssDatabase& database, std::string_view der, const Thumbprint& thumbprint) {
    if (!NssDatabaseExists(database)) CreateNssDatabase(database);
    if (NssHolds(database, thumbprint)) return false;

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

    const int status = RunProgram({"certutil", "-A", "-d", NssDirectoryArgument(database), "-t",
                                   "C,,", "-n", kNssNickname, "-i", path});
    if (status != 0) throw ToolFailure("certutil", status);
    if (!NssHolds(database, thumbprint)) {
        throw std::runtime_error("certificate missing from " + database.folder.string() +
                                 " after certutil -A");
    }
    return true;
}

// Deletes the certificates under our nickname for which `matches` is true. "certutil -D" takes
// one certificate of the nickname per call and cannot say which, so it runs only while every
// certificate under the nickname is one `mayDelete` allows; the listing is read again after
// each round, and a bound stops a database that refuses deletion from looping forever.
template <typename Matches, typename MayDelete>
void DeleteFromNss(const NssDatabase& database, Matches matches, MayDelete mayDelete) noexcept {
    try {
        for (int round = 0; round < 16; ++round) {
            const auto certificates = NssCertificates(database, kNssNickname);
            if (std::none_of(certificates.begin(), certificates.end(), matches) ||
                !std::all_of(certificates.begin(), certificates.end(), mayDelete)) {
                return;
            }
            if (RunProgram({"certutil", "-D", "-d", NssDirectoryArgument(database), "-n",
                            kNssNickname}) != 0) {
                return;
            }
        }
    } catch (...) {
    }
}

auto HasThumbprint(const Thumbprint& thumbprint) {
    return [thumbprint](const FoundCertificate& found) {
        return ComputeThumbprint(found.der) == thumbprint;
    };
}

auto HasSubject(std::string subject) {
    return [subject = std::move(subject)](const FoundCertificate& found) {
        return found.subject == subject;
    };
}

// The distribution's anchor folder and its update tool (changing them needs root).
class AnchorTrustStore final : public TrustStore {
  public:
    bool Contains(const Thumbprint& thumbprint) override {
        const AnchorLayout* layout = FindAnchorLayout();
        return layout != nullptr && AnchorsHold(*layout, thumbprint) &&
               BundleHolds(*layout, thumbprint);
    }

    void Add(std::string_view der) override {
        const auto thumbprint = ComputeThumbprint(der);
        if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
        const std::string pem = PemOf(der);
        const AnchorLayout* layout = FindAnchorLayout();
        if (layout == nullptr) {
            throw TrustStoreError("无法安装本地根证书：未找到系统证书目录及其更新工具");
        }
        const auto anchor = OurAnchorFile(*layout, *thumbprint);
        bool wroteAnchor = false;
        try {
            if (!AnchorsHold(*layout, *thumbprint)) {
                ReplaceFile(anchor, pem, 0644);
                wroteAnchor = true;
            }
            if (wroteAnchor || !BundleHolds(*layout, *thumbprint)) {
                RunUpdateTool(*layout);
                if (!BundleHolds(*layout, *thumbprint)) {
                    throw TrustStoreError("无法安装本地根证书：" + std::string(layout->tool) +
                                          " 未把证书加入 " + layout->bundle);
                }
            }
        } catch (...) {
            // A half-trusted root would be completed by the next refresh anyone runs.
            if (wroteAnchor) {
                std::error_code ignored;
                std::filesystem::remove(anchor, ignored);
                // A refresh that wrote the bundle, or got as far as linking the anchor, is run
                // again so that neither the root nor a dangling link stays behind.
                try {
                    if (BundleHolds(*layout, *thumbprint) || LinkLeadsTo(*layout, anchor)) {
                        RunUpdateTool(*layout, true);
                    }
                } catch (...) {
                }
            }
            throw;
        }
        KeepAcrossSystemUpdates(*layout);
    }

    void Remove(std::string_view der) noexcept override {
        try {
            const auto thumbprint = ComputeThumbprint(der);
            if (!thumbprint) return;
            if (const AnchorLayout* layout = FindAnchorLayout()) {
                DeleteOurAnchors(*layout, HasThumbprint(*thumbprint));
                KeepAcrossSystemUpdates(*layout);
            }
        } catch (...) {
        }
    }

    void DeleteBySubject(std::string_view subject) noexcept override {
        try {
            if (const AnchorLayout* layout = FindAnchorLayout()) {
                DeleteOurAnchors(*layout, HasSubject(std::string(subject)));
                KeepAcrossSystemUpdates(*layout);
            }
        } catch (...) {
        }
    }
};

// The NSS databases of the user's browsers, through certutil.
class BrowserDatabaseStore final : public TrustStore {
  public:
    bool Contains(const Thumbprint& thumbprint) override {
        for (const auto& database : NssDatabases()) {
            if (!NssDatabaseExists(database) || !NssHolds(database, thumbprint)) return false;
        }
        return true;
    }

    void Add(std::string_view der) override {
        const auto thumbprint = ComputeThumbprint(der);
        if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
        std::vector<NssDatabase> addedTo;
        try {
            for (const auto& database : NssDatabases()) {
                if (AddToNss(database, der, *thumbprint)) addedTo.push_back(database);
            }
        } catch (...) {
            const auto subject = ParseCertificates(der);
            for (const auto& database : addedTo) {
                DeleteFromNss(database, HasThumbprint(*thumbprint),
                              HasSubject(subject.empty() ? std::string() : subject[0].subject));
            }
            throw;
        }
    }

    void Remove(std::string_view der) noexcept override {
        try {
            const auto thumbprint = ComputeThumbprint(der);
            const auto parsed = ParseCertificates(der);
            if (!thumbprint || parsed.empty()) return;
            for (const auto& database : NssDatabases()) {
                if (NssDatabaseExists(database)) {
                    DeleteFromNss(database, HasThumbprint(*thumbprint),
                                  HasSubject(parsed[0].subject));
                }
            }
        } catch (...) {
        }
    }

    void DeleteBySubject(std::string_view subject) noexcept override {
        try {
            for (const auto& database : NssDatabases()) {
                if (NssDatabaseExists(database)) {
                    DeleteFromNss(database, HasSubject(std::string(subject)),
                                  HasSubject(std::string(subject)));
                }
            }
        } catch (...) {
        }
    }

    std::vector<std::string> Limitations() override {
        if (FindProgram("certutil")) return {};
        const AnchorLayout* layout = FindAnchorLayout();
        const std::string package = layout != nullptr ? layout->certutilPackage : "libnss3-tools";
        return {"未安装 certutil（软件包 " + package +
                "），基于 Chromium 的浏览器将不信任 Vantro 加速器本地根证书"};
    }
};

// Parts changed one after the other, all or nothing.
class CombinedTrustStore final : public TrustStore {
  public:
    CombinedTrustStore(std::vector<std::shared_ptr<TrustStore>> first,
                       std::vector<std::shared_ptr<TrustStore>> later)
        : first(std::move(first)), later(std::move(later)) {}

    bool Contains(const Thumbprint& thumbprint) override {
        return HeldByAll(first, thumbprint) && HeldByAll(later, thumbprint);
    }

    void Add(std::string_view der) override {
        const auto thumbprint = ComputeThumbprint(der);
        if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
        std::vector<std::shared_ptr<TrustStore>> all = first;
        all.insert(all.end(), later.begin(), later.end());
        AddToAll(all, der, *thumbprint);
    }

    bool AddFirst(std::string_view der) override {
        const auto thumbprint = ComputeThumbprint(der);
        if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
        AddToAll(first, der, *thumbprint);
        return !HeldByAll(later, *thumbprint);
    }

    void AddRemaining(std::string_view der) override {
        const auto thumbprint = ComputeThumbprint(der);
        if (!thumbprint) throw std::runtime_error("cannot compute the certificate thumbprint");
        AddToAll(later, der, *thumbprint);
    }

    void Remove(std::string_view der) noexcept override {
        for (const auto& part : first) part->Remove(der);
        for (const auto& part : later) part->Remove(der);
    }

    void DeleteBySubject(std::string_view subject) noexcept override {
        for (const auto& part : first) part->DeleteBySubject(subject);
        for (const auto& part : later) part->DeleteBySubject(subject);
    }

    std::vector<std::string> Limitations() override {
        std::vector<std::string> all;
        for (const auto* parts : {&first, &later}) {
            for (const auto& part : *parts) {
                for (auto& limitation : part->Limitations()) all.push_back(std::move(limitation));
            }
        }
        return all;
    }

  private:
    static bool HeldByAll(const std::vector<std::shared_ptr<TrustStore>>& parts,
                          const Thumbprint& thumbprint) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const auto& part) { return part->Contains(thumbprint); });
    }

    static void AddToAll(const std::vector<std::shared_ptr<TrustStore>>& parts,
                         std::string_view der, const Thumbprint& thumbprint) {
        std::vector<TrustStore*> added;
        try {
            for (const auto& part : parts) {
                if (part->Contains(thumbprint)) continue;
                part->Add(der);
                added.push_back(part.get());
            }
        } catch (...) {
            // Each part undid its own half; the parts that took the certificate give it back.
            for (auto* part : added) part->Remove(der);
            throw;
        }
    }

    std::vector<std::shared_ptr<TrustStore>> first;
    std::vector<std::shared_ptr<TrustStore>> later;
};

// The names DirectoryTrustStore gives its files: 40 lower-case hex digits and ".der".
bool IsThumbprintName(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.size() == 44 && name.ends_with(".der") &&
           name.find_first_not_of("0123456789abcdef") == 40;
}

}  // namespace

void OverrideAtomicUpdateFolderForTesting(std::optional<std::filesystem::path> folder) {
    AtomicUpdateFolderOverride() = std::move(folder);
}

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

void DirectoryTrustStore::Remove(std::string_view der) noexcept {
    const auto thumbprint = ComputeThumbprint(der);
    if (thumbprint)
        DeleteFileOfOurs(folder / (Hex(*thumbprint) + ".der"), HasThumbprint(*thumbprint));
}

void DirectoryTrustStore::DeleteBySubject(std::string_view subject) noexcept {
    try {
        // The listing is taken first: deleting files changes the folder.
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code statusError;
            if (it->is_regular_file(statusError) && IsThumbprintName(it->path())) {
                files.push_back(it->path());
            }
        }
        for (const auto& file : files) DeleteFileOfOurs(file, HasSubject(std::string(subject)));
    } catch (...) {
    }
}

std::shared_ptr<TrustStore> SystemTrustStore() {
    return CombineTrustStores({BrowserTrustStore()}, {SystemAnchorStore()});
}

std::shared_ptr<TrustStore> SystemAnchorStore() {
    return std::make_shared<AnchorTrustStore>();
}

std::shared_ptr<TrustStore> BrowserTrustStore() {
    return std::make_shared<BrowserDatabaseStore>();
}

std::shared_ptr<TrustStore> CombineTrustStores(std::vector<std::shared_ptr<TrustStore>> parts,
                                               std::vector<std::shared_ptr<TrustStore>> later) {
    return std::make_shared<CombinedTrustStore>(std::move(parts), std::move(later));
}

}  // namespace lumora::platform
