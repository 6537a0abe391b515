#include "tests/support/app_world.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "files/app_files.h"
#include "tests/support/child_process.h"
#include "tests/support/test_helpers.h"

namespace lumora::test {
namespace {

void BindMount(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("mount over " + target.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

const std::vector<std::string> AppWorld::kEdgeNames = {"steamstore-a.akamaihd.net",
                                                       "steamcommunity-a.akamaihd.net"};

AppWorld::AppWorld() : root(folders.Root()), appDir(root / "installed") {
    std::filesystem::create_directories(appDir);
    const std::filesystem::path built(LUMORA_APP_DIR);
    for (const char* name :
         {"VantroAccelerator", "appsettings.json", "steam-rules.json", "version.txt"}) {
        std::filesystem::copy_file(built / name, appDir / name);
    }
    // The privileged helper, for runs of the application as a desktop user.
    if (std::filesystem::exists(built / "vantro-privileged-helper")) {
        std::filesystem::copy_file(built / "vantro-privileged-helper",
                                   appDir / "vantro-privileged-helper");
    }
    for (const char* folder : {"ui", "icons"}) {
        if (std::filesystem::is_directory(built / folder)) {
            std::filesystem::copy(built / folder, appDir / folder,
                                  std::filesystem::copy_options::recursive);
        }
    }
    // Test edges and resolver: the CA bundle of the test CA, no address pools, DoH on loopback.
    // The probes' time limits hold for a loaded machine: a probe of an edge that answers must
    // not run out of time (one of an edge that is not there is refused at once).
    ca.WriteBundle(appDir);
    WriteTextFile(appDir / "cdn-ip-pools.json", R"({"Akamai": [], "Fastly": []})");
    WriteTextFile(appDir / "appsettings.json",
                  R"({"Network": {"DnsProviders": [")" + doh.Url("/resolve") +
                      R"("], "ProbeTimeoutSeconds": 20, "ConnectTimeoutSeconds": 10}})");
    for (const auto& name : kEdgeNames) doh.SetAddresses(name, {kEdgeAddress});

    // System files of this mount namespace only.
    hostsFile = root / "etc-hosts";
    WriteTextFile(hostsFile, kUserHosts);
    BindMount(hostsFile, "/etc/hosts");
    // Root instances lock in /run, one per machine: each test gets a /run of its own.
    std::filesystem::create_directories(root / "run");
    BindMount(root / "run", "/run");
    const auto anchors = root / "anchors";
    const auto certs = root / "etc-ssl-certs";
    std::filesystem::create_directories(anchors);
    std::filesystem::copy(
        "/etc/ssl/certs", certs,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    BindMount(anchors, "/usr/local/share/ca-certificates");
    BindMount(certs, "/etc/ssl/certs");
    // The machine's own hooks of the trust-store update (Java key stores and the like) are no
    // part of these tests and take long; they get an empty folder.
    std::filesystem::create_directories(root / "update.d");
    if (std::filesystem::is_directory("/etc/ca-certificates/update.d")) {
        BindMount(root / "update.d", "/etc/ca-certificates/update.d");
    }
    std::filesystem::create_directories(root / "home");
}

bool AppWorld::MarkerExists() const {
    return std::filesystem::exists(DataRoot() / "acceleration-session.json");
}

void AppWorld::ReplaceRefreshTool(const std::string& body) {
    const auto tool = root / "update-ca-certificates";
    const bool mounted = std::filesystem::exists(tool);
    WriteTextFile(tool, "#!/bin/sh\n" + body);
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    if (!mounted) BindMount(tool, "/usr/sbin/update-ca-certificates");
}

std::vector<std::string> AppWorld::Command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{(appDir / "VantroAccelerator").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::vector<std::string> AppWorld::Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> environment{
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LOCALAPPDATA=" + (root / "data").string(), "HOME=" + (root / "home").string(),
        "LANG=C.UTF-8"};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::string AppWorld::Curl(const std::string& url, int* curlExit) const {
    const auto pem = root / "local-root.pem";
    WriteTextFile(pem, CertificateDerToPem(ReadTextFile(DataRoot() / "native-root-cert.der")));
    const auto body = root / "curl-body";
    std::filesystem::remove(body);
    ChildProcess curl({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", pem.string(), "-o",
                       body.string(), url},
                      {"PATH=/usr/bin:/bin"}, root / "curl-output");
    const int exit = curl.Wait();
    if (curlExit != nullptr) *curlExit = exit;
    return exit == 0 && std::filesystem::exists(body) ? ReadTextFile(body) : "";
}

}  // namespace lumora::test
