#pragma once
// Runs libcurl transfers on an Asio event loop: one libcurl multi handle per io_context, whose
// sockets and timer are watched by the io_context itself, so a single thread drives any number
// of upstream transfers next to the browser connections it serves. The multi handle keeps the
// open upstream connections and the parsed CA store between transfers.
//
// Not thread-safe: every call, and every callback, happens on the thread that runs the
// io_context. Destroy it there too, or after that thread has ended, once no transfer runs.

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <unordered_map>

namespace lumora {

class UpstreamMulti {
  public:
    // Most upstream connections kept open by one multi handle.
    static constexpr long kMaxOpenConnections = 128;

    explicit UpstreamMulti(boost::asio::io_context& context);
    ~UpstreamMulti();
    UpstreamMulti(const UpstreamMulti&) = delete;
    UpstreamMulti& operator=(const UpstreamMulti&) = delete;

    // Starts a transfer on a configured easy handle. `done` is called once, on the loop, with
    // libcurl's result when the transfer has ended (the handle is then out of the multi); a
    // transfer that ends at once (e.g. it cannot connect) calls it before Add returns.
    // Connections the transfer opens close through this multi handle, which lets go of their
    // sockets' watches first and then closes them through upstream_sockets::Close.
    // Raises AppError with libcurl's text when the handle cannot be added.
    void Add(CURL* easy, std::function<void(CURLcode)> done);
    // Ends a transfer that is still running (its connection is closed, not kept); `done` is not
    // called. Harmless for a handle that is not running.
    void Remove(CURL* easy) noexcept;
    // Lets a transfer whose write callback paused it go on.
    void Resume(CURL* easy) noexcept;

  private:
    struct Watch;

    static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*);
    static int OnTimer(CURLM*, long milliseconds, void* self);
    static int OnClose(void* self, curl_socket_t socket);
    using Watches = std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>;

    void Arm(const std::shared_ptr<Watch>& watch, bool write);
    // Stops watching a socket (without closing it).
    void Forget(Watches::iterator watch);
    void Act(curl_socket_t socket, int events);
    void Collect();

    boost::asio::io_context& context;
    CURLM* multi;
    boost::asio::steady_timer timer;
    bool timerArmed = false;
    bool runPosted = false;
    bool adding = false;    // inside curl_multi_add_handle (Add)
    bool startNow = false;  // libcurl asked, while a transfer was added, to be run at once
    Watches watches;
    std::unordered_map<CURL*, std::function<void(CURLcode)>> running;
};

}  // namespace lumora
