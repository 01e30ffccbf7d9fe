#pragma once
// An HttpClient double for the usage tests: it keeps every request and completes the open one only
// when the test answers it. Completions are posted onto the queue given to send(), as the real client
// does. Single-threaded (ManualLoop).

#include "Platform/Net/HttpClient.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

class ScriptedHttpClient : public HttpClient {
public:
    struct Exchange {
        HttpRequest request;
        DispatchQueuePtr queue;
        std::function<void(HttpResult)> completion;
        bool finished = false;
        bool cancelled = false;
    };

    HttpTaskPtr send(HttpRequest request, DispatchQueuePtr queue, std::function<void(HttpResult)> completion) override {
        auto exchange = std::make_shared<Exchange>(Exchange{std::move(request), std::move(queue), std::move(completion)});
        exchanges.push_back(exchange);
        return std::make_shared<Task>(exchange);
    }

    // Answers the oldest request not yet finished.
    void answer(HttpResult result) {
        for (auto& exchange : exchanges) {
            if (exchange->finished) continue;
            finish(exchange, std::move(result));
            return;
        }
    }
    void answer(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpResult result;
        result.response = HttpResponse{status, std::move(headers), Bytes(body.begin(), body.end())};
        answer(std::move(result));
    }
    void fail(std::string transportError = "could not connect") {
        HttpResult result;
        result.transportError = std::move(transportError);
        answer(std::move(result));
    }

    size_t open() const {
        size_t n = 0;
        for (const auto& e : exchanges) n += e->finished ? 0 : 1;
        return n;
    }

    std::vector<std::shared_ptr<Exchange>> exchanges;

private:
    struct Task : HttpTask {
        explicit Task(std::shared_ptr<Exchange> e) : exchange(std::move(e)) {}
        void cancel() override {
            if (exchange->finished) return;
            exchange->cancelled = true;
            HttpResult result;
            result.cancelled = true;
            result.transportError = "cancelled";
            finish(exchange, std::move(result));
        }
        std::shared_ptr<Exchange> exchange;
    };

    static void finish(const std::shared_ptr<Exchange>& exchange, HttpResult result) {
        exchange->finished = true;
        exchange->queue->async([completion = exchange->completion, result = std::move(result)] { completion(result); });
    }
};
