// The browser's request bytes as one connection delivers them: the head checks, the parser and
// the framing checks of RequestReader, pipelined requests included, then the forwarding rules
// that read the parsed request. The same bytes cut into pieces must give the same requests and
// the same refusals as when they arrive at once.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "proxy/forwarding_rules.h"
#include "proxy/hop_by_hop.h"
#include "proxy/request_checks.h"
#include "proxy/request_reader.h"

namespace {

using lumora::RequestReader;

// The proxy's head limit; a small body limit so that the fuzzer reaches the 413 answer.
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::uint64_t kBodyLimit = 2048;

// What the proxy would do with one ready request besides forwarding its bytes.
std::string Describe(lumora::BrowserRequest request) {
    std::string text = "Q ";
    text += std::string(request.method_string()) + ' ' + std::string(request.target()) + ' ' +
            std::to_string(request.version()) + '\n';
    std::vector<std::string> connectionOptions;
    for (const auto& field : request) {
        text += std::string(field.name_string()) + ": " + std::string(field.value()) + '\n';
        if (lumora::EqualsIgnoreCase(field.name_string(), "connection")) {
            lumora::AddConnectionOptions(field.value(), connectionOptions);
        }
    }
    for (const auto& field : request) {
        (void)lumora::IsHopByHop(field.name_string(), connectionOptions);
        (void)lumora::FieldListElements(field.value());
    }
    const std::string host = lumora::HostOf(request);
    const std::string_view target = request.target();
    LUMORA_FUZZ_CHECK(lumora::PathOf(target).find('?') == std::string_view::npos);
    (void)lumora::AuthenticationTarget(host, target);
    if (lumora::IsSteamChinaDirectoryRequest(host, target)) {
        (void)lumora::RewriteRealm(std::string(target));
    }
    (void)lumora::IsJwtRequest(host, target);
    text += "body " + request.body() + '\n';
    return text;
}

// Feeds the pieces one after another into a connection's buffer, reading requests as the
// proxy does; answers what happened, in order.
std::vector<std::string> Read(const std::vector<std::string_view>& pieces) {
    std::vector<std::string> events;
    boost::beast::flat_buffer buffer;
    std::optional<RequestReader> reader(std::in_place, kHeaderLimit, kBodyLimit);
    for (const std::string_view piece : pieces) {
        const auto space = buffer.prepare(piece.size());
        boost::asio::buffer_copy(space, boost::asio::buffer(piece.data(), piece.size()));
        buffer.commit(piece.size());
        for (;;) {
            RequestReader::Step step;
            try {
                step = reader->Advance(buffer);
            } catch (const boost::system::system_error& error) {
                events.push_back("E " + error.code().message());
                return events;
            }
            if (step == RequestReader::Step::NeedMore) break;
            if (step == RequestReader::Step::SendContinue) {
                events.push_back("C");
                continue;
            }
            if (step == RequestReader::Step::Refuse) {
                const int status = reader->Status();
                LUMORA_FUZZ_CHECK(status == 400 || status == 413 || status == 431 ||
                                  status == 501 || status == 505);
                events.push_back("R " + std::to_string(status));
                return events;
            }
            LUMORA_FUZZ_CHECK(reader->HeadDone());
            events.push_back(Describe(reader->Take()));
            reader.emplace(kHeaderLimit, kBodyLimit);
        }
    }
    events.push_back(reader->Started() ? "incomplete" : "idle");
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view whole;
    const auto pieces =
        lumora::fuzz::Pieces(std::string_view(reinterpret_cast<const char*>(data), size), whole);
    const auto atOnce = Read(whole.empty() ? std::vector<std::string_view>{}
                                           : std::vector<std::string_view>{whole});
    const auto inPieces = Read(pieces);
    LUMORA_FUZZ_CHECK(atOnce == inPieces);
    return 0;
}
