// Table tests of the selector's pure text helpers: the DNS-over-HTTPS answer parser, the
// candidate filter, the probe status rule and the cache file format.

#include "endpoints/endpoint_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumora {
namespace {

using List = std::vector<std::string>;

TEST(ParseDohAnswer, TakesOnlyARecordsAndRejectsBadShapes) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<List> expected;  // nullopt: the parser raises
    };
    const Case cases[] = {
        {"A records in answer order",
         R"({"Status":0,"Answer":[{"name":"x.","type":1,"TTL":60,"data":"1.2.3.4"},)"
         R"({"type":1,"data":"5.6.7.8"}]})",
         List{"1.2.3.4", "5.6.7.8"}},
        {"CNAME only", R"({"Answer":[{"type":5,"data":"cdn.example.net."}]})", List{}},
        {"CNAME then A", R"({"Answer":[{"type":5,"data":"c."},{"type":1,"data":"9.9.9.9"}]})",
         List{"9.9.9.9"}},
        {"no Answer (NXDOMAIN)", R"({"Status":3})", List{}},
        {"document not an object", R"([{"type":1,"data":"1.1.1.1"}])", List{}},
        {"Answer null", R"({"Answer":null})", List{}},
        {"Answer as object walks its values",
         R"({"Answer":{"b":{"type":1,"data":"2.2.2.2"},"a":{"type":1,"data":"1.1.1.1"}}})",
         List{"1.1.1.1", "2.2.2.2"}},
        {"type true counts as 1", R"({"Answer":[{"type":true,"data":"1.1.1.1"}]})",
         List{"1.1.1.1"}},
        {"type false counts as 0", R"({"Answer":[{"type":false,"data":"1.1.1.1"}]})", List{}},
        {"fractional type truncated", R"({"Answer":[{"type":1.9,"data":"1.1.1.1"}]})",
         List{"1.1.1.1"}},
        {"type 28 (AAAA) ignored", R"({"Answer":[{"type":28,"data":"::2"}]})", List{}},
        {"missing type counts as 0", R"({"Answer":[{"data":"1.1.1.1"}]})", List{}},
        {"A record without data skipped", R"({"Answer":[{"type":1},{"type":1,"data":"3.3.3.3"}]})",
         List{"3.3.3.3"}},
        {"data not validated", R"({"Answer":[{"type":1,"data":"not-an-address"}]})",
         List{"not-an-address"}},
        {"non-A data of any kind ignored", R"({"Answer":[{"type":5,"data":7}]})", List{}},
        {"HTML error page", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
        {"empty body", "", std::nullopt},
        {"comments are not JSON", "{/* x */\"Answer\":[]}", std::nullopt},
        {"trailing garbage", R"({"Answer":[]} x)", std::nullopt},
        {"element not an object", R"({"Answer":[{"type":1,"data":"1.1.1.1"},"x"]})", std::nullopt},
        {"scalar Answer", R"({"Answer":"1.1.1.1"})", std::nullopt},
        {"type as text", R"({"Answer":[{"type":"1","data":"1.1.1.1"}]})", std::nullopt},
        {"type null", R"({"Answer":[{"type":null,"data":"1.1.1.1"}]})", std::nullopt},
        {"A data not a string", R"({"Answer":[{"type":1,"data":16843009}]})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(ParseDohAnswer(c.body), *c.expected);
        } else {
            EXPECT_ANY_THROW(ParseDohAnswer(c.body));
        }
    }
}

TEST(FilterCandidates, DropsEmptyLoopbackAndRepeatsThenLimits) {
    const List mixed = {"",           "10.0.0.1", "127.0.0.1", "10.0.0.2",         "::1",
                        "10.0.0.1",   "10.0.0.3", "127.0.0.2", "::ffff:127.0.0.1", "10.0.0.2",
                        "2001:db8::1"};
    const List all = {"10.0.0.1",  "10.0.0.2",         "10.0.0.3",
                      "127.0.0.2", "::ffff:127.0.0.1", "2001:db8::1"};
    struct Case {
        std::int32_t limit;
        List expected;
    };
    const Case cases[] = {
        {16, all}, {6, all}, {3, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}}, {1, {"10.0.0.1"}}, {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(FilterCandidates(mixed, c.limit), c.expected);
    }
    EXPECT_THROW(FilterCandidates(mixed, -1), std::exception);
    EXPECT_THROW(FilterCandidates({}, -1), std::exception);
}

