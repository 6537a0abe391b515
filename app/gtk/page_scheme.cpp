#include "app/gtk/page_scheme.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "app/gtk/gobject_holders.h"

namespace lumora::gtk {
namespace {

const char* MimeType(const std::filesystem::path& file) {
    static const std::map<std::string, const char*> types = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},  {".woff", "font/woff"},     {".json", "application/json"},
    };
    const auto found = types.find(file.extension().string());
    return found != types.end() ? found->second : "application/octet-stream";
}

void ServePageFile(WebKitURISchemeRequest* request, gpointer folderPointer) {
    const auto& folder = *static_cast<const std::filesystem::path*>(folderPointer);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::filesystem::path file = ResolvePageFile(folder, path != nullptr ? path : "");
    GObjectRef<GFile> handle(file.empty() ? nullptr : g_file_new_for_path(file.c_str()));
    GErrorHolder error;
    GError* rawError = nullptr;
    GObjectRef<GFileInputStream> stream(handle ? g_file_read(handle.get(), nullptr, &rawError)
                                               : nullptr);
    error.reset(rawError);
    if (!stream) {
        GErrorHolder notFound(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, notFound.get());
        return;
    }
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(file, sizeError);
    webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream.get()),
                                     sizeError ? -1 : static_cast<gint64>(size), MimeType(file));
}

}  // namespace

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

bool IsPageUri(const char* uri) {
    const std::size_t length = std::strlen(kPageOrigin);
    return uri != nullptr && std::strncmp(uri, kPageOrigin, length) == 0 && uri[length] == '/';
}

void RegisterPageScheme(WebKitWebContext* context, const std::filesystem::path& folder) {
    webkit_web_context_register_uri_scheme(context, kPageScheme, ServePageFile,
                                           const_cast<std::filesystem::path*>(&folder), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kPageScheme);
}

}  // namespace lumora::gtk
