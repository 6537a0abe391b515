#pragma once
// The connection between the application and its privileged helper: one end of a Unix stream
// socket pair carrying text lines in both directions, where a line may carry one open file
// descriptor with it (SCM_RIGHTS).
//
// Send and Receive may run on two threads at the same time (they share no state), but neither
// on two threads at once; the caller serialises requests and answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.h"

namespace lumora::platform {

// A connected pair of Unix stream sockets, both close-on-exec. Raises std::system_error.
std::pair<FileDescriptor, FileDescriptor> MakeSocketPair();

class LineChannel {
  public:
    // One received line: its text without the LF, the descriptor that came with it (if any),
    // and whether the line was longer than the limit (its text is then empty and the rest of
    // the line up to its LF has been read and dropped).
    struct Line {
        std::string text;
        FileDescriptor descriptor;
        bool tooLong = false;
    };

    // Uses `socket` for reading and writing (the same descriptor twice in the application, the
    // standard input and output in the helper).
    explicit LineChannel(FileDescriptor socket);
    LineChannel(FileDescriptor input, FileDescriptor output);

    // Sends `text` and one LF; with `descriptor` >= 0 a duplicate of it travels with the line.
    // Never raises SIGPIPE. Raises std::system_error when the peer is gone.
    void Send(std::string_view text, int descriptor = -1);

    // Blocks for the next whole line. Empty at end of file (the peer closed its end or exited).
    // A line of more than `maxLength` bytes is reported as too long. Raises std::system_error on
    // a read error.
    std::optional<Line> Receive(std::size_t maxLength);

    int InputDescriptor() const { return input.Get(); }

  private:
    FileDescriptor input;
    FileDescriptor output;
    bool shared;
    std::string buffer;
    FileDescriptor pendingDescriptor;
    bool discarding = false;
    bool ended = false;
};

}  // namespace lumora::platform
