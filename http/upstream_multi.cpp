#include "http/upstream_multi.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <vector>

#include "config/errors.h"
#include "http/upstream_sockets.h"

namespace lumora {

namespace asio = boost::asio;

// One socket libcurl asked to watch. The descriptor object only watches: the socket belongs to
// libcurl. The watch stays registered while libcurl keeps the connection open between transfers
// (CURL_POLL_REMOVE only clears what is wanted), so a reused connection costs no registration;
// it lets go, without closing, when libcurl closes the socket (OnClose).
struct UpstreamMulti::Watch {
    Watch(asio::io_context& context, curl_socket_t socket)
        : socket(socket), descriptor(context, socket) {}
    curl_socket_t socket;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
    bool removed = false;
    // Once a write wait was armed, the registration also reports writability, every time a
    // read wait is armed: a socket that then only waits to read is watched afresh.
    bool writeRegistered = false;
};

UpstreamMulti::UpstreamMulti(asio::io_context& context)
    : context(context), multi(curl_multi_init()), timer(context) {
    if (multi == nullptr) throw AppError("无法初始化 libcurl");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &UpstreamMulti::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &UpstreamMulti::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxOpenConnections);
}

UpstreamMulti::~UpstreamMulti() {
    for (const auto& [easy, done] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
    // Cleaning up closes the kept connections, each through OnClose, which lets go of its watch.
    curl_multi_cleanup(multi);
    while (!watches.empty()) Forget(watches.begin());
}

void UpstreamMulti::Add(CURL* easy, std::function<void(CURLcode)> done) {
    // A connection keeps the close callback of the transfer that opened it; connections opened
    // here live in this multi handle's cache and close on this loop, while this object exists.
    if (curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &UpstreamMulti::OnClose) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) != CURLE_OK) {
        throw AppError(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    running.insert_or_assign(easy, std::move(done));
    adding = true;
    const CURLMcode code = curl_multi_add_handle(multi, easy);
    adding = false;
    if (code != CURLM_OK) {
        startNow = false;
        running.erase(easy);
        throw AppError(curl_multi_strerror(code));
    }
    // The new transfer starts here rather than a turn of the loop later (a turn costs a poll of
    // every socket of the loop).
    if (startNow) {
        startNow = false;
        Act(CURL_SOCKET_TIMEOUT, 0);
    }
}

void UpstreamMulti::Remove(CURL* easy) noexcept {
    if (running.erase(easy) > 0) curl_multi_remove_handle(multi, easy);
}

void UpstreamMulti::Resume(CURL* easy) noexcept {
    if (running.contains(easy)) curl_easy_pause(easy, CURLPAUSE_CONT);
}

int UpstreamMulti::OnSocket(CURL*, curl_socket_t socket, int what, void* state, void*) {
    auto& self = *static_cast<UpstreamMulti*>(state);
    try {
        const auto found = self.watches.find(socket);
        if (what == CURL_POLL_REMOVE) {
            // Nothing is wanted now; waits still under way end unanswered.
            if (found != self.watches.end()) found->second->wanted = 0;
            return 0;
        }
        std::shared_ptr<Watch> watch;
        if (found != self.watches.end() &&
            !(found->second->writeRegistered && (what & CURL_POLL_OUT) == 0)) {
            watch = found->second;
        } else {
            if (found != self.watches.end()) self.Forget(found);
            watch = std::make_shared<Watch>(self.context, socket);
            self.watches.emplace(socket, watch);
        }
        watch->wanted = what;
        if ((what & CURL_POLL_IN) != 0) self.Arm(watch, false);
        if ((what & CURL_POLL_OUT) != 0) self.Arm(watch, true);
        return 0;
    } catch (...) {
        return -1;  // libcurl fails the transfer
    }
}

int UpstreamMulti::OnClose(void* state, curl_socket_t socket) {
    auto& self = *static_cast<UpstreamMulti*>(state);
    // The watch lets go before the number is closed and can be given to a new socket.
    if (const auto found = self.watches.find(socket); found != self.watches.end()) {
        self.Forget(found);
    }
    return upstream_sockets::Close(socket);
}

void UpstreamMulti::Forget(Watches::iterator watch) {
    watch->second->removed = true;
    watch->second->descriptor.release();  // cancels its waits, leaves the socket open
    watches.erase(watch);
}

int UpstreamMulti::OnTimer(CURLM*, long milliseconds, void* state) {
    auto& self = *static_cast<UpstreamMulti*>(state);
    // libcurl moves its time-out with nearly every step of every transfer, and each move of the
    // loop's earliest timer costs a system call. A time-out that comes early does no harm
    // (libcurl only looks at what is due and names the next time-out), so the timer is moved
    // only to an earlier time, and never withdrawn.
    if (milliseconds < 0) return 0;
    if (milliseconds == 0) {
        // Even "at once" runs from the loop, never inside the libcurl call that asked for it:
        // right after it when that call is the start of a transfer (Add), else as a posted turn.
        if (self.adding) {
            self.startNow = true;
        } else if (!self.runPosted) {
            self.runPosted = true;
            asio::post(self.context, [&self] {
                self.runPosted = false;
                self.Act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        return 0;
    }
    const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (self.timerArmed && self.timer.expiry() <= when) return 0;
    self.timer.expires_at(when);
    self.timerArmed = true;
    self.timer.async_wait([&self](const boost::system::error_code& error) {
        if (error) return;  // moved to an earlier time (that wait is armed instead)
        self.timerArmed = false;
        self.Act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void UpstreamMulti::Arm(const std::shared_ptr<Watch>& watch, bool write) {
    bool& pending = write ? watch->writing : watch->reading;
    if (pending) return;
    pending = true;
    if (write) watch->writeRegistered = true;
    const auto type =
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
    watch->descriptor.async_wait(type, [this, watch,
                                        write](const boost::system::error_code& error) {
        (write ? watch->writing : watch->reading) = false;
        if (watch->removed || error == asio::error::operation_aborted) return;
        const int flag = write ? CURL_POLL_OUT : CURL_POLL_IN;
        if ((watch->wanted & flag) == 0) return;
        Act(watch->socket, error ? CURL_CSELECT_ERR : (write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
        if (!watch->removed && (watch->wanted & flag) != 0) Arm(watch, write);
    });
}

void UpstreamMulti::Act(curl_socket_t socket, int events) {
    int stillRunning = 0;
    curl_multi_socket_action(multi, socket, events, &stillRunning);
    Collect();
}

void UpstreamMulti::Collect() {
    std::vector<std::pair<std::function<void(CURLcode)>, CURLcode>> finished;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        const auto found = running.find(easy);
        if (found == running.end()) continue;
        finished.emplace_back(std::move(found->second), result);
        running.erase(found);
        curl_multi_remove_handle(multi, easy);
    }
    // Called only after libcurl's queue is read: a completion may start the next transfer.
    for (auto& [done, result] : finished) done(result);
}

}  // namespace lumora
