#include "hosts/hosts_block.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"

namespace lumora {
namespace {

constexpr std::string_view kAddressPrefix = "127.0.0.1 ";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// How many LF bytes go between `clean` and the block so that one empty line separates them.
int SeparatorLength(std::string_view clean) {
    if (clean.empty()) return 0;
    if (clean.back() != '\n') return 2;
    clean.remove_suffix(1);
    if (!clean.empty() && clean.back() == '\r') clean.remove_suffix(1);
    return clean.empty() || clean.back() == '\n' ? 0 : 1;
}

std::string SeparatorLine(int length) {
    return std::string(kHostsSeparatorPrefix) + std::to_string(length) + "\n";
}

// The block of this version that starts at `begin` (the start of its begin marker line): the end
// of the block (after the end marker's LF, or at the end of the text) and the separator length
// its second line records. Empty when the lines there are no such block.
std::optional<std::pair<std::size_t, int>> BlockAt(std::string_view text, std::size_t begin) {
    std::size_t at = begin + kHostsBeginMarker.size() + 1;
    if (text.substr(at, kHostsSeparatorPrefix.size()) != kHostsSeparatorPrefix) return {};
    at += kHostsSeparatorPrefix.size();
    if (at + 1 >= text.size() || text[at] < '0' || text[at] > '2' || text[at + 1] != '\n') {
        return {};
    }
    const int separator = text[at] - '0';
    at += 2;
    while (at < text.size()) {
        const std::size_t lineEnd = text.find('\n', at);
        const std::size_t next = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
        const std::string_view line =
            text.substr(at, (lineEnd == std::string_view::npos ? text.size() : lineEnd) - at);
        if (line == kHostsEndMarker) return std::pair(next, separator);
        // Another begin marker before the end: the block was damaged; the older rules decide.
        if (TrimBlanks(line) == kHostsBeginMarker) return {};
        at = next;
    }
    return {};
}

// Takes out the first block of this version, with its separator; false when there is none.
bool RemoveExactBlock(std::string& text) {
    const std::string beginLine = std::string(kHostsBeginMarker) + "\n";
    for (std::size_t begin = text.find(beginLine); begin != std::string::npos;
         begin = text.find(beginLine, begin + 1)) {
        if (begin != 0 && text[begin - 1] != '\n') continue;
        const auto block = BlockAt(text, begin);
        if (!block) continue;
        std::size_t start = begin;
        auto separator = static_cast<std::size_t>(block->second);
        // Two LF ended the user's last line and left an empty one: with lines after the block
        // (added by someone else meanwhile), the first LF stays to keep that line apart.
        if (separator == 2 && block->first < text.size()) separator = 1;
        // The separator goes only when it is still there as written; a user who edited the
        // lines before the block keeps them as they are.
        if (begin >= separator &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begin - separator),
                        text.begin() + static_cast<std::ptrdiff_t>(begin),
                        [](char c) { return c == '\n'; })) {
            start = begin - separator;
        }
        text.erase(start, block->first - start);
        return true;
    }
    return false;
}

// The line rules for blocks without a separator line (earlier versions, or edited by hand).
std::string RemoveByLines(std::string_view all) {
    std::string output;
    output.reserve(all.size());
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? all.size() : end + 1;
        std::string_view line = all.substr(start, next - start);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    // A begin marker opens a block only when the next marker line after it is an end marker; a
    // stray one (its block lost) is dropped alone, and the user's lines after it stay.
    const auto markerAt = [&](std::size_t i) -> int {
        const std::string_view trimmed = TrimBlanks(lines[i]);
        return trimmed == kHostsBeginMarker ? 1 : trimmed == kHostsEndMarker ? 2 : 0;
    };
    std::vector<int> nextMarker(lines.size() + 1, 0);
    for (std::size_t i = lines.size(); i-- > 0;) {
        const int marker = markerAt(i);
        nextMarker[i] = marker != 0 ? marker : nextMarker[i + 1];
    }
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int marker = markerAt(i);
        if (marker == 1) {
            inside = nextMarker[i + 1] == 2;
        } else if (marker == 2) {
            inside = false;
        } else if (!inside) {
            output += lines[i];
            output += '\n';
        }
    }
    return output;
}

// What earlier versions wrote in front of the block: the user's content without the blank lines
// at its start and end, then two LF.
std::string LegacyUserPart(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    if (first == text.size()) return {};
    const std::size_t lineStart = text.rfind('\n', first);
    const std::size_t begin = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t end = text.size();
    while (IsBlank(text[end - 1])) --end;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    return std::string(text.substr(begin, end - begin)) + "\n\n";
}

// True when `whole` starts with `text` and is longer.
bool IsProperPrefix(std::string_view text, std::string_view whole) {
    return text.size() < whole.size() && whole.substr(0, text.size()) == text;
}

// `content` is `head` followed by a cut-short rest of a block: complete lines that are
// `firstLine` (when given) and then address lines, and a last piece of such a line or of the
// end marker.
bool IsCutShortAfter(std::string_view content, std::string_view head, std::string_view firstLine) {
    if (IsProperPrefix(content, head)) return true;
    if (content.substr(0, head.size()) != head) return false;
    std::string_view rest = content.substr(head.size());
    if (!firstLine.empty()) {
        if (IsProperPrefix(rest, firstLine)) return true;
        if (rest.substr(0, firstLine.size()) != firstLine) return false;
        rest.remove_prefix(firstLine.size());
    }
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (end == std::string_view::npos) {
            // A last piece without its LF: part of an address line or of the end marker.
            return IsProperPrefix(line, kHostsEndMarker) || line.rfind(kAddressPrefix, 0) == 0 ||
                   IsProperPrefix(line, kAddressPrefix);
        }
        if (line.rfind(kAddressPrefix, 0) != 0) return false;
        rest.remove_prefix(end + 1);
    }
    return true;
}

}  // namespace

bool ContainsHostsBeginMarker(std::string_view text) {
    return text.find(kHostsBeginMarker) != std::string_view::npos;
}

std::string RemoveHostsBlock(std::string text) {
    if (!ContainsHostsBeginMarker(text)) return text;
    while (RemoveExactBlock(text)) {
    }
    if (!ContainsHostsBeginMarker(text)) return text;
    return RemoveByLines(text);
}

std::string ComposeHostsContent(std::string_view cleanContent, std::vector<std::string> hosts) {
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

    const int separator = SeparatorLength(cleanContent);
    std::string content(cleanContent);
    content.append(static_cast<std::size_t>(separator), '\n');
    content += kHostsBeginMarker;
    content += '\n';
    content += SeparatorLine(separator);
    for (const auto& host : hosts) {
        content += kAddressPrefix;
        content += host;
        content += '\n';
    }
    content += kHostsEndMarker;
    content += '\n';
    return content;
}

bool IsCutShortHostsWrite(std::string_view content, std::string_view backup) {
    const int separator = SeparatorLength(backup);
    std::string head(backup);
    head.append(static_cast<std::size_t>(separator), '\n');
    head += kHostsBeginMarker;
    head += '\n';
    if (IsCutShortAfter(content, head, SeparatorLine(separator))) return true;
    const std::string legacyHead = LegacyUserPart(backup) + std::string(kHostsBeginMarker) + "\n";
    return IsCutShortAfter(content, legacyHead, {});
}

}  // namespace lumora
