#include "setup/install_path.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace lumora::setup {
namespace {

bool EqualsIgnoreAsciiCase(std::string_view left, std::string_view right) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

std::filesystem::path ValidateInstallPath(std::string_view text) {
    const auto end = text.find_last_not_of(" \t");
    if (end == std::string_view::npos) throw std::runtime_error("安装路径无效");
    text = text.substr(0, end + 1);
    if (text.find('\0') != std::string_view::npos) throw std::runtime_error("安装路径无效");
    const std::filesystem::path normal =
        std::filesystem::path(std::string(text)).lexically_normal();
    if (!normal.is_absolute() || normal.native().front() != '/') {
        throw std::runtime_error("请选择有效的绝对安装路径");
    }
    return WithProgramFolder(normal);
}

std::filesystem::path WithProgramFolder(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().native();
    // A trailing separator names the same folder: "…/VantroAccelerator/" is already complete.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::filesystem::path normal(text);
    if (EqualsIgnoreAsciiCase(normal.filename().native(), kProgramFolder)) return normal;
    return normal / kProgramFolder;
}

}  // namespace lumora::setup
