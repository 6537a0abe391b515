#pragma once
// A TCP socket listening on 127.0.0.1, opened without any I/O library so that the small
// privileged helper can open it and hand it to the application.

#include "platform/file_descriptor.h"

namespace lumora::platform {

// Opens a TCP socket bound to 127.0.0.1:`port`, close-on-exec, not yet listening. The port can
// be bound again right after an earlier listener closed (connections waiting out their close do
// not count), but never shared with a listener that is still open. Raises std::system_error
// naming the failed step ("socket", "bind"); EADDRINUSE when the port is taken.
FileDescriptor BindLoopback(unsigned short port);

// BindLoopback, then listens (backlog SOMAXCONN). Raises std::system_error naming the failed
// step ("socket", "bind", "listen").
FileDescriptor ListenOnLoopback(unsigned short port);

}  // namespace lumora::platform
