#pragma once
// One setup window per user: an flock lock file plus a Unix socket in the user's runtime folder.
// A second start tells the first to come forward and ends.

#include <functional>
#include <string>

namespace lumora::setup {

class SetupSingleInstance {
  public:
    // Takes the lock. When another setup holds it, sends it "activate" and `IsFirst` is false.
    SetupSingleInstance();
    ~SetupSingleInstance();
    SetupSingleInstance(const SetupSingleInstance&) = delete;
    SetupSingleInstance& operator=(const SetupSingleInstance&) = delete;

    bool IsFirst() const { return first; }
    // Calls `activate` on the GLib main loop whenever a later start asks (first instance only).
    void ListenForActivation(std::function<void()> activate);

    // Accepts one waiting connection on the listening socket and activates (main loop).
    void AcceptActivation();

  private:
    int lockFd = -1;
    int listenFd = -1;
    unsigned watch = 0;
    bool first = false;
    std::string socketPath;
    std::function<void()> activate;
};

}  // namespace lumora::setup
