// The file-alone check that the setup uses before it trusts an installed system component: a
// regular file owned by root that neither its group nor others may write. Links, folders and
// files someone else could change do not pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/secure_path.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

enum class Kind { File, Link, Folder, Missing };

struct Case {
    std::string name;
    Kind kind;
    mode_t mode;
    uid_t owner;
    bool expected;
};

TEST(RootOwnedFileTest, OnlyARegularRootFileThatOthersCannotWritePasses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and as another user";
    test::TestFolders folders;
    const fs::path good = folders.Root() / "good";
    std::ofstream(good) << "helper";
    ASSERT_EQ(::chmod(good.c_str(), 0755), 0);

    const Case cases[] = {
        {"root-0755", Kind::File, 0755, 0, true},
        {"root-0644", Kind::File, 0644, 0, true},
        {"group-writable", Kind::File, 0664, 0, false},
        {"others-writable", Kind::File, 0646, 0, false},
        {"other-owner", Kind::File, 0644, 4242, false},
        {"link-to-good", Kind::Link, 0, 0, false},
        {"folder", Kind::Folder, 0755, 0, false},
        {"missing", Kind::Missing, 0, 0, false},
    };
    for (const auto& c : cases) {
        const fs::path path = folders.Root() / c.name;
        switch (c.kind) {
            case Kind::File:
                std::ofstream(path) << "helper";
                ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0) << c.name;
                ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
                break;
            case Kind::Link:
                fs::create_symlink(good, path);
                break;
            case Kind::Folder:
                fs::create_directory(path);
                ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
                break;
            case Kind::Missing:
                break;
        }
        EXPECT_EQ(platform::IsRootOwnedFile(path), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace lumora
