#pragma once
// An HttpClient for tests: requests wait until the test answers them. Every request is kept (with its
// headers and body) so a test can check what would have gone on the wire. Answers are posted to the
// queue given to send(), so under ManualLoop they run when the test runs the loop.
// Thread-safe; owned by the test and shared with the code under test.

#include "Platform/Net/HttpClient.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeHttpClient : public HttpClient {
public:
    struct Sent {
        HttpRequest request;
        bool answered = false;
        bool cancelled = false;
    };

    HttpTaskPtr send(HttpRequest request, DispatchQueuePtr queue, std::function<void(HttpResult)> completion) override;

    // Answers the oldest unanswered request. False when none is waiting.
    bool respond(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});
    // Ends the oldest unanswered request with a transport error (no response).
    bool fail(std::string transportError = "offline");
    // Answers the oldest unanswered request with any result.
    bool complete(HttpResult result);

    // Requests not yet answered or cancelled.
    size_t waiting() const;
    // Every request ever sent, oldest first.
    std::vector<Sent> sent() const;
    // The newest request, if any.
    std::optional<HttpRequest> last() const;
    size_t cancelCount() const;

private:
    struct Entry;
    bool finishOldest(HttpResult result);

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Entry>> entries_;
    size_t cancels_ = 0;
    friend class FakeHttpTask;
};
