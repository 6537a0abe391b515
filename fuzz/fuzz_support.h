#pragma once
// What the fuzz targets share: cutting the input into the pieces a connection would deliver,
// a private scratch folder, and a check that stops the run with a message.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumora::fuzz {

// Stops the run (libFuzzer keeps the input) when a property does not hold.
#define LUMORA_FUZZ_CHECK(condition)                                                              \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

// The input's first two bytes choose where the rest is cut: byte one seeds the piece sizes,
// byte two bounds them (1 to 256 bytes; 0 delivers everything at once).
inline std::vector<std::string_view> Pieces(std::string_view data, std::string_view& whole) {
    std::vector<std::string_view> pieces;
    if (data.size() < 2) {
        whole = data;
        if (!data.empty()) pieces.push_back(data);
        return pieces;
    }
    unsigned seed = static_cast<unsigned char>(data[0]);
    const unsigned bound = static_cast<unsigned char>(data[1]);
    whole = data.substr(2);
    std::string_view rest = whole;
    while (!rest.empty()) {
        std::size_t size = rest.size();
        if (bound != 0) {
            seed = seed * 1103515245u + 12345u;
            size = std::min<std::size_t>(rest.size(), 1 + (seed >> 16) % bound);
        }
        pieces.push_back(rest.substr(0, size));
        rest.remove_prefix(size);
    }
    return pieces;
}

// A folder of its own, removed with everything in it at exit: in memory (/dev/shm) where
// there is such a place, as the targets that write files sync them on every run; else under
// TMPDIR or /tmp.
class ScratchFolder {
  public:
    ScratchFolder() {
        const char* temporary = std::getenv("TMPDIR");
        std::string base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
        if (::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
        std::string pattern = base + "/lumora-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& Path() const { return path; }

  private:
    std::filesystem::path path;
};

}  // namespace lumora::fuzz
