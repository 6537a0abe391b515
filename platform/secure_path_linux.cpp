#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/secure_path.h"

namespace lumora::platform {
namespace {

// More links than this on the way is taken as a loop.
constexpr int kMaxLinks = 40;

bool OthersMayWrite(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

bool IsRootControlled(const std::filesystem::path& path) noexcept {
    try {
        if (!path.is_absolute()) return false;
        // The components still to walk, the next one at the back.
        std::vector<std::string> pending;
        for (const auto& part : path.lexically_normal().relative_path()) {
            pending.insert(pending.begin(), part.string());
        }
        std::filesystem::path reached = "/";
        struct stat info {};
        if (::lstat("/", &info) != 0 || info.st_uid != 0 || OthersMayWrite(info)) return false;
        int links = 0;
        while (!pending.empty()) {
            const std::string part = pending.back();
            pending.pop_back();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                reached = reached.parent_path();
                continue;
            }
            const std::filesystem::path next = reached / part;
            if (::lstat(next.c_str(), &info) != 0 || info.st_uid != 0) return false;
            if (S_ISLNK(info.st_mode)) {
                // The link itself cannot change (its folder is root's); where it leads is walked
                // like the rest of the path.
                if (++links > kMaxLinks) return false;
                const std::filesystem::path target = std::filesystem::read_symlink(next);
                if (target.is_absolute()) reached = "/";
                std::vector<std::string> parts;
                for (const auto& piece : target.relative_path()) parts.push_back(piece.string());
                for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
                continue;
            }
            const bool last = pending.empty();
            if (last) return S_ISREG(info.st_mode) && !OthersMayWrite(info);
            if (!S_ISDIR(info.st_mode)) return false;
            // Others may add entries to a sticky folder but not rename or remove root's.
            if (OthersMayWrite(info) && (info.st_mode & S_ISVTX) == 0) return false;
            reached = next;
        }
        return false;  // the path named a folder
    } catch (...) {
        return false;
    }
}

bool IsRootOwnedFile(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
           !OthersMayWrite(info);
}

}  // namespace lumora::platform
