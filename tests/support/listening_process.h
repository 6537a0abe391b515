#pragma once
// Another program holding a TCP port: a child process that listens until the object ends.

#include <sys/types.h>

#include <string>

namespace lumora::test {

// A child of this process listening on `address`:`port` (IPv4 dotted or IPv6 text; an IPv6
// listener also takes IPv4) until the object ends (it is then killed and reaped).
class ListeningProcess {
  public:
    ListeningProcess(const std::string& address, unsigned short port);
    ~ListeningProcess();
    ListeningProcess(const ListeningProcess&) = delete;
    ListeningProcess& operator=(const ListeningProcess&) = delete;

    // False when the child could not bind or listen.
    bool Listening() const { return listening; }
    pid_t Pid() const { return pid; }

  private:
    pid_t pid = -1;
    bool listening = false;
};

// A listener of this process on `address`:`port`, as above; -1 when it cannot be had. The
// caller closes it.
int ListenOn(const std::string& address, unsigned short port);

}  // namespace lumora::test
