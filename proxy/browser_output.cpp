#include "proxy/browser_output.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lumora {

namespace asio = boost::asio;

BrowserOutput::BrowserOutput(Stream& stream, std::shared_ptr<void> owner,
                             std::function<void(bool)> writing)
    : stream(stream),
      owner(std::move(owner)),
      writing(std::move(writing)),
      idle(stream.Socket().get_executor(), asio::steady_timer::time_point::max()) {}

void BrowserOutput::Send(std::string_view bytes) {
    if (failure) throw boost::system::system_error(failure);
    queued += bytes;
    if (!busy) Write();
}

bool BrowserOutput::Ready(const std::function<void()>& resumeWhenReady) {
    if (failure || queued.size() < kBacklog) return true;
    resume = resumeWhenReady;
    return false;
}

asio::awaitable<void> BrowserOutput::Drain() {
    // The output is held for the wait: a completion cancels the timer of a live object.
    const auto self = shared_from_this();
    while (busy) {
        boost::system::error_code ignored;
        idle.expires_at(asio::steady_timer::time_point::max());
        co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (failure) throw boost::system::system_error(failure);
}

void BrowserOutput::Write() {
    busy = true;
    inFlight.clear();
    inFlight.swap(queued);
    if (writing) writing(true);
    stream.WriteThen(inFlight, [self = shared_from_this()](const boost::system::error_code& error) {
        self->Written(error);
    });
}

void BrowserOutput::Written(const boost::system::error_code& error) {
    if (error) {
        failure = error;
        queued.clear();
    }
    if (!failure && !queued.empty()) {
        Write();
    } else {
        busy = false;
        if (writing) writing(false);
        idle.cancel();
    }
    // A paused producer goes on: there is room again, or it learns of the failure.
    if (resume && (failure || queued.size() < kBacklog)) {
        const auto go = std::move(resume);
        resume = nullptr;
        go();
    }
}

}  // namespace lumora
