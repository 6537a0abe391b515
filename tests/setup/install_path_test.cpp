// The two path functions: what a typed or chosen path becomes, and which paths are refused.
#include "setup/install_path.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_helpers.h"

namespace lumora::setup {
namespace {

using lumora::test::ErrorOf;

TEST(InstallPath, CompletesAndNormalisesValidPaths) {
    const struct {
        std::string typed;
        std::string expected;
    } cases[] = {
        {"/home/ana/Programs", "/home/ana/Programs/VantroAccelerator"},   // a parent folder
        {"/home/ana/vantroaccelerator", "/home/ana/vantroaccelerator"},   // other letter case
        {"/home/ana/VANTROACCELERATOR/", "/home/ana/VANTROACCELERATOR"},  // and a trailing "/"
        {"/home/ana/VantroAccelerator", "/home/ana/VantroAccelerator"},
        {"/", "/VantroAccelerator"},                            // the root
        {"/opt/apps/  \t ", "/opt/apps/VantroAccelerator"},     // trailing blanks, tabs
        {"/opt//apps/./x/../", "/opt/apps/VantroAccelerator"},  // "." "..", doubled "/"
        {"/home/ana/ my folder", "/home/ana/ my folder/VantroAccelerator"},  // inner blanks stay
        {"/home/ana/It’s Ana's 程序", "/home/ana/It’s Ana's 程序/VantroAccelerator"},
        {"/home/ana/VantroAccelerator2", "/home/ana/VantroAccelerator2/VantroAccelerator"},
    };
    for (const auto& item : cases) {
        std::string result;
        const std::string error = ErrorOf([&] { result = ValidateInstallPath(item.typed); });
        EXPECT_EQ(error, "<no error>") << item.typed;
        EXPECT_EQ(result, item.expected) << item.typed;
    }
}

TEST(InstallPath, RefusesEmptyNulAndRelativePaths) {
    const struct {
        std::string typed;
        std::string message;
    } cases[] = {
        {"", "安装路径无效"},
        {"   \t ", "安装路径无效"},
        {std::string("/home/a\0b", 9), "安装路径无效"},
        {"Programs/VantroAccelerator", "请选择有效的绝对安装路径"},
        {"./VantroAccelerator", "请选择有效的绝对安装路径"},
        {"~/Programs", "请选择有效的绝对安装路径"},
        {"  /home/ana", "请选择有效的绝对安装路径"},  // leading blanks are kept
        {"C:\\Users\\ana", "请选择有效的绝对安装路径"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(ErrorOf([&] { ValidateInstallPath(item.typed); }), item.message) << item.typed;
    }
}

TEST(InstallPath, ProgramFolderIsAddedOnlyOnce) {
    EXPECT_EQ(WithProgramFolder("/data"), "/data/VantroAccelerator");
    EXPECT_EQ(WithProgramFolder(WithProgramFolder("/data")), "/data/VantroAccelerator");
    EXPECT_EQ(WithProgramFolder("/data/vantroACCELERATOR//"), "/data/vantroACCELERATOR");
}

}  // namespace
}  // namespace lumora::setup
