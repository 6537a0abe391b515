#pragma once
// Faults for the writers of whole files: a small file system of their own that fills up, and a
// failing (or killing) stage of the file-writing helper.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumora::test {

// A tmpfs of `bytes` mounted over `folder` (created when missing), unmounted when the object
// ends. Mounting needs the test's private mount namespace; Mounted() tells whether it worked.
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path folder, std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted; }

    // Fills the free space with a file "filler" at the top of the disk to the last byte, then
    // gives `spare` bytes of it back.
    void Fill(std::size_t spare = 0) const;
    // Removes the filler.
    void Empty() const;

  private:
    std::filesystem::path folder;
    bool mounted = false;
};

// Makes one stage of every write ("written", "synced", "emptied"; of `target` only, when given)
// answer `action()`: an errno that the stage then fails with, or 0 to go on; the action may
// also kill the process. Removed when the object ends.
class WriteFault {
  public:
    WriteFault(std::string stage, std::function<int()> action,
               std::optional<std::filesystem::path> target = std::nullopt);
    // The stage fails with `error`.
    WriteFault(std::string stage, int error,
               std::optional<std::filesystem::path> target = std::nullopt);
    ~WriteFault();
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
};

// The faults every writer of a data file is tried with: a full disk, an I/O error while
// writing, an I/O error at the sync.
struct WriteFailure {
    const char* name;
    const char* stage;  // null: the disk is full
    const char* cause;  // the words the failure message ends with
};
inline constexpr WriteFailure kWriteFailures[] = {
    {"full disk", nullptr, "（磁盘空间不足）"},
    {"I/O error while writing", "written", "（磁盘读写错误）"},
    {"I/O error at the sync", "synced", "（磁盘读写错误）"},
};

// Brings `failure` about for writes of `target` on `disk` until the object ends; then the disk
// has room again.
class InjectedFailure {
  public:
    InjectedFailure(const WriteFailure& failure, const SmallDisk& disk,
                    const std::filesystem::path& target);
    ~InjectedFailure();
    InjectedFailure(const InjectedFailure&) = delete;
    InjectedFailure& operator=(const InjectedFailure&) = delete;

  private:
    const SmallDisk& disk;
    std::optional<WriteFault> fault;
};

}  // namespace lumora::test
