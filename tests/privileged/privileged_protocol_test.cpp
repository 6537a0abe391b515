// The helper's request checks: only the known requests with plain arguments get through, host
// names only when they are Steam's, and a root to trust only when its Name Constraints confine
// it to Steam's names.
#include "privileged/privileged_protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "certificates/root_constraints.h"
#include "tests/certificates/certificate_test_helpers.h"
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

const std::vector<std::pair<std::string, std::string>> kRootSubjectEntries = {{"CN", "Vantro"},
                                                                              {"O", "Vantro"}};

// A self-signed root with our subject (unless given another), the profile's CA extensions and
// the Name Constraints text `constraints` (none when empty), as DER.
std::string Root(
    const std::string& constraints,
    const std::vector<std::pair<std::string, std::string>>& subject = kRootSubjectEntries,
    const std::string& basicConstraints = "critical,CA:TRUE,pathlen:0") {
    std::vector<std::pair<int, std::string>> extensions = {
        {NID_basic_constraints, basicConstraints}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
    if (!constraints.empty()) extensions.emplace_back(NID_name_constraints, constraints);
    return test::Der(test::SelfSigned(subject, nullptr, "EC", extensions).get());
}

// The constraints the application gives a root for its shipped hosts.
std::string SteamConstraints() {
    return NameConstraintsValue(
        PermittedSubtrees({"store.steampowered.com", "steamcommunity.com", "cdn.steamstatic.com",
                           "steamuserimages-a.akamaihd.net"}));
}

TEST(PrivilegedProtocolTest, RequestsTheApplicationSendsAreAccepted) {
    const std::string der = Root(SteamConstraints());

    EXPECT_EQ(ParseRequest(ListenRequest()).verb, Verb::Listen);
    EXPECT_EQ(ParseRequest(RestoreHostsRequest()).verb, Verb::RestoreHosts);
    const auto apply =
        ParseRequest(ApplyHostsRequest({"store.steampowered.com", "steamcommunity.com"}));
    EXPECT_EQ(apply.verb, Verb::ApplyHosts);
    EXPECT_EQ(apply.hosts,
              (std::vector<std::string>{"store.steampowered.com", "steamcommunity.com"}));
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
        // Removal names only the application's roots and their subject.
        R"({"verb": "delete-anchor-subject", "subject": "CN=Corp Root"})",
        R"({"verb": "delete-anchor-subject", "subject": "CN=Vantro"})",
        json{{"verb", "remove-anchor"}, {"certificate", stranger.RootPem()}}.dump(),
        json{{"verb", "remove-anchor"}, {"certificate", leafPem}}.dump(),
    };
    for (const auto& line : cases) {
        EXPECT_THROW(ParseRequest(line), ProtocolError) << line;
    }
    EXPECT_THROW(ParseRequest(std::string(kMaxLineLength + 1, ' ')), ProtocolError);
}

