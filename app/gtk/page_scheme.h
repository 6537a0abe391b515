#pragma once
// The page folder served to the web view under a private, secure URI scheme, so that the page's
// content security policy ('self') applies to its own files and nothing else. Only files inside
// the folder are served.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace lumora::gtk {

inline constexpr const char* kPageScheme = "lumora";
inline constexpr const char* kPageOrigin = "lumora://app.local";
inline constexpr const char* kPageUri = "lumora://app.local/index.html";

// Registers the scheme on `context` (and marks it secure); `folder` must outlive the context.
void RegisterPageScheme(WebKitWebContext* context, const std::filesystem::path& folder);

// The file of the page folder that `path` ("/index.html") names; empty when the path leaves
// the folder, names a folder or no file exists there.
std::filesystem::path ResolvePageFile(const std::filesystem::path& folder, const std::string& path);

// True when `uri` is a document of the page (the only origin whose messages are taken).
bool IsPageUri(const char* uri);

}  // namespace lumora::gtk
