#include "http/upstream_failure.h"

#include <curl/curl.h>

namespace lumora {

std::string UpstreamFailure::Text() const {
    switch (kind) {
        case Kind::Resolve:
            return curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST);
        case Kind::Connect:
            return curl_easy_strerror(CURLE_COULDNT_CONNECT);
        case Kind::Tls:
            return curl_easy_strerror(CURLE_SSL_CONNECT_ERROR);
        case Kind::Certificate:
            return curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
        case Kind::TrustBundle:
            return curl_easy_strerror(CURLE_SSL_CACERT_BADFILE);
        case Kind::TimedOut:
            return curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
        case Kind::SendBroken:
            return curl_easy_strerror(CURLE_SEND_ERROR);
        case Kind::ReceiveBroken:
            return curl_easy_strerror(CURLE_RECV_ERROR);
        case Kind::NothingReceived:
            return curl_easy_strerror(CURLE_GOT_NOTHING);
        case Kind::BodyCut:
            return curl_easy_strerror(CURLE_PARTIAL_FILE);
        case Kind::NotHttp:
            return curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY);
        case Kind::UnexpectedStatus:
            return "上游返回了意外的 " + detail + " 应答";
        case Kind::HeadTooLarge:
            return "上游应答头超过 64 KiB";
        case Kind::TooManyFields:
            return "上游应答头超过 256 个字段";
        case Kind::Transfer:
            break;
    }
    return detail;
}

}  // namespace lumora
