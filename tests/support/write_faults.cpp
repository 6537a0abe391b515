#include "tests/support/write_faults.h"

#include <sys/mount.h>

#include <cerrno>

#include <fstream>
#include <string_view>
#include <utility>

#include "platform/file_writing.h"

namespace lumora::test {

SmallDisk::SmallDisk(std::filesystem::path where, std::size_t bytes) : folder(std::move(where)) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
}

void SmallDisk::Fill(std::size_t spare) const {
    const auto filler = folder / "filler";
    {
        std::ofstream fill(filler, std::ios::binary | std::ios::app);
        const std::string chunk(512, 'x');
        while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) fill.flush();
    }
    const auto size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size > spare ? size - spare : 0);
}

void SmallDisk::Empty() const {
    std::filesystem::remove(folder / "filler");
}

WriteFault::WriteFault(std::string stage, std::function<int()> action,
                       std::optional<std::filesystem::path> target) {
    platform::SetFileWriteFaultHookForTesting(
        [stage = std::move(stage), action = std::move(action), target = std::move(target)](
            std::string_view at, const std::filesystem::path& written) {
            return at == stage && (!target || written == *target) ? action() : 0;
        });
}

WriteFault::WriteFault(std::string stage, int error, std::optional<std::filesystem::path> target)
    : WriteFault(std::move(stage), [error] { return error; }, std::move(target)) {}

WriteFault::~WriteFault() {
    platform::SetFileWriteFaultHookForTesting({});
}

InjectedFailure::InjectedFailure(const WriteFailure& failure, const SmallDisk& disk,
                                 const std::filesystem::path& target)
    : disk(disk) {
    if (failure.stage) {
        fault.emplace(failure.stage, EIO, target);
    } else {
        disk.Fill();
    }
}

InjectedFailure::~InjectedFailure() {
    fault.reset();
    disk.Empty();
}

}  // namespace lumora::test
