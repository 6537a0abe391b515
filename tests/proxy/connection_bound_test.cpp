// The bound on browser connections served at once: at the bound the connection idle for longest
// is closed for a new one; when every connection is busy, a new one waits until one ends.

#include <gtest/gtest.h>

#include <future>

#include "tests/proxy/proxy_test_env.h"

namespace lumora::test {
namespace {

constexpr const char* kStore = "store.steampowered.com";
constexpr std::size_t kLimit = 4;

class ConnectionBoundTestWithLimit : public ProxyTest {
  protected:
    void SetUp() override {
        ProxyTest::SetUp();
        if (!proxy) return;
        proxy->Stop();
        proxy->SetConnectionLimit(kLimit);
        std::vector<std::string> names;
        for (const auto& rule : config->Domains) names.push_back(rule.Host);
        proxy->Start(ca->ServerContext(names));
    }
};

TEST_F(ConnectionBoundTestWithLimit, TheLongestIdleConnectionMakesRoomForANewOne) {
    std::vector<std::unique_ptr<BrowserConnection>> idle;
    for (std::size_t i = 0; i < kLimit; ++i) {
        idle.push_back(std::make_unique<BrowserConnection>(*ca));
        idle.back()->Send(RequestText("GET", kStore, "/" + std::to_string(i)));
        ASSERT_TRUE(idle.back()->Read());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first one waits longest since its answer.
    const auto response = Exchange(RequestText("GET", kStore, "/new"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_TRUE(idle[0]->SeesEnd());
    for (std::size_t i = 1; i < kLimit; ++i) {
        SCOPED_TRACE(i);
        idle[i]->Send(RequestText("GET", kStore, "/again"));
        EXPECT_TRUE(idle[i]->Read());
    }
}

TEST_F(ConnectionBoundTestWithLimit, WhenAllAreBusyANewConnectionWaitsForOneToEnd) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    first->SetHandler([released](const RecordedRequest& request) {
        if (request.Target == "/busy") released.wait_for(std::chrono::seconds(20));
        return Behaviour{.Status = 200, .Body = request.Target};
    });
    UseEndpoints(kStore, {"127.0.0.2"});
    std::vector<std::unique_ptr<BrowserConnection>> busy;
    for (std::size_t i = 0; i < kLimit; ++i) {
        busy.push_back(std::make_unique<BrowserConnection>(*ca));
        busy.back()->Send(RequestText("GET", kStore, "/busy", {"Connection: close"}));
    }
    ASSERT_TRUE(first->WaitForRequests(kLimit));

    auto late = std::async(std::launch::async,
                           [this] { return Exchange(RequestText("GET", kStore, "/late")); });
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    release.set_value();
    for (auto& browser : busy) EXPECT_TRUE(browser->Read());
    const auto response = late.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), "/late");
}

}  // namespace
}  // namespace lumora::test
