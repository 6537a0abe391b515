// An upstream answer as the connection delivers it: interim answers, the head, and the body by
// its framing (length, chunked, until the close), read the way the upstream exchange reads it.
// The same bytes cut into pieces must give the same answer, or the same fault, as at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/transfer.h"
#include "upstream/upstream_response_parser.h"

namespace {

using lumora::UpstreamResponseParser;
using Stage = UpstreamResponseParser::Stage;

struct Outcome {
    std::string fault;  // empty when the answer was read without one
    int status = 0;
    std::string head;
    std::string body;
    bool complete = false;  // a Done answer, or a close-delimited one ended by the close
    bool keeps = false;
    bool operator==(const Outcome&) const = default;
};

Outcome Read(const std::vector<std::string_view>& pieces, bool bodyless) {
    Outcome outcome;
    UpstreamResponseParser parser(bodyless);
    bool headTaken = false;
    try {
        for (std::string_view input : pieces) {
            if (parser.CurrentStage() == Stage::Done) break;
            if (parser.CurrentStage() == Stage::Head) {
                parser.ReadHead(input);
                if (parser.CurrentStage() == Stage::Head) {
                    LUMORA_FUZZ_CHECK(input.empty());
                    continue;
                }
            }
            if (!headTaken) {
                headTaken = true;
                outcome.status = parser.Status();
                LUMORA_FUZZ_CHECK(outcome.status >= 200 && outcome.status <= 999);
                for (const auto& [name, value] : parser.TakeHeaders()) {
                    // A field goes to the browser as it is: no line end may hide in it.
                    LUMORA_FUZZ_CHECK(name.find_first_of("\r\n:") == std::string::npos);
                    LUMORA_FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) ==
                                      std::string::npos);
                    outcome.head += name + ": " + value + '\n';
                }
            }
            parser.ReadBody(input, [&](std::string_view bytes) {
                LUMORA_FUZZ_CHECK(!bytes.empty());
                outcome.body.append(bytes);
            });
            LUMORA_FUZZ_CHECK(input.empty() || parser.CurrentStage() == Stage::Done);
        }
        outcome.complete = parser.CurrentStage() == Stage::Done || parser.EndOfInput();
        outcome.keeps = outcome.complete && parser.KeepsConnection();
    } catch (const lumora::UpstreamProtocolError& fault) {
        outcome.fault = "protocol " + std::to_string(static_cast<int>(fault.kind));
    } catch (const lumora::UpstreamError& fault) {
        outcome.fault = std::string("upstream ") + fault.what();
    }
    if (!outcome.fault.empty()) {
        // What reached the browser before a fault depends on where the bytes were cut.
        outcome.body.clear();
        outcome.head.clear();
        outcome.status = 0;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view whole;
    const auto pieces =
        lumora::fuzz::Pieces(std::string_view(reinterpret_cast<const char*>(data), size), whole);
    // The answer to a HEAD request has no body whatever its head says.
    const bool bodyless = size > 0 && (data[0] & 1) != 0;
    const std::vector<std::string_view> once =
        whole.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{whole};
    const Outcome atOnce = Read(once, bodyless);
    const Outcome inPieces = Read(pieces, bodyless);
    LUMORA_FUZZ_CHECK(atOnce == inPieces);
    return 0;
}
