#pragma once
// A private home for one setup test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, LOCALAPPDATA and
// TMPDIR point into a new temporary folder (restored and removed afterwards), no display is
// set, and small ZIP packages can be built for the install procedure.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::setup::test {

class SetupHome {
  public:
    SetupHome();
    ~SetupHome();
    SetupHome(const SetupHome&) = delete;
    SetupHome& operator=(const SetupHome&) = delete;

    const std::filesystem::path& Root() const { return root; }
    std::filesystem::path Home() const { return root / "home"; }
    std::filesystem::path ConfigHome() const { return root / "config"; }
    std::filesystem::path DataHome() const { return root / "data"; }
    std::filesystem::path Working() const { return root / "working"; }
    std::filesystem::path MenuLauncher() const;
    std::filesystem::path InstallRecord() const;
    // The environment of a child process started in this home ("NAME=value" items).
    std::vector<std::string> Environment() const;

  private:
    std::filesystem::path root;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// A ZIP archive (deflate) holding `files`, name to content; names ending in "/" are folders.
// Files named "VantroAccelerator" (any folder) get mode 0755, others 0644.
std::string MakeZip(const std::map<std::string, std::string>& files);

// A small application package: the four required entries, the three configuration files and
// a page file, each holding `tag` so that tests tell packages apart.
std::map<std::string, std::string> SmallPackageFiles(const std::string& tag);

std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& content);

// The argument vector of the Exec key of a desktop entry, decoded as a desktop launches it.
std::vector<std::string> LauncherCommand(const std::string& entry);
// The value of `key` in the [Desktop Entry] group, unescaped.
std::string LauncherValue(const std::string& entry, const std::string& key);

// Private, empty, root-owned tmpfs folders over /usr/local and /usr/share/polkit-1 (with
// "bin", "libexec" and "actions" in them), in this process's mount namespace only: where the
// setup's administrator step places the system helper and its polkit action. Needs root and the
// private namespaces; raises std::runtime_error when a step fails.
void MountPrivateSystemFolders();

// Runs `arguments` in `folder` with `environment`; answers the exit code and the output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       const std::filesystem::path& folder = {});

}  // namespace lumora::setup::test
