// The desktop entry of an installation: every folder name reaches the launcher unchanged.
#include <gtest/gtest.h>

#include "setup/embedded/embedded_files.h"
#include "setup/launchers.h"
#include "tests/setup/setup_fixture.h"

namespace lumora::setup {
namespace {

using test::LauncherCommand;
using test::LauncherValue;

TEST(DesktopEntry, ExecAndPathSurviveSpecialCharacters) {
    const std::string entryTemplate(EmbeddedText("vantro-accelerator.desktop.in"));
    for (const std::string folder : {
             "/home/ana/.local/VantroAccelerator",
             "/home/ana/My Apps/VantroAccelerator",
             "/home/ana/Ana's ‘new’ apps/VantroAccelerator",
             "/home/ana/say \"hi\" $HOME `id` \\x/VantroAccelerator",
             "/home/ana/100% %f %U/VantroAccelerator",
             "/home/ana/line\nbreak\ttab/VantroAccelerator",
             "/home/ana/加速 程序/VantroAccelerator",
         }) {
        const std::string entry = DesktopEntryText(entryTemplate, folder);
        EXPECT_EQ(LauncherCommand(entry), std::vector<std::string>{folder + "/VantroAccelerator"})
            << entry;
        EXPECT_EQ(LauncherValue(entry, "Path"), folder) << entry;
        EXPECT_EQ(LauncherValue(entry, "Icon"), "vantro-accelerator");
        EXPECT_EQ(LauncherValue(entry, "Name"), "Vantro 加速器");
    }
}

}  // namespace
}  // namespace lumora::setup
