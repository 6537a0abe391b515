// The helper's request checks: only the known requests with plain arguments get through.
#include "helper/privileged_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_ca.h"
#include "tests/support/test_helpers.h"

namespace lumora::helper {
namespace {

using nlohmann::json;

TEST(PrivilegedProtocolTest, PlainDnsNames) {
    const struct {
        std::string name;
        bool plain;
    } cases[] = {
        {"store.steampowered.com", true},
        {"a", true},
        {"xn--fiqs8s.example", true},
        {"A-1.b2.C3", true},
        {std::string(63, 'a') + ".com", true},
        {std::string(64, 'a') + ".com", false},
        {"", false},
        {"store steampowered.com", false},
        {"store.steampowered.com\n127.0.0.1 evil.example", false},
        {"store.steampowered.com\r", false},
        {"../etc/passwd", false},
        {"a..b", false},
        {".example", false},
        {"example.", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a_b.example", false},
        {"a/b", false},
        {"*.example", false},
        {"127.0.0.1 evil", false},
        {"\xe5\xba\x97.example", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(IsPlainDnsName(entry.name), entry.plain)
            << json(entry.name).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::string longest;
    while (longest.size() < 253) longest += longest.empty() ? "a" : ".a";
    EXPECT_TRUE(IsPlainDnsName(longest));
    EXPECT_FALSE(IsPlainDnsName(longest + "a"));
}

TEST(PrivilegedProtocolTest, RequestsTheApplicationSendsAreAccepted) {
    test::TestCertificateAuthority root("Vantro");
    const std::string der = test::CertificatePemToDer(root.RootPem());

    EXPECT_EQ(ParseRequest(ListenRequest()).verb, Verb::Listen);
    EXPECT_EQ(ParseRequest(RestoreHostsRequest()).verb, Verb::RestoreHosts);
    const auto apply = ParseRequest(ApplyHostsRequest({"store.steampowered.com", "a.b"}));
    EXPECT_EQ(apply.verb, Verb::ApplyHosts);
    EXPECT_EQ(apply.hosts, (std::vector<std::string>{"store.steampowered.com", "a.b"}));
    EXPECT_TRUE(ParseRequest(ApplyHostsRequest({})).hosts.empty());
    const auto trust = ParseRequest(TrustAnchorRequest(der));
    EXPECT_EQ(trust.verb, Verb::TrustAnchor);
    EXPECT_EQ(trust.certificateDer, der);
    EXPECT_EQ(ParseRequest(RemoveAnchorRequest(der)).verb, Verb::RemoveAnchor);
    EXPECT_FALSE(ParseRequest(RecoverHostsRequest(std::nullopt)).sessionStarted);
    const auto started = std::filesystem::file_time_type::clock::now();
    const auto recover = ParseRequest(RecoverHostsRequest(started));
    EXPECT_EQ(recover.verb, Verb::RecoverHosts);
    EXPECT_EQ(recover.sessionStarted, started);
    const auto subject = ParseRequest(DeleteAnchorSubjectRequest("CN=Vantro,O=Vantro"));
    EXPECT_EQ(subject.verb, Verb::DeleteAnchorSubject);
    EXPECT_EQ(subject.subject, "CN=Vantro,O=Vantro");
}

TEST(PrivilegedProtocolTest, EverythingElseIsRefused) {
    test::TestCertificateAuthority stranger("Someone Else");
    test::TestCertificateAuthority named("Vantro");
    const std::string leafPem = named.Issue({"Vantro"}).CertificatePem;
    auto trust = [](const std::string& pem) {
        return json{{"verb", "trust-anchor"}, {"certificate", pem}}.dump();
    };
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"({"verb": 1})",
        R"({"hosts": ["a.example"]})",
        R"({"verb": "run", "command": "/bin/sh"})",
        R"({"verb": "write-file", "path": "/etc/shadow"})",
        R"({"verb": "listen", "port": 22})",
        R"({"verb": "restore-hosts", "path": "/tmp/hosts"})",
        R"({"verb": "recover-hosts", "sessionStarted": "yesterday"})",
        R"({"verb": "recover-hosts", "backup": "/home/user/hosts"})",
        R"({"verb": "apply-hosts"})",
        R"({"verb": "apply-hosts", "hosts": "a.example"})",
        R"({"verb": "apply-hosts", "hosts": [1]})",
        R"({"verb": "apply-hosts", "hosts": ["store steampowered.com"]})",
        R"({"verb": "apply-hosts", "hosts": ["a.example\r\n127.0.0.1 b.example"]})",
        R"({"verb": "apply-hosts", "hosts": ["a.example\n"]})",
        R"({"verb": "apply-hosts", "hosts": ["../../etc/passwd"]})",
        R"({"verb": "apply-hosts", "hosts": ["a.example"], "hostsPath": "/tmp/x"})",
        R"({"verb": "trust-anchor"})",
        R"({"verb": "trust-anchor", "certificate": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})",
        trust(stranger.RootPem()),
        trust(leafPem),
        R"({"verb": "delete-anchor-subject", "subject": ""})",
        R"({"verb": "delete-anchor-subject", "subject": "CN=Vantro\n"})",
        R"({"verb": "delete-anchor-subject", "subject": "../vantro"})",
    };
    for (const auto& line : cases) {
        if (line == R"({"verb": "delete-anchor-subject", "subject": "../vantro"})") {
            // A subject text is only ever compared, never used as a name: it is accepted.
            EXPECT_NO_THROW(ParseRequest(line));
            continue;
        }
        EXPECT_THROW(ParseRequest(line), ProtocolError) << line;
    }
    EXPECT_THROW(ParseRequest(std::string(kMaxLineLength + 1, ' ')), ProtocolError);
}

TEST(PrivilegedProtocolTest, AnswersRoundTrip) {
    Answer answer;
    answer.ok = false;
    answer.error = "无法写入文件：/etc/hosts";
    answer.log = {"已添加 Vantro 加速器 hosts 配置", "bad \xff byte"};
    const Answer back = ParseAnswer(AnswerLine(answer));
    EXPECT_FALSE(back.ok);
    EXPECT_EQ(back.error, answer.error);
    ASSERT_EQ(back.log.size(), 2u);
    EXPECT_EQ(back.log[0], answer.log[0]);
    EXPECT_EQ(back.log[1], "bad \xef\xbf\xbd byte");
    EXPECT_EQ(AnswerLine(answer).find('\n'), std::string::npos);
    EXPECT_TRUE(IsReadyLine(ReadyLine()));
    EXPECT_FALSE(IsReadyLine(R"({"ready": "yes", "version": 1})"));
    EXPECT_THROW(ParseAnswer("{}"), ProtocolError);
}

}  // namespace
}  // namespace lumora::helper
