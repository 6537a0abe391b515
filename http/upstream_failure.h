#pragma once
// How an upstream exchange failed, carried as a value: what went wrong and, where that alone
// does not say it, a detail. Text() makes the log's wording for it, in this one place; the
// transport failures keep the wording of libcurl's texts, which the probes' transfers share.

#include <string>
#include <utility>

namespace lumora {

struct UpstreamFailure {
    enum class Kind {
        Resolve,           // the endpoint's address is not an address
        Connect,           // no TCP connection (or no socket for one)
        Tls,               // the TLS handshake failed
        Certificate,       // the endpoint's certificate was not accepted
        TrustBundle,       // the bundle of trusted certificates could not be read
        TimedOut,          // a time limit ran out
        SendBroken,        // the request could not be sent
        ReceiveBroken,     // the connection failed while the answer was read, or its framing broke
        NothingReceived,   // the connection ended before any answer
        BodyCut,           // the connection was closed before the body's end
        NotHttp,           // what came back is not an HTTP/1.x answer
        UnexpectedStatus,  // detail: the status
        HeadTooLarge,      // the answer's head is over 64 KiB
        TooManyFields,     // the answer's head has over 256 field lines
        Transfer,          // any other failure of a libcurl transfer; detail: libcurl's text
    };

    UpstreamFailure(Kind kind, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}

    Kind kind;
    std::string detail;

    // What the log shows for the failure.
    std::string Text() const;
};

}  // namespace lumora
