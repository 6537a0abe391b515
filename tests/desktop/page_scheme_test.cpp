// The page scheme's rules: which request paths reach a file of the page folder, which documents
// count as the page, and the content types the page's files are served with.
#include "desktop/gtk/page_scheme.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_folders.h"

namespace lumora::gtk {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

TEST(PageSchemeTest, RequestPathsReachOnlyFilesInsideThePageFolder) {
    test::TestFolders folders;
    const fs::path page = folders.Root() / "ui";
    Write(page / "index.html");
    Write(page / "icons" / "mark.svg");
    Write(folders.Root() / "secret.txt");
    fs::create_symlink(folders.Root() / "secret.txt", page / "leak.txt");
    fs::create_symlink(folders.Root(), page / "up");
    fs::create_symlink(page / "index.html", page / "alias.html");

    struct Case {
        std::string path;
        fs::path expected;  // relative to the page folder; empty: not served
    };
    const Case cases[] = {
        {"/index.html", "index.html"},
        {"/icons/mark.svg", "icons/mark.svg"},
        {"/alias.html", "index.html"},  // a link that stays inside
        {"index.html", "index.html"},
        {"/", ""},
        {"", ""},
        {"/icons", ""},  // a folder
        {"/missing.js", ""},
        {"/../secret.txt", ""},
        {"/icons/../index.html", ""},
        {"/./index.html", ""},
        {"/leak.txt", ""},                    // a link to a file outside
        {"/up/secret.txt", ""},               // through a link to a folder outside
        {"/up/ui/index.html", "index.html"},  // out through a link and back: the page's own file
    };
    const fs::path root = fs::canonical(page);
    for (const auto& c : cases) {
        const fs::path expected = c.expected.empty() ? fs::path() : root / c.expected;
        EXPECT_EQ(ResolvePageFile(page, c.path), expected) << c.path;
    }
    EXPECT_EQ(ResolvePageFile(folders.Root() / "no-such-folder", "/index.html"), fs::path());
}

TEST(PageSchemeTest, OnlyDocumentsOfThePageOriginAreThePage) {
    const PageAddress address{"lumora", "app.local"};
    EXPECT_EQ(address.IndexUri(), "lumora://app.local/index.html");
    const struct {
        const char* uri;
        bool expected;
    } cases[] = {
        {"lumora://app.local/index.html", true},
        {"lumora://app.local/", true},
        {"lumora://app.local", false},
        {"lumora://app.local.example/index.html", false},
        {"lumora://app.localhost/index.html", false},
        {"lumora://app.local:8080/index.html", false},
        {"https://app.local/index.html", false},
        {"vantro-setup://setup.local/index.html", false},
        {"about:blank", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address.Contains(c.uri), c.expected) << (c.uri != nullptr ? c.uri : "(null)");
    }
}

TEST(PageSchemeTest, FilesAreServedWithTheTypeOfTheirExtension) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/lumora-mark.svg", "image/svg+xml"},
        {"/icons/vantro-accelerator-32.png", "image/png"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/fonts/a.woff", "font/woff"},
        {"/fonts/a.ttf", "font/ttf"},
        {"/data.json", "application/json"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/README", "application/octet-stream"},
        {"/folder.css/file", "application/octet-stream"},
        {"/.css", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_STREQ(PageMimeType(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace lumora::gtk