TEST(PrivilegedProtocolTest, HostsRequestsNameOnlySteamsHosts) {
    const struct {
        std::string host;
        bool accepted;
    } cases[] = {
        {"store.steampowered.com", true},
        {"steamcommunity.com", true},
        {"video.akamai.steamstatic.com", true},
        {"steamuserimages-a.akamaihd.net", true},
        // Host names are case-blind; the hosts file matches them either way.
        {"STORE.SteamPowered.COM", true},
        // A punycode label under a Steam domain is still Steam's name.
        {"xn--fiqs8s.steampowered.com", true},
        {"example.com", false},
        {"steampowered.com.evil.net", false},
        {"evilsteampowered.com", false},
        {"steampowered.co", false},
        {"xn--steampowered-n4a.com", false},
        // Another customer of the CDN that serves Steam's user images.
        {"akamaihd.net", false},
        {"evil.akamaihd.net", false},
        {"a.steamuserimages-a.akamaihd.net", true},
        // A trailing dot or a Unicode label is no plain name; neither is sent by the
        // application.
        {"store.steampowered.com.", false},
        {"\xe5\x95\x86\xe5\xba\x97.steampowered.com", false},
        {"localhost", false},
        {"127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.host).dump(-1, ' ', false, json::error_handler_t::replace));
        if (c.accepted) {
            EXPECT_EQ(ParseRequest(ApplyHostsRequest({c.host})).hosts,
                      std::vector<std::string>{c.host});
        } else {
            EXPECT_THROW(ParseRequest(ApplyHostsRequest({c.host})), ProtocolError);
            // One stranger refuses the whole request.
            EXPECT_THROW(ParseRequest(ApplyHostsRequest({"store.steampowered.com", c.host})),
                         ProtocolError);
        }
    }
}

TEST(PrivilegedProtocolTest, OnlyARootConfinedToSteamsNamesIsTrusted) {
    const std::string ipv4 = ",excluded;IP:0.0.0.0/0.0.0.0";
    const std::string ipv6 = ",excluded;IP:::/::";
    const std::string steam = "critical,permitted;DNS:steampowered.com";
    const struct {
        const char* what;
        std::string der;
        bool trusted;
        bool removable;
    } cases[] = {
        {"the application's root", Root(SteamConstraints()), true, true},
        {"one subtree with a leading dot",
         Root("critical,permitted;DNS:.steampowered.com" + ipv4 + ipv6), true, true},
        {"a narrower subtree", Root("critical,permitted;DNS:store.steampowered.com" + ipv4 + ipv6),
         true, true},
        {"the right subject, no constraints", Root(""), false, true},
        {"a subtree for all of a CDN's customers",
         Root(steam + ",permitted;DNS:akamaihd.net" + ipv4 + ipv6), false, true},
        {"a subtree for a whole top-level domain", Root("critical,permitted;DNS:com" + ipv4 + ipv6),
         false, true},
        {"a name that only ends like Steam's",
         Root("critical,permitted;DNS:evilsteampowered.com" + ipv4 + ipv6), false, true},
        {"IP addresses not excluded", Root(steam), false, true},
        {"IPv6 addresses not excluded", Root(steam + ipv4), false, true},
        {"an IP range permitted", Root(steam + ",permitted;IP:127.0.0.0/255.0.0.0" + ipv4 + ipv6),
         false, true},
        {"an e-mail subtree permitted",
         Root(steam + ",permitted;email:steampowered.com" + ipv4 + ipv6), false, true},
        {"constraints not critical", Root("permitted;DNS:steampowered.com" + ipv4 + ipv6), false,
         true},
        {"only exclusions", Root("critical,excluded;IP:0.0.0.0/0.0.0.0,excluded;IP:::/::"), false,
         true},
        {"another subject", Root(SteamConstraints(), {{"CN", "Corp Root"}}), false, false},
        {"not a CA", Root(SteamConstraints(), kRootSubjectEntries, "critical,CA:FALSE"), false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trusted) {
            EXPECT_EQ(ParseRequest(TrustAnchorRequest(c.der)).certificateDer, c.der);
        } else {
            EXPECT_THROW(ParseRequest(TrustAnchorRequest(c.der)), ProtocolError);
        }
        if (c.removable) {
            EXPECT_EQ(ParseRequest(RemoveAnchorRequest(c.der)).verb, Verb::RemoveAnchor);
        } else {
            EXPECT_THROW(ParseRequest(RemoveAnchorRequest(c.der)), ProtocolError);
        }
    }

    // Self-issued is not enough: a root whose signature is not its own key's is refused.
    EvpPkeyHandle otherKey;
    test::SelfSigned({{"CN", "other"}}, &otherKey);
    const X509Handle forged = test::DecodeDer(Root(SteamConstraints()));
    X509_sign(forged.get(), otherKey.get(), EVP_sha256());
    EXPECT_THROW(ParseRequest(TrustAnchorRequest(test::Der(forged.get()))), ProtocolError);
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
