#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "base/errors.h"
#include "platform/data_protection.h"
#include "platform/file_descriptor.h"
#include "platform/texts.h"

namespace lumora::platform {
namespace {

constexpr const char* kUnprotectFailed = "无法解密根证书私钥";
constexpr const char* kKeyFileName = "data-protection.key";
// Blob layout: magic (4) | nonce (12) | ciphertext | tag (16). The magic names the format
// version and is authenticated along with the rest.
constexpr std::string_view kMagic = "LDP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The key bytes, wiped when they go out of scope.
struct Key {
    std::array<unsigned char, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<DataProtectionScope>& ScopeOverride() {
    static std::optional<DataProtectionScope> value;
    return value;
}

std::string ReadMachineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream input(path, std::ios::binary);
        if (!input) continue;
        std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (!text.empty()) return text;
    }
    return {};
}

std::string AssociatedData(const DataProtectionScope& scope) {
    std::string data(kMagic);
    data += '\0';
    data += "user=" + scope.userId;
    data += '\0';
    data += "machine=" + scope.machineId;
    return data;
}

bool ReadAll(int fd, unsigned char* target, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, target + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* source, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::write(fd, source + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Reads the key file; false when it is missing, not a plain file or not exactly 32 bytes.
bool ReadKey(const std::filesystem::path& folder, Key& key) {
    FileDescriptor file(::open((folder / kKeyFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0) return false;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != static_cast<off_t>(kKeySize)) {
        return false;
    }
    return ReadAll(file.Get(), key.bytes.data(), key.bytes.size());
}

// Loads the key, creating it first when there is none. The new key is written completely to a
// private temporary file and then linked into place, so a concurrent reader sees either no
// key or the whole key, and two creators agree on the one that was linked first.
bool LoadOrCreateKey(const std::filesystem::path& folder, Key& key) {
    if (ReadKey(folder, key)) return true;
    std::error_code error;
    if (!folder.parent_path().empty())
        std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;

    Key fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) return false;
    std::string temporary = (folder / (std::string(kKeyFileName) + ".XXXXXX")).string();
    {
        FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
        if (file.Get() < 0) return false;
        const bool written = ::fchmod(file.Get(), 0600) == 0 &&
                             WriteAll(file.Get(), fresh.bytes.data(), fresh.bytes.size()) &&
                             ::fsync(file.Get()) == 0;
        if (!written) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    const bool linked = ::link(temporary.c_str(), (folder / kKeyFileName).c_str()) == 0;
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (!linked && linkError != EEXIST) return false;
    return ReadKey(folder, key);
}

}  // namespace

std::optional<DataProtectionScope> CurrentDataProtectionScope() {
    if (ScopeOverride()) return ScopeOverride();
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (home != nullptr && *home != '\0') {
        config = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return DataProtectionScope{config / "Lumora", std::to_string(::geteuid()), ReadMachineId()};
}

void OverrideDataProtectionScopeForTesting(std::optional<DataProtectionScope> scope) {
    ScopeOverride() = std::move(scope);
}

std::string Protect(std::string_view data) {
    const auto scope = CurrentDataProtectionScope();
    if (!scope) throw AppError(kProtectKeyFailed);
    return Protect(data, *scope);
}

std::string Unprotect(std::string_view blob) {
    const auto scope = CurrentDataProtectionScope();
    if (!scope) throw AppError(kUnprotectFailed);
    return Unprotect(blob, *scope);
}

std::string Protect(std::string_view data, const DataProtectionScope& scope) {
    Key key;
    if (!LoadOrCreateKey(scope.keyFolder, key)) throw AppError(kProtectKeyFailed);

    std::string blob(kMagic);
    blob.resize(kMagic.size() + kNonceSize + data.size() + kTagSize);
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data()) + kMagic.size();
    auto* cipherText = nonce + kNonceSize;
    const std::string associated = AssociatedData(scope);

    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0, finalLength = 0;
    const bool ok = context && RAND_bytes(nonce, static_cast<int>(kNonceSize)) == 1 &&
                    EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                                       nonce) == 1 &&
                    EVP_EncryptUpdate(context.get(), nullptr, &length,
                                      reinterpret_cast<const unsigned char*>(associated.data()),
                                      static_cast<int>(associated.size())) == 1 &&
                    EVP_EncryptUpdate(context.get(), cipherText, &length,
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size())) == 1 &&
                    EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) == 1 &&
                    static_cast<std::size_t>(length + finalLength) == data.size() &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                                        static_cast<int>(kTagSize), cipherText + data.size()) == 1;
    if (!ok) throw AppError(kProtectKeyFailed);
    return blob;
}

std::string Unprotect(std::string_view blob, const DataProtectionScope& scope) {
    if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
        blob.substr(0, kMagic.size()) != kMagic) {
        throw AppError(kUnprotectFailed);
    }
    Key key;
    if (!ReadKey(scope.keyFolder, key)) throw AppError(kUnprotectFailed);

    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data()) + kMagic.size();
    const auto* cipherText = nonce + kNonceSize;
    const std::size_t cipherSize = blob.size() - kMagic.size() - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag{};
    std::copy_n(cipherText + cipherSize, kTagSize, tag.begin());
    const std::string associated = AssociatedData(scope);

    std::string plain(cipherSize, '\0');
    auto* plainBytes = reinterpret_cast<unsigned char*>(plain.data());
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0, finalLength = 0;
    const bool ok = context &&
                    EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(),
                                       nonce) == 1 &&
                    EVP_DecryptUpdate(context.get(), nullptr, &length,
                                      reinterpret_cast<const unsigned char*>(associated.data()),
                                      static_cast<int>(associated.size())) == 1 &&
                    EVP_DecryptUpdate(context.get(), plainBytes, &length, cipherText,
                                      static_cast<int>(cipherSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                        static_cast<int>(kTagSize), tag.data()) == 1 &&
                    // The tag is checked here; nothing is returned unless it matches.
                    EVP_DecryptFinal_ex(context.get(), plainBytes + length, &finalLength) == 1 &&
                    static_cast<std::size_t>(length + finalLength) == cipherSize;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw AppError(kUnprotectFailed);
    }
    return plain;
}

}  // namespace lumora::platform
