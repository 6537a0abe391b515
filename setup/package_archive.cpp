#include "setup/package_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace lumora::setup {
namespace {

struct ArchiveReadFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct ArchiveWriteFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;

[[noreturn]] void Fail(archive* handle, const char* fallback) {
    const char* text = archive_error_string(handle);
    throw std::runtime_error(text != nullptr ? text : fallback);
}

void CopyData(archive* reader, archive* writer) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        if (status < ARCHIVE_WARN) Fail(reader, "cannot read package entry");
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            Fail(writer, "cannot write package entry");
        }
    }
}

// A relative entry name without "..": it stays below the destination.
bool IsInsideName(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '/') return false;
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "..") return false;
    }
    return true;
}

// A reader of the ZIP archive held in `package`.
ArchiveReader OpenZip(std::span<const unsigned char> package) {
    ArchiveReader reader(archive_read_new());
    if (!reader) throw std::runtime_error("cannot create archive reader");
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        Fail(reader.get(), "cannot open package");
    }
    return reader;
}

// The next entry's header, or null at the end of the archive.
archive_entry* NextEntry(archive* reader) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    if (status < ARCHIVE_WARN) Fail(reader, "cannot read package");
    return entry;
}

}  // namespace

std::vector<std::string> ZipEntryNames(std::span<const unsigned char> package) {
    const ArchiveReader reader = OpenZip(package);
    std::vector<std::string> names;
    while (archive_entry* entry = NextEntry(reader.get())) {
        const char* name = archive_entry_pathname(entry);
        names.emplace_back(name != nullptr ? name : "");
    }
    return names;
}

std::optional<std::string> ReadZipEntry(std::span<const unsigned char> package,
                                        std::string_view name) {
    const ArchiveReader reader = OpenZip(package);
    while (archive_entry* entry = NextEntry(reader.get())) {
        const char* entryName = archive_entry_pathname(entry);
        if (entryName == nullptr || name != entryName) continue;
        std::string content;
        char block[65536];
        for (;;) {
            const la_ssize_t size = archive_read_data(reader.get(), block, sizeof block);
            if (size < 0) Fail(reader.get(), "cannot read package entry");
            if (size == 0) return content;
            content.append(block, static_cast<std::size_t>(size));
        }
    }
    return std::nullopt;
}

void ExtractZip(std::span<const unsigned char> package, const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination);
    // The disk writer refuses to extract through any symbolic link, so the destination is named
    // by its real path.
    const std::filesystem::path root = std::filesystem::canonical(destination);
    ArchiveReader reader = OpenZip(package);
    ArchiveWriter writer(archive_write_disk_new());
    if (!writer) throw std::runtime_error("cannot create archive writer");
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(writer.get());

    while (archive_entry* entry = NextEntry(reader.get())) {
        const char* name = archive_entry_pathname(entry);
        if (!IsInsideName(name)) throw std::runtime_error("package entry with an invalid name");
        // Prefixing the destination keeps every entry below it; the writer refuses ".." and
        // paths through symbolic links on top.
        const std::string full = (root / name).native();
        archive_entry_set_pathname(entry, full.c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!IsInsideName(link)) throw std::runtime_error("package entry with an invalid name");
            const std::string target = (root / link).native();
            archive_entry_set_hardlink(entry, target.c_str());
        }
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            Fail(writer.get(), "cannot write package entry");
        }
        if (archive_entry_size(entry) > 0) CopyData(reader.get(), writer.get());
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            Fail(writer.get(), "cannot finish package entry");
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) Fail(writer.get(), "cannot close package");
}

}  // namespace lumora::setup