TEST(IsAcceptedProbeStatus, PagesTakeSuccessAndRedirectsResourcesAlsoNotFound) {
    struct Case {
        int status;
        bool page;
        bool resource;
    };
    const Case cases[] = {
        {199, false, false}, {200, true, true},   {204, true, true},   {301, true, true},
        {302, true, true},   {399, true, true},   {400, false, false}, {403, false, false},
        {404, false, true},  {405, false, false}, {500, false, false}, {503, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        for (ServiceGroup group :
             {ServiceGroup::Store, ServiceGroup::Account, ServiceGroup::Community}) {
            EXPECT_EQ(IsAcceptedProbeStatus(group, c.status), c.page);
        }
        EXPECT_EQ(IsAcceptedProbeStatus(ServiceGroup::Resources, c.status), c.resource);
    }
}

using Entries = std::vector<EndpointSelector::CacheEntry>;

std::string Describe(const EndpointCache& cache) {
    std::string text;
    for (const auto& [host, entries] : cache) {
        text += "[" + host + "]";
        for (const auto& e : entries) {
            text += " " + e.Address + "/" + std::to_string(e.Latency) + "/" +
                    std::to_string(e.LastSuccess);
        }
        text += ";";
    }
    return text;
}

TEST(ReadEndpointCache, ToleratesOddFilesAndKeepsWhatWasRead) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;  // Describe() of the loaded cache
        bool complete;
    };
    const Case cases[] = {
        {"regular file",
         R"({"a.test":[{"Address":"1.1.1.1","LastSuccess":1700000000,"Latency":12},)"
         R"({"Latency":30,"Address":"2.2.2.2","LastSuccess":1700000001}],"b.test":[]})",
         "[a.test] 1.1.1.1/12/1700000000 2.2.2.2/30/1700000001;[b.test];", true},
        {"missing members take defaults", R"({"a":[{"Latency":5},{"Address":"x"}]})",
         "[a] /5/0 x/0/0;", true},
        {"numbers: fractions truncated, booleans 0 or 1",
         R"({"a":[{"Address":"x","Latency":12.9,"LastSuccess":true},)"
         R"({"Address":"y","Latency":-3.7,"LastSuccess":1.5e9}]})",
         "[a] x/12/1 y/-3/1500000000;", true},
        {"host value as object walks its values",
         R"({"a":{"k":{"Address":"x","Latency":1,"LastSuccess":2}}})", "[a] x/1/2;", true},
        {"host value null", R"({"a":null})", "[a];", true},
        {"root array names hosts by index", R"([[{"Address":"x"}],null,[{"Address":"y"}]])",
         "[0] x/0/0;[1];[2] y/0/0;", true},
        {"root null", "null", "[];", true},
        {"root scalar stops under the empty name", "42", "[];", false},
        {"members read in document order until a bad one",
         R"({"b":[{"Address":"x"}],"a":5,"c":[{"Address":"y"}]})", "[a];[b] x/0/0;", false},
        {"bad entry keeps the earlier entries of its host",
         R"({"a":[{"Address":"x"},7,{"Address":"y"}],"b":[]})", "[a] x/0/0;", false},
        {"address of another type stops", R"({"a":[{"Address":1}],"b":[]})", "[a];", false},
        {"latency as text stops", R"({"a":[{"Address":"x","Latency":"5"}]})", "[a];", false},
        {"last success null stops", R"({"a":[{"Address":"x","LastSuccess":null}]})", "[a];", false},
        {"not JSON", "{\"a\":[", "", false},
        {"empty file", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointCache cache;
        EXPECT_EQ(ReadEndpointCache(c.text, cache), c.complete);
        EXPECT_EQ(Describe(cache), c.expected);
    }
}

TEST(ReadEndpointCache, AppendsToExistingHosts) {
    EndpointCache cache;
    cache["a"] = Entries{{"x", 1, 2}};
    EXPECT_TRUE(ReadEndpointCache(R"({"a":[{"Address":"y"}]})", cache));
    EXPECT_EQ(Describe(cache), "[a] x/1/2 y/0/0;");
}

TEST(WriteEndpointCache, ProducesTheFileLayoutByteForByte) {
    EndpointCache cache;
    cache["b.test"] = Entries{{"23.1.2.3", 12, 1700000000}, {"2001:db8::1", 250, 1700000000}};
    cache["a.test"] = Entries{};
    cache["Z.test"] = Entries{{"q\"uote\\", -1, -5}};
    cache["\xE6\xB5\x8B\xE8\xAF\x95.test"] = Entries{{"\xC3\xA9", 0, 0}};  // 测试, é
    const std::string expected =
        "{\n"
        "  \"Z.test\": [\n"
        "    {\n"
        "      \"Address\": \"q\\\"uote\\\\\",\n"
        "      \"LastSuccess\": -5,\n"
        "      \"Latency\": -1\n"
        "    }\n"
        "  ],\n"
        "  \"a.test\": [],\n"
        "  \"b.test\": [\n"
        "    {\n"
        "      \"Address\": \"23.1.2.3\",\n"
        "      \"LastSuccess\": 1700000000,\n"
        "      \"Latency\": 12\n"
        "    },\n"
        "    {\n"
        "      \"Address\": \"2001:db8::1\",\n"
        "      \"LastSuccess\": 1700000000,\n"
        "      \"Latency\": 250\n"
        "    }\n"
        "  ],\n"
        "  \"\xE6\xB5\x8B\xE8\xAF\x95.test\": [\n"
        "    {\n"
        "      \"Address\": \"\xC3\xA9\",\n"
        "      \"LastSuccess\": 0,\n"
        "      \"Latency\": 0\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(WriteEndpointCache(cache), expected);
    EXPECT_EQ(WriteEndpointCache({}), "{}");

    // What was written reads back to the same cache.
    EndpointCache again;
    EXPECT_TRUE(ReadEndpointCache(expected, again));
    EXPECT_EQ(Describe(again), Describe(cache));
}

TEST(WriteEndpointCache, RaisesForTextThatIsNotUtf8) {
    EXPECT_ANY_THROW(WriteEndpointCache({{"bad\xFF.test", Entries{}}}));
    EXPECT_ANY_THROW(WriteEndpointCache({{"a.test", Entries{{"\xC3", 1, 1}}}}));
}

}  // namespace
}  // namespace lumora
