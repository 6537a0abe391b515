#include "tests/setup/setup_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lumora::setup::test {
namespace {

constexpr const char* kVariables[] = {"HOME",   "XDG_CONFIG_HOME", "XDG_DATA_HOME",  "LOCALAPPDATA",
                                      "TMPDIR", "DISPLAY",         "WAYLAND_DISPLAY"};

}  // namespace

SetupHome::SetupHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "setup-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        saved.emplace_back(name,
                           value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const char* folder : {"home", "config", "data", "local", "tmp", "working"}) {
        std::filesystem::create_directories(root / folder);
    }
    setenv("HOME", Home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

SetupHome::~SetupHome() {
    for (const auto& [name, value] : saved) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path SetupHome::MenuLauncher() const {
    return DataHome() / "applications" / "vantro-accelerator.desktop";
}

std::filesystem::path SetupHome::InstallRecord() const {
    return ConfigHome() / "VantroAccelerator" / "install.json";
}

std::vector<std::string> SetupHome::Environment() const {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    for (const char* name : kVariables) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::string MakeZip(const std::map<std::string, std::string>& files) {
    std::string bytes;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_open(
        writer, &bytes, nullptr,
        [](archive*, void* data, const void* block, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(block), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        const bool folder = name.ends_with("/");
        const bool program = std::filesystem::path(name).filename() == "VantroAccelerator";
        archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, folder || program ? 0755 : 0644);
        archive_entry_set_size(entry, folder ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(writer, entry);
        if (!folder) archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return bytes;
}

std::map<std::string, std::string> SmallPackageFiles(const std::string& tag) {
    std::map<std::string, std::string> files;
    for (const char* name : {"VantroAccelerator", "appsettings.json", "steam-rules.json",
                             "cdn-ip-pools.json", "version.txt", "ui/index.html", "ui/app.js"}) {
        files[std::string("VantroAccelerator/") + name] = tag + " " + name;
    }
    return files;
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string LauncherValue(const std::string& entry, const std::string& key) {
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        if (char* text = g_key_file_get_string(file, "Desktop Entry", key.c_str(), nullptr)) {
            value = text;
            g_free(text);
        }
    }
    g_key_file_free(file);
    return value;
}

// As GLib's launcher does: "%%" becomes "%", then the shell-quoted words are split.
std::vector<std::string> LauncherCommand(const std::string& entry) {
    std::string exec = LauncherValue(entry, "Exec");
    std::string expanded;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '%' && i + 1 < exec.size()) {
            if (exec[++i] == '%') expanded += '%';
        } else {
            expanded += exec[i];
        }
    }
    std::vector<std::string> command;
    char** argv = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        for (char** word = argv; *word != nullptr; ++word) command.emplace_back(*word);
        g_strfreev(argv);
    }
    return command;
}

void MountPrivateSystemFolders() {
    for (const auto& [folder, inside] :
         {std::pair<const char*, std::vector<const char*>>{"/usr/local", {"bin", "libexec"}},
          {"/usr/share/polkit-1", {"actions"}}}) {
        std::filesystem::create_directories(folder);
        if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) {
            throw std::runtime_error(std::string("tmpfs over ") + folder + ": " +
                                     std::strerror(errno));
        }
        for (const char* name : inside)
            std::filesystem::create_directory(std::filesystem::path(folder) / name);
    }
}

std::pair<int, std::string> RunProgram(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       const std::filesystem::path& folder) {
    const auto output =
        std::filesystem::temp_directory_path() / ("setup-test-output-" + std::to_string(getpid()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv, envp;
    for (const auto& item : arguments) argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);
    for (const auto& item : environment) envp.push_back(const_cast<char*>(item.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return {-1, "cannot start " + arguments[0]};
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = ReadFile(output);
    std::filesystem::remove(output);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

}  // namespace lumora::setup::test
