// What an upstream head may hold: field lines kept or dropped, the size budget, interim
// statuses.

#include "http/upstream_head_checks.h"

#include <gtest/gtest.h>

#include "http/transfer.h"

namespace lumora {
namespace {

TEST(UpstreamHeadChecksTest, FieldLinesAreKeptTrimmedOrDropped) {
    using Field = std::pair<std::string, std::string>;
    const std::pair<std::string, std::optional<Field>> cases[] = {
        {"Set-Cookie: a=1; Path=/\r\n", Field{"Set-Cookie", "a=1; Path=/"}},
        {"X-Empty:\r\n", Field{"X-Empty", ""}},
        {"X-Colon: a:b\r\n", Field{"X-Colon", "a:b"}},
        {"X-Tab:\tv \r\n", Field{"X-Tab", "v"}},
        {"X-Bare-CR: a\rSet-Cookie: evil=1\r\n", std::nullopt},
        {"X-Bare-LF: a\nb\r\n", std::nullopt},
        {std::string("X-Nul: a\0b\r\n", 12), std::nullopt},
        {" folded: continuation\r\n", std::nullopt},
        {"\tfolded: continuation\r\n", std::nullopt},
        {"Bad Name: x\r\n", std::nullopt},
        {"Bad(Name): x\r\n", std::nullopt},
        {": no name\r\n", std::nullopt},
        {"no colon at all\r\n", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(UpstreamField(line), expected);
    }
}

TEST(UpstreamHeadChecksTest, HeadsOverTheBudgetEndTheTransfer) {
    {
        UpstreamHeadBudget budget;
        budget.Add("HTTP/1.1 200 OK\r\n");
        for (std::size_t i = 0; i < kUpstreamFieldLimit; ++i) budget.Add("X-Field: 1\r\n");
        budget.Add("\r\n");
        EXPECT_THROW(budget.Add("X-One-More: 1\r\n"), UpstreamError);
    }
    {
        UpstreamHeadBudget budget;
        const std::string line = "X-Large: " + std::string(1000, 'v') + "\r\n";
        std::size_t added = 0;
        try {
            for (;;) {
                budget.Add(line);
                added += line.size();
            }
        } catch (const UpstreamError& error) {
            EXPECT_STREQ(error.what(), "上游应答头超过 64 KiB");
        }
        EXPECT_LE(added, kUpstreamHeadLimit);
        EXPECT_GT(added + line.size(), kUpstreamHeadLimit);
    }
}

TEST(UpstreamHeadChecksTest, OnlyContinueAndEarlyHintsMayComeBeforeTheAnswer) {
    for (const int status : {100, 103}) EXPECT_NO_THROW(CheckInterimStatus(status)) << status;
    for (const int status : {101, 102, 199})
        EXPECT_THROW(CheckInterimStatus(status), UpstreamError);
    for (const int status : {200, 304, 502}) EXPECT_NO_THROW(CheckFinalStatus(status)) << status;
    for (const int status : {0, 100, 101, 103})
        EXPECT_THROW(CheckFinalStatus(status), UpstreamError);
}

}  // namespace
}  // namespace lumora
