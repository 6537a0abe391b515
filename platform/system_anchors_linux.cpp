#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/browser_trust.h"
#include "platform/certificate_files.h"
#include "platform/process.h"
#include "platform/system_anchors.h"

namespace lumora::platform {
namespace {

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
void DeleteOurAnchors(const AnchorLayout& layout, const CertificateMatch& matches) noexcept {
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
        WriteWholeFile(entry, text, 0644);
    } catch (...) {
        // Only an OS update is affected; the trust itself is in place.
    }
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
                WriteWholeFile(anchor, pem, 0644);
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

}  // namespace

void OverrideAtomicUpdateFolderForTesting(std::optional<std::filesystem::path> folder) {
    AtomicUpdateFolderOverride() = std::move(folder);
}

std::string CertutilPackageOfDistribution() {
    const AnchorLayout* layout = FindAnchorLayout();
    return layout != nullptr ? layout->certutilPackage : "libnss3-tools";
}

std::shared_ptr<TrustStore> SystemTrustStore() {
    return CombineTrustStores({BrowserTrustStore()}, {SystemAnchorStore()});
}

std::shared_ptr<TrustStore> SystemAnchorStore() {
    return std::make_shared<AnchorTrustStore>();
}

}  // namespace lumora::platform
