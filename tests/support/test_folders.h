#pragma once
// A private data folder (LOCALAPPDATA) and application folder (the injected executable folder)
// for one test, removed again when the test ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::test {

class TestFolders {
  public:
    // Creates a fresh temporary root with "data", "app" and "home" folders, points LOCALAPPDATA
    // at "data", HOME at "home" (XDG_CONFIG_HOME unset; both restored afterwards) and the
    // executable folder at "app". With `withShippedData` the shipped
    // configuration files of data/ are copied into "app".
    explicit TestFolders(bool withShippedData = false);
    ~TestFolders();
    TestFolders(const TestFolders&) = delete;
    TestFolders& operator=(const TestFolders&) = delete;

    const std::filesystem::path& Root() const { return root; }
    // The per-user data root that AppDataRoot() answers ("data/Lumora").
    std::filesystem::path DataRoot() const { return root / "data" / "Lumora"; }
    const std::filesystem::path& AppDir() const { return appDir; }

    // Writes a file (relative to the application folder) with the given bytes.
    void WriteAppFile(std::string_view name, std::string_view content) const;

  private:
    std::filesystem::path root;
    std::filesystem::path appDir;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
};

// The shipped data folder of the source tree.
std::filesystem::path ShippedDataDir();

}  // namespace lumora::test
