// The privileged helper's request lines as any local program could send them, one per LF, and
// the answer lines the application reads back from the helper. A request that is accepted must
// be one the application could have written: written again by the application's own functions
// it reads back the same, and every host it names is a plain DNS name under Steam's own names.
// The helper refuses everything else with ProtocolError only.

#include <cstdint>
#include <string>
#include <string_view>

#include "certificates/root_constraints.h"
#include "fuzz/fuzz_support.h"
#include "privileged/privileged_protocol.h"

namespace {

namespace helper = lumora::helper;

std::string Written(const helper::Request& request) {
    switch (request.verb) {
        case helper::Verb::Listen:
            return helper::ListenRequest();
        case helper::Verb::ApplyHosts:
            return helper::ApplyHostsRequest(request.hosts);
        case helper::Verb::RestoreHosts:
            return helper::RestoreHostsRequest();
        case helper::Verb::RecoverHosts:
            return helper::RecoverHostsRequest(request.sessionStarted);
        case helper::Verb::TrustAnchor:
            return helper::TrustAnchorRequest(request.certificateDer);
        case helper::Verb::RemoveAnchor:
            return helper::RemoveAnchorRequest(request.certificateDer);
        case helper::Verb::DeleteAnchorSubject:
            return helper::DeleteAnchorSubjectRequest(request.subject);
    }
    std::abort();
}

void Request(std::string_view line) {
    (void)helper::IsInterruptRequest(line);
    (void)helper::IsReadyLine(line);
    helper::Request request;
    try {
        request = helper::ParseRequest(line);
    } catch (const helper::ProtocolError& refused) {
        // The refusal goes back to the sender as an answer line the application can read.
        const std::string answer =
            helper::AnswerLine({false, std::string("request refused: ") + refused.what(), {}});
        LUMORA_FUZZ_CHECK(!helper::ParseAnswer(answer).ok);
        return;
    }
    for (const auto& host : request.hosts) {
        LUMORA_FUZZ_CHECK(lumora::IsPlainDnsName(host) && lumora::IsSteamName(host));
    }
    const helper::Request again = helper::ParseRequest(Written(request));
    LUMORA_FUZZ_CHECK(again.verb == request.verb && again.hosts == request.hosts &&
                      again.certificateDer == request.certificateDer &&
                      again.subject == request.subject &&
                      again.sessionStarted == request.sessionStarted);
}

void Answer(std::string_view line) {
    helper::Answer answer;
    try {
        answer = helper::ParseAnswer(line);
    } catch (const helper::ProtocolError&) {
        return;
    }
    const helper::Answer again = helper::ParseAnswer(helper::AnswerLine(answer));
    LUMORA_FUZZ_CHECK(again.ok == answer.ok && again.log == answer.log);
    LUMORA_FUZZ_CHECK(answer.ok || again.error == answer.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        Request(line);
        Answer(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}
