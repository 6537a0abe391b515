#include "privileged/helper_launch.h"

#include "base/errors.h"
#include "platform/secure_path.h"

namespace lumora {
namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The last line with text in it.
std::string LastLine(const std::string& output) {
    std::size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    const std::size_t start = output.rfind('\n', end);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end + 1 - (start == std::string::npos ? 0 : start + 1));
}

}  // namespace

std::optional<std::filesystem::path> ChooseHelperExecutable(
    const std::filesystem::path& besideProgram, const std::filesystem::path& installed) {
    for (const auto& candidate : {besideProgram, installed}) {
        if (platform::IsRootControlled(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string ExplainElevationOutput(const std::string& output) {
    // pkexec's own words (it prints them in English whatever the language).
    if (Contains(output, "No authentication agent found")) return kNoAuthenticationAgent;
    if (Contains(output, "Request dismissed")) return {};
    if (Contains(output, "Not authorized")) return kAuthorisationRefused;
    const std::string last = LastLine(output);
    return last.empty() ? std::string() : kHelperFailedPrefix + last;
}

HelperLauncher::HelperLauncher(std::filesystem::path installed) : installed(std::move(installed)) {}

std::optional<platform::HelperProcess> HelperLauncher::Start(
    const std::filesystem::path& besideProgram) {
    const auto helper = ChooseHelperExecutable(besideProgram, installed);
    if (!helper) throw AppError(kHelperNeedsAdminInstall);
    if (!platform::FindElevationProgram()) throw AppError(kNoElevationProgram);
    auto process = platform::StartElevatedHelperCapturingErrors(*helper);
    const std::lock_guard lock(mutex);
    relay.reset();
    prompt.Reset();
    if (!process) return process;
    prompt = platform::OpenProcessHandle(process->pid);
    if (process->errors)
        relay = std::make_shared<platform::OutputRelay>(std::move(process->errors));
    return process;
}

std::string HelperLauncher::ExplainFailure(const std::string& fallback) {
    std::shared_ptr<platform::OutputRelay> output;
    {
        const std::lock_guard lock(mutex);
        output = relay;
    }
    if (!output) return fallback;
    // The elevation program has ended by now; what it printed is read to its end.
    output->WaitForEnd(std::chrono::seconds(2));
    const std::string cause = ExplainElevationOutput(output->Text());
    return cause.empty() ? fallback : cause;
}

void HelperLauncher::CancelPrompt() noexcept {
    const std::lock_guard lock(mutex);
    platform::TerminateProcess(prompt);
}

}  // namespace lumora
