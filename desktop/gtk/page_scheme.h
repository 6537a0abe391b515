#pragma once
// A page of our own served to the web view under a private, secure URI scheme, so that the
// page's content security policy ('self') applies to its own files and nothing else. Where the
// files come from (a folder beside the executable, bytes built into it) is the window's choice.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/gtk/gobject_holders.h"

namespace lumora::gtk {

// Where the page lives: "<scheme>://<host>/".
struct PageAddress {
    std::string scheme;  // "lumora"
    std::string host;    // "app.local"

    std::string Origin() const { return scheme + "://" + host; }
    // The address of the page's first document.
    std::string IndexUri() const { return Origin() + "/index.html"; }
    // True when `uri` is a document of this page (the only origin whose messages are taken).
    bool Contains(const char* uri) const;
};

// One file as served: a stream of its bytes and their number (-1 when unknown). No stream when
// the request names no file of the page.
struct PageFile {
    GObjectRef<GInputStream> stream;
    gint64 size = -1;
};

// The file that a request path ("/index.html") names. Called on the GTK main thread.
using PageFiles = std::function<PageFile(const std::string& path)>;

// The files of `folder`, with ResolvePageFile's rules.
PageFiles FolderPageFiles(std::filesystem::path folder);

// A file held in memory that outlives the web view (bytes built into the executable).
PageFile MemoryPageFile(std::span<const unsigned char> bytes);

// Serves `files` under `address.scheme` on `context` and marks the scheme secure. The context
// keeps its own copy of `files`.
void RegisterPageScheme(WebKitWebContext* context, const PageAddress& address, PageFiles files);

// The content type of a page file, by its name's extension ("application/octet-stream" for
// unknown ones).
const char* PageMimeType(std::string_view name);

// The file of the page folder that `path` ("/index.html") names; empty when the path leaves
// the folder, names a folder or no file exists there.
std::filesystem::path ResolvePageFile(const std::filesystem::path& folder, const std::string& path);

}  // namespace lumora::gtk
