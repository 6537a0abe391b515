#pragma once
// Files built into the setup executable: the application package, the setup page, the icons,
// the launcher template and the list of runtime libraries.

#include <span>
#include <string_view>

#include "setup/perform_install.h"

namespace lumora::setup {

// The bytes of the embedded file `name` ("package.zip", "page/index.html", "icons/32.png",
// ...). Raises "Missing setup resource" for an unknown name, "Cannot read setup resource" for an
// empty file.
std::span<const unsigned char> EmbeddedFile(std::string_view name);

// The same, as text.
std::string_view EmbeddedText(std::string_view name);

// Everything PerformInstall needs, taken from the embedded files.
InstallSources EmbeddedInstallSources();

// The setup's version (the project's), as recorded and shown on the page.
std::string_view SetupVersion();

}  // namespace lumora::setup
