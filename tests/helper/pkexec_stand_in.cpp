#include "tests/helper/pkexec_stand_in.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lumora::test {
namespace {

namespace fs = std::filesystem;

void Check(bool ok, const std::string& step) {
    if (!ok) throw std::runtime_error(step + ": " + std::strerror(errno));
}

}  // namespace

void InstallPkexecStandIn(const fs::path& standIn, const fs::path& scratch) {
    const fs::path folder = scratch / "elevation";
    fs::create_directories(folder);
    const fs::path program = folder / "pkexec";
    fs::copy_file(standIn, program, fs::copy_options::overwrite_existing);
    Check(::chown(program.c_str(), 0, 0) == 0, "chown " + program.string());
    Check(::chmod(program.c_str(), 04755) == 0, "chmod " + program.string());
    Check(::chmod(folder.c_str(), 0755) == 0, "chmod " + folder.string());
    if (fs::exists("/usr/bin/pkexec")) {
        Check(::mount(program.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr) == 0,
              "bind mount over /usr/bin/pkexec");
    } else {
        Check(::mount(folder.c_str(), "/usr/local/bin", nullptr, MS_BIND, nullptr) == 0,
              "bind mount over /usr/local/bin");
    }
}

void MountPrivateHelperState() {
    constexpr const char* kHelperState = "/run/vantro-privileged-helper";
    fs::create_directories(kHelperState);
    Check(::mount("tmpfs", kHelperState, "tmpfs", 0, "mode=0700") == 0,
          std::string("tmpfs over ") + kHelperState);
}

}  // namespace lumora::test
