// A stand-in for pkexec in the end-to-end tests, installed set-user-ID root inside the test's
// mount namespace: it "authenticates" at once and runs the program named by its one argument as
// root, with the clean environment and the PKEXEC_UID that pkexec gives it.
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] != '/') return 127;
    const uid_t caller = ::getuid();
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string uid = "PKEXEC_UID=" + std::to_string(caller);
    std::string home = "HOME=/root";
    char* environment[] = {path.data(), uid.data(), home.data(), nullptr};
    char* arguments[] = {argv[1], nullptr};
    ::execve(argv[1], arguments, environment);
    return 127;
}
