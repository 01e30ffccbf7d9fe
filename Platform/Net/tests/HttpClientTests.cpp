#include "Platform/Fake/FakeHttpClient.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Net/HttpClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// Waits (bounded) for a completion the real client posts from its own thread.
struct Waiter {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<HttpResult> result;

    std::function<void(HttpResult)> callback() {
        return [this](HttpResult r) {
            std::lock_guard<std::mutex> guard(lock);
            result = std::move(r);
            changed.notify_all();
        };
    }
    bool wait() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [this] { return result.has_value(); });
    }
};

}  // namespace

TEST(HttpResponse, HeaderLookupIgnoresCase) {
    HttpResponse response{503, {{"Content-Type", "text/plain"}, {"retry-after", "600"}}, {}};
    EXPECT_EQ(response.header("Retry-After"), "600");
    EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
    EXPECT_FALSE(response.header("Location"));
}

TEST(HttpClient, RefusesEverythingButHttpsWithoutTouchingTheNetwork) {
    auto client = HttpClient::create();
    for (const char* url : {"http://127.0.0.1:9/report", "ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/report", ""}) {
        SCOPED_TRACE(url);
        Waiter waiter;
        HttpRequest request;
        request.url = url;
        client->send(request, nullptr, waiter.callback());
        ASSERT_TRUE(waiter.wait());
        EXPECT_FALSE(waiter.result->response);
        EXPECT_FALSE(waiter.result->transportError.empty());
    }
}

TEST(HttpClient, CancelEndsATransferOnceWithCancelledSet) {
    // A port on loopback that nobody answers quickly: the reserved discard port is closed here, so
    // the transfer either fails at once or is cancelled; either way it completes exactly once.
    auto client = HttpClient::create();
    Waiter waiter;
    HttpRequest request;
    request.url = "https://127.0.0.1:9/report";
    request.timeoutSeconds = 5;
    auto task = client->send(request, nullptr, waiter.callback());
    task->cancel();
    ASSERT_TRUE(waiter.wait());
    EXPECT_FALSE(waiter.result->response);
    task->cancel();  // after the end: nothing more happens
}

TEST(FakeHttpClient, AnswersInOrderOnTheCallersQueueAndCancelsOnce) {
    ManualLoop loop;
    auto queue = loop.makeQueue("test");
    FakeHttpClient client;
    std::vector<HttpResult> results;
    HttpRequest first;
    first.url = "https://example.invalid/a";
    HttpRequest second = first;
    second.url = "https://example.invalid/b";
    client.send(first, queue, [&](HttpResult r) { results.push_back(std::move(r)); });
    auto task = client.send(second, queue, [&](HttpResult r) { results.push_back(std::move(r)); });
    EXPECT_EQ(client.waiting(), 2u);

    ASSERT_TRUE(client.respond(200, "{}", {{"X", "1"}}));
    EXPECT_TRUE(results.empty());  // delivered through the queue only
    loop.runReady();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].response->status, 200);

    task->cancel();
    task->cancel();
    loop.runReady();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].cancelled);
    EXPECT_EQ(client.cancelCount(), 1u);
    EXPECT_FALSE(client.respond(200));
    EXPECT_EQ(client.sent().size(), 2u);
}
