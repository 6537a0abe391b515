#pragma once
// Owner of a posix_spawn file-action list, for the Linux implementations that start programs.

#include <spawn.h>

namespace lumora::platform {

class SpawnActions {
  public:
    SpawnActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool Ok() const { return ok; }
    posix_spawn_file_actions_t* Get() { return &actions; }

  private:
    posix_spawn_file_actions_t actions{};
    bool ok = false;
};

}  // namespace lumora::platform
