// A stand-in for pkexec in the end-to-end tests, installed set-user-ID root inside the test's
// mount namespace. It answers as pkexec does: LUMORA_TEST_PKEXEC=dismiss is a dismissed prompt
// (126), =no-agent a session without an authentication agent (127 and pkexec's message);
// otherwise it "authenticates" at once and runs the program named by its first argument, with
// the arguments after it, as root, with the clean environment and the PKEXEC_UID that pkexec
// gives it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    const char* answer = std::getenv("LUMORA_TEST_PKEXEC");
    if (answer != nullptr && std::string_view(answer) == "dismiss") {
        std::fputs("Error executing command as another user: Request dismissed\n", stderr);
        return 126;
    }
    if (answer != nullptr && std::string_view(answer) == "no-agent") {
        std::fputs("Error executing command as another user: No authentication agent found.\n",
                   stderr);
        return 127;
    }
    if (argc < 2 || argv[1][0] != '/') return 127;
    const uid_t caller = ::getuid();
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string uid = "PKEXEC_UID=" + std::to_string(caller);
    std::string home = "HOME=/root";
    char* environment[] = {path.data(), uid.data(), home.data(), nullptr};
    ::execve(argv[1], argv + 1, environment);
    return 127;
}
