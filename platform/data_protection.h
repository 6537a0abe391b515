#pragma once
// Bytes that only the same user on the same machine can read back (the per-user protection of
// the root certificate's private key).
//
// Authenticated encryption (AES-256-GCM) under a random 32-byte key of the user, kept outside
// the data folder in "<config>/Lumora/data-protection.key" (<config> = $XDG_CONFIG_HOME when
// it is an absolute path, else $HOME/.config), mode 0600, created by the first Protect. The
// user id and the machine id (/etc/machine-id) are bound in as associated data, so a blob
// copied to another account or machine, or a lost key file, cannot be opened. Each blob has a
// random nonce of its own.
//
// When elevated through sudo or pkexec, HOME (and so the key) is whatever those tools leave
// set, usually root's; it is used as given.
//
// Functions are safe to call from any thread (the test override aside) and block on file I/O.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::platform {

// What a blob is bound to.
struct DataProtectionScope {
    std::filesystem::path keyFolder;  // holds "data-protection.key"
    std::string userId;               // decimal effective user id
    std::string machineId;            // /etc/machine-id without the line end; may be empty
};

// The scope of the running process (or the override); empty when neither XDG_CONFIG_HOME nor
// HOME names a folder. Without a readable /etc/machine-id (or /var/lib/dbus/machine-id) the
// machine id is empty.
std::optional<DataProtectionScope> CurrentDataProtectionScope();

// Test seam: makes CurrentDataProtectionScope answer `scope`; an empty value restores the
// real answer. Not thread safe; call before starting threads.
void OverrideDataProtectionScopeForTesting(std::optional<DataProtectionScope> scope);

// Encrypts `data` under the current scope, creating the key file (and its folder, mode 0700)
// when missing. Raises AppError kProtectKeyFailed (platform/texts.h) on any failure.
std::string Protect(std::string_view data);
std::string Protect(std::string_view data, const DataProtectionScope& scope);

// Opens a blob made by Protect. Raises AppError "无法解密根证书私钥" when the key file is
// missing or unreadable, the blob is damaged, or it was made for another key, user or machine.
// Never creates the key.
std::string Unprotect(std::string_view blob);
std::string Unprotect(std::string_view blob, const DataProtectionScope& scope);

}  // namespace lumora::platform
