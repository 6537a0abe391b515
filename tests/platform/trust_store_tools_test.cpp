// Running the system's certificate tools: argument vectors passed as they are, output captured
// or discarded, exit status, fixed search folders and environment, no inherited descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "tests/support/test_folders.h"

namespace lumora {
namespace {

TEST(RunProgramTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    std::string output;
    EXPECT_EQ(platform::RunProgram({"printf", "[%s]", "a b", "$HOME;echo x", "*", "'q'"}, &output),
              0);
    EXPECT_EQ(output, "[a b][$HOME;echo x][*]['q']");
}

TEST(RunProgramTest, ReportsExitStatusSignalsAndMissingPrograms) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 42"}, 42},
        {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
        {{"no-such-program-lumora"}, -1},
        {{"/no/such/path"}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? std::string("<empty>") : c.argv.front());
        EXPECT_EQ(platform::RunProgram(c.argv), c.status);
    }
}

TEST(RunProgramTest, CapturesBothStreamsOrDiscardsThem) {
    std::string output;
    EXPECT_EQ(platform::RunProgram({"sh", "-c", "echo out; echo err >&2; echo end"}, &output), 0);
    EXPECT_EQ(output, "out\nerr\nend\n");

    // Large output is drained while the program runs (no pipe dead-lock), and discarding works.
    output.clear();
    EXPECT_EQ(platform::RunProgram({"head", "-c", "1000000", "/dev/zero"}, &output), 0);
    EXPECT_EQ(output.size(), 1000000u);
    EXPECT_EQ(platform::RunProgram({"head", "-c", "1000000", "/dev/zero"}), 0);

    // Standard input is empty, not the test's own.
    output.clear();
    EXPECT_EQ(platform::RunProgram({"wc", "-c"}, &output), 0);
    EXPECT_EQ(output, "0\n");
}

TEST(RunProgramTest, ProgramsComeFromSystemFoldersWithAFixedEnvironment) {
    test::TestFolders folders;
    ::setenv("PATH", folders.Root().c_str(), 1);
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("LD_PRELOAD_NOT_PASSED", "1", 1);
    EXPECT_EQ(*platform::FindProgram("env"), "/usr/bin/env");
    EXPECT_FALSE(platform::FindProgram("no-such-program-lumora"));

    std::string output;
    ASSERT_EQ(platform::RunProgram({"env"}, &output), 0);
    EXPECT_EQ(output,
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n"
              "HOME=/home/someone\n");
}

TEST(RunProgramTest, OpenDescriptorsAreNotInherited) {
    const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(fd, 3);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(platform::RunProgram({"test", "-e", path}), 1);
    std::string output;
    EXPECT_EQ(platform::RunProgram({"test", "-e", path}, &output), 1);
    EXPECT_EQ(platform::RunProgram({"test", "-e", "/proc/self/fd/2"}), 0);
    ::close(fd);
}

}  // namespace
}  // namespace lumora
