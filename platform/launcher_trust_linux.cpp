#include <gio/gio.h>

#include "platform/launcher_trust.h"

namespace lumora::platform {

void MarkLauncherTrusted(const std::filesystem::path& file) noexcept {
    GFile* handle = g_file_new_for_path(file.c_str());
    g_file_set_attribute_string(handle, "metadata::trusted", "true", G_FILE_QUERY_INFO_NONE,
                                nullptr, nullptr);
    g_object_unref(handle);
}

}  // namespace lumora::platform
