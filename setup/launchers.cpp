#include "setup/launchers.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/launcher_trust.h"
#include "setup/user_folders.h"

namespace lumora::setup {
namespace {

// A value of a desktop entry: backslash, line breaks and tabs escaped, a leading blank kept.
std::string EscapeEntryValue(std::string_view value) {
    std::string escaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case ' ':
                escaped += i == 0 ? "\\s" : " ";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// One argument of the Exec key: in double quotes, with the four characters that stay special
// inside them escaped, and "%" doubled so that no part reads as a field code.
std::string QuoteExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    return quoted + "\"";
}

void ReplaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

void WriteFileOrFail(const std::filesystem::path& file, std::string_view bytes,
                     std::filesystem::perms mode) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("Cannot save shortcut");
    std::filesystem::permissions(file, mode, error);
    if (error) throw std::runtime_error("Cannot save shortcut");
}

}  // namespace

std::string DesktopEntryText(std::string_view entryTemplate,
                             const std::filesystem::path& installPath) {
    std::string text(entryTemplate);
    ReplaceAll(text, "@EXEC@",
               EscapeEntryValue(QuoteExecArgument((installPath / "VantroAccelerator").native())));
    ReplaceAll(text, "@PATH@", EscapeEntryValue(installPath.native()));
    return text;
}

void InstallLaunchers(const std::filesystem::path& installPath, bool onDesktop,
                      const LauncherSources& sources) {
    using std::filesystem::perms;
    const std::filesystem::path dataHome = DataHome();
    const std::filesystem::path desktop = DesktopFolder();
    const std::string iconFile = std::string(kIconName) + ".png";
    for (const auto& [size, png] : sources.icons) {
        const std::string sizeFolder = std::to_string(size) + "x" + std::to_string(size);
        WriteFileOrFail(
            dataHome / "icons" / "hicolor" / sizeFolder / "apps" / iconFile,
            {reinterpret_cast<const char*>(png.data()), png.size()},
            perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    }
    const std::string entry = DesktopEntryText(sources.entryTemplate, installPath);
    WriteFileOrFail(
        dataHome / "applications" / kLauncherName, entry,
        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    if (onDesktop) {
        const auto file = desktop / kLauncherName;
        WriteFileOrFail(file, entry,
                        perms::owner_all | perms::group_read | perms::group_exec |
                            perms::others_read | perms::others_exec);
        platform::MarkLauncherTrusted(file);
    }
}

}  // namespace lumora::setup
