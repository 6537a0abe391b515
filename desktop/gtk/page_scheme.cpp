#include "desktop/gtk/page_scheme.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace lumora::gtk {
namespace {

void ServePageFile(WebKitURISchemeRequest* request, gpointer filesPointer) {
    const auto& files = *static_cast<const PageFiles*>(filesPointer);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageFile file = files(path != nullptr ? path : "");
    if (!file.stream) {
        GErrorHolder notFound(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, notFound.get());
        return;
    }
    webkit_uri_scheme_request_finish(request, file.stream.get(), file.size,
                                     PageMimeType(path != nullptr ? path : ""));
}

}  // namespace

bool PageAddress::Contains(const char* uri) const {
    const std::string origin = Origin();
    return uri != nullptr && std::strncmp(uri, origin.c_str(), origin.size()) == 0 &&
           uri[origin.size()] == '/';
}

const char* PageMimeType(std::string_view name) {
    static const std::map<std::string, const char*, std::less<>> types = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},  {".woff", "font/woff"},     {".json", "application/json"},
    };
    const auto found = types.find(std::filesystem::path(name).extension().string());
    return found != types.end() ? found->second : "application/octet-stream";
}

std::filesystem::path ResolvePageFile(const std::filesystem::path& folder,
                                      const std::string& path) {
    const std::filesystem::path relative = std::filesystem::path(path).relative_path();
    if (relative.empty()) return {};
    for (const auto& part : relative) {
        if (part == ".." || part == ".") return {};
    }
    std::error_code error;
    const auto root = std::filesystem::canonical(folder, error);
    if (error) return {};
    const auto file = std::filesystem::canonical(root / relative, error);
    if (error || !std::filesystem::is_regular_file(file, error)) return {};
    // A symbolic link inside the folder must not lead out of it either.
    const auto [rootEnd, fileIt] =
        std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (rootEnd != root.end()) return {};
    return file;
}

PageFiles FolderPageFiles(std::filesystem::path folder) {
    return [folder = std::move(folder)](const std::string& path) {
        const std::filesystem::path file = ResolvePageFile(folder, path);
        if (file.empty()) return PageFile{};
        GObjectRef<GFile> handle(g_file_new_for_path(file.c_str()));
        PageFile served;
        served.stream.reset(G_INPUT_STREAM(g_file_read(handle.get(), nullptr, nullptr)));
        std::error_code sizeError;
        const auto size = std::filesystem::file_size(file, sizeError);
        if (!sizeError) served.size = static_cast<gint64>(size);
        return served;
    };
}

PageFile MemoryPageFile(std::span<const unsigned char> bytes) {
    PageFile served;
    served.stream.reset(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    served.size = static_cast<gint64>(bytes.size());
    return served;
}

void RegisterPageScheme(WebKitWebContext* context, const PageAddress& address, PageFiles files) {
    webkit_web_context_register_uri_scheme(
        context, address.scheme.c_str(), ServePageFile, new PageFiles(std::move(files)),
        [](gpointer owned) { delete static_cast<PageFiles*>(owned); });
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), address.scheme.c_str());
}

}  // namespace lumora::gtk
