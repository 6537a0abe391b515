#pragma once
// What both HTTP clients share about one upstream transfer: its failures, the sink its answer
// goes to as it arrives, and the names and CA bundle its connection is made with.

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "config/app_config.h"
#include "http/http_records.h"
#include "http/upstream_failure.h"

namespace lumora {

// A transport failure of an upstream transfer (connect, TLS, certificate, time-out, broken
// transfer, a faulty answer): the failure as a value, and its text as the message.
class UpstreamError : public AppError {
  public:
    explicit UpstreamError(UpstreamFailure failure)
        : AppError(failure.Text()), failure(std::move(failure)) {}
    const UpstreamFailure& Failure() const { return failure; }

  private:
    UpstreamFailure failure;
};

// Receives one upstream answer as it arrives (UpstreamExchange::Stream,
// NativeHttpClient::Execute). Called on the transfer's thread. An exception raised here ends the
// transfer and leaves Stream as it is.
class ResponseSink {
  public:
    virtual ~ResponseSink() = default;
    // The final response's status and fields (interim 1xx answers are skipped), as soon as its
    // head is complete; reusedConnection tells whether the transfer found its connection open.
    // Returns whether the body is wanted; when false Execute reads and drops it, and Stream
    // closes the connection instead of reading it.
    virtual bool Head(int status, HeaderList headers, bool reusedConnection) = 0;
    // The next piece of the body (chunked coding removed, never content-decoded).
    virtual void Body(std::string_view bytes) = 0;
    // The transfer is about to wait for the network: anything held back should go out now.
    // Called only by Stream.
    virtual void Waiting() {}
    // A flag that turns true when the transfer is no longer wanted (its owner stops), or null.
    // The transfer then ends with TransferCancelled: at once when the owner also calls
    // upstream_sockets::Wake with the flag, else at the loop's next time check (within a
    // second). Asked only by Stream.
    virtual const std::atomic<bool>* StopFlag() const { return nullptr; }
    // Whether the next body piece can be taken now (asked only by transfers on an event loop).
    // When not, the transfer pauses, keeping the piece, until the sink calls `resume` (later,
    // on the loop's thread, never from inside one of its own calls).
    virtual bool Ready(const std::function<void()>& resume) {
        (void)resume;
        return true;
    }
};

// A transfer ended because its sink said it was no longer wanted; no fault of the upstream.
class TransferCancelled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The name upstream connections for a rule are made for: the TLS server name and the name the
// certificate must hold (the rule's SniHost, else its Host).
const std::string& UpstreamConnectName(const DomainRule& rule);
// The place an upstream connection leads to: the connect name and the endpoint's address. Kept
// connections are filed under it (UpstreamClient).
std::string UpstreamDestination(const DomainRule& rule, std::string_view address);
// The CA bundle that upstream certificates are checked against ("cacert.pem" beside the program).
std::string UpstreamBundlePath(const AppConfig& config);

}  // namespace lumora
