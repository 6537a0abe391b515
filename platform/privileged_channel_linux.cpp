#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/privileged_channel.h"

namespace lumora::platform {
namespace {

[[noreturn]] void RaiseErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Keeps the first descriptor of a control message and closes any further ones: the protocol
// passes at most one per line, and a stray one must not leak.
void TakeDescriptors(msghdr& message, FileDescriptor& pending) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(control));
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            if (!pending) {
                pending.Reset(fd);
            } else {
                ::close(fd);
            }
        }
    }
}

}  // namespace

std::pair<FileDescriptor, FileDescriptor> MakeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) RaiseErrno("socketpair");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

LineChannel::LineChannel(FileDescriptor socket) : input(std::move(socket)), shared(true) {}

LineChannel::LineChannel(FileDescriptor input, FileDescriptor output)
    : input(std::move(input)), output(std::move(output)), shared(false) {}

void LineChannel::Send(std::string_view text, int descriptor) {
    std::string line(text);
    line.push_back('\n');
    const int fd = shared ? input.Get() : output.Get();
    std::size_t done = 0;
    bool first = true;
    while (done < line.size()) {
        iovec part{line.data() + done, line.size() - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        if (first && descriptor >= 0) {
            // The descriptor rides on the first byte of the line.
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            RaiseErrno("sendmsg");
        }
        done += static_cast<std::size_t>(sent);
        first = false;
    }
}

std::optional<LineChannel::Line> LineChannel::Receive(std::size_t maxLength) {
    for (;;) {
        const std::size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            Line line;
            if (discarding) {
                discarding = false;
                line.tooLong = true;
            } else if (end > maxLength) {
                line.tooLong = true;
            } else {
                line.text = buffer.substr(0, end);
            }
            line.descriptor = std::move(pendingDescriptor);
            buffer.erase(0, end + 1);
            return line;
        }
        if (buffer.size() > maxLength) {
            // The rest of an oversized line is read and dropped; only its end is reported.
            discarding = true;
            buffer.clear();
        }
        if (ended) return std::nullopt;

        char chunk[4096];
        iovec part{chunk, sizeof chunk};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(input.Get(), &message, MSG_CMSG_CLOEXEC);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOTSOCK) {
                // A plain pipe or file (a helper started by hand): read it without control data.
                const ssize_t plain = ::read(input.Get(), chunk, sizeof chunk);
                if (plain < 0) RaiseErrno("read");
                if (plain == 0) ended = true;
                buffer.append(chunk, static_cast<std::size_t>(plain));
                continue;
            }
            RaiseErrno("recvmsg");
        }
        TakeDescriptors(message, pendingDescriptor);
        if (count == 0) {
            ended = true;
            buffer.clear();  // a last line without its LF is incomplete: no request
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace lumora::platform
