#include "Platform/Fake/FakeHttpClient.h"

struct FakeHttpClient::Entry {
    Sent sent;
    DispatchQueuePtr queue;
    std::function<void(HttpResult)> completion;
};

namespace {
void post(const DispatchQueuePtr& queue, std::function<void(HttpResult)> completion, HttpResult result) {
    if (!completion) return;
    if (!queue) {
        completion(std::move(result));
        return;
    }
    queue->async([completion = std::move(completion), result = std::move(result)]() mutable { completion(std::move(result)); });
}
}  // namespace

class FakeHttpTask : public HttpTask {
public:
    FakeHttpTask(FakeHttpClient* client, std::weak_ptr<FakeHttpClient::Entry> entry) : client_(client), entry_(std::move(entry)) {}

    void cancel() override {
        auto entry = entry_.lock();
        if (!entry) return;
        std::function<void(HttpResult)> completion;
        DispatchQueuePtr queue;
        {
            std::lock_guard<std::mutex> lock(client_->lock_);
            if (entry->sent.answered || entry->sent.cancelled) return;
            entry->sent.cancelled = true;
            ++client_->cancels_;
            completion = std::move(entry->completion);
            queue = entry->queue;
        }
        HttpResult result;
        result.cancelled = true;
        result.transportError = "cancelled";
        post(queue, std::move(completion), std::move(result));
    }

private:
    FakeHttpClient* client_;
    std::weak_ptr<FakeHttpClient::Entry> entry_;
};

HttpTaskPtr FakeHttpClient::send(HttpRequest request, DispatchQueuePtr queue, std::function<void(HttpResult)> completion) {
    auto entry = std::make_shared<Entry>();
    entry->sent.request = std::move(request);
    entry->queue = std::move(queue);
    entry->completion = std::move(completion);
    {
        std::lock_guard<std::mutex> lock(lock_);
        entries_.push_back(entry);
    }
    return std::make_shared<FakeHttpTask>(this, entry);
}

bool FakeHttpClient::finishOldest(HttpResult result) {
    std::function<void(HttpResult)> completion;
    DispatchQueuePtr queue;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto& entry : entries_) {
            if (entry->sent.answered || entry->sent.cancelled) continue;
            entry->sent.answered = true;
            completion = std::move(entry->completion);
            queue = entry->queue;
            break;
        }
    }
    if (!completion) return false;
    post(queue, std::move(completion), std::move(result));
    return true;
}

bool FakeHttpClient::respond(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    HttpResult result;
    result.response = HttpResponse{status, std::move(headers), Bytes(body.begin(), body.end())};
    return finishOldest(std::move(result));
}

bool FakeHttpClient::fail(std::string transportError) {
    HttpResult result;
    result.transportError = std::move(transportError);
    return finishOldest(std::move(result));
}

bool FakeHttpClient::complete(HttpResult result) { return finishOldest(std::move(result)); }

size_t FakeHttpClient::waiting() const {
    std::lock_guard<std::mutex> lock(lock_);
    size_t count = 0;
    for (const auto& entry : entries_) count += (!entry->sent.answered && !entry->sent.cancelled) ? 1 : 0;
    return count;
}

std::vector<FakeHttpClient::Sent> FakeHttpClient::sent() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Sent> out;
    for (const auto& entry : entries_) out.push_back(entry->sent);
    return out;
}

std::optional<HttpRequest> FakeHttpClient::last() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (entries_.empty()) return std::nullopt;
    return entries_.back()->sent.request;
}

size_t FakeHttpClient::cancelCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return cancels_;
}
