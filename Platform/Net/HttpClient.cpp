#include "Platform/Net/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isHttps(const std::string& url) {
    return url.size() > 8 && equalsIgnoringCase(url.substr(0, 8), "https://");
}

std::string trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

void deliver(const DispatchQueuePtr& queue, std::function<void(HttpResult)> completion, HttpResult result) {
    if (!completion) return;
    if (!queue) {
        completion(std::move(result));
        return;
    }
    queue->async([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

// One request on the transfer thread. Everything but `cancelRequested` is touched by that thread only
// once the transfer has been handed over.
struct Transfer {
    HttpRequest request;
    DispatchQueuePtr queue;
    std::function<void(HttpResult)> completion;
    std::atomic<bool> cancelRequested{false};

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    HttpResponse response;
    size_t maxBytes = 0;
    bool tooLarge = false;
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->response.body.size() + bytes > transfer->maxBytes) {
        transfer->tooLarge = true;
        return 0;  // makes curl end the transfer with a write error
    }
    transfer->response.body.insert(transfer->response.body.end(), reinterpret_cast<const uint8_t*>(data),
                                   reinterpret_cast<const uint8_t*>(data) + bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const std::string line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an interim 1xx answer): only the final answer's headers count.
        transfer->response.headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
        transfer->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return bytes;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpClient;

class CurlTask : public HttpTask {
public:
    CurlTask(std::weak_ptr<Transfer> transfer, std::weak_ptr<CurlHttpClient> client)
        : transfer_(std::move(transfer)), client_(std::move(client)) {}
    void cancel() override;

private:
    std::weak_ptr<Transfer> transfer_;
    std::weak_ptr<CurlHttpClient> client_;
};

// The libcurl backend: one multi handle driven by one thread of its own. Transfers are handed over
// under `lock_`; completions are posted to each request's queue. The client owns the thread and joins
// it on destruction, ending what is still running as cancelled.
class CurlHttpClient : public HttpClient, public std::enable_shared_from_this<CurlHttpClient> {
public:
    explicit CurlHttpClient(Options options) : options_(std::move(options)) {
        initCurlOnce();
        multi_ = curl_multi_init();
    }

    ~CurlHttpClient() override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
        }
        if (multi_) curl_multi_wakeup(multi_);
        if (worker_.joinable()) worker_.join();
        for (auto& transfer : incoming_) finish(*transfer, cancelledResult());
        if (multi_) curl_multi_cleanup(multi_);
    }

    HttpTaskPtr send(HttpRequest request, DispatchQueuePtr queue, std::function<void(HttpResult)> completion) override {
        auto transfer = std::make_shared<Transfer>();
        transfer->queue = std::move(queue);
        transfer->completion = std::move(completion);
        transfer->maxBytes = options_.maxResponseBytes;
        auto task = std::make_shared<CurlTask>(transfer, weak_from_this());
        if (!isHttps(request.url)) {
            HttpResult refused;
            refused.transportError = "only https addresses are allowed";
            finish(*transfer, std::move(refused));
            return task;
        }
        if (!multi_) {
            HttpResult failed;
            failed.transportError = "the HTTP engine could not start";
            finish(*transfer, std::move(failed));
            return task;
        }
        transfer->request = std::move(request);
        {
            std::lock_guard<std::mutex> lock(lock_);
            incoming_.push_back(transfer);
            if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        }
        curl_multi_wakeup(multi_);
        return task;
    }

    void wake() {
        if (multi_) curl_multi_wakeup(multi_);
    }

private:
    static HttpResult cancelledResult() {
        HttpResult result;
        result.cancelled = true;
        result.transportError = "cancelled";
        return result;
    }

    static void finish(Transfer& transfer, HttpResult result) {
        deliver(transfer.queue, std::move(transfer.completion), std::move(result));
        transfer.completion = nullptr;
    }

    bool configure(Transfer& transfer) {
        CURL* easy = curl_easy_init();
        if (!easy) return false;
        transfer.easy = easy;
        const HttpRequest& request = transfer.request;
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // A redirect is the answer, never followed: the upload decides what a 3xx means.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
        // No cookie engine, no .netrc credentials, no cache: nothing from one upload reaches the next.
        curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
        const double total = std::isfinite(request.timeoutSeconds) && request.timeoutSeconds > 0 ? request.timeoutSeconds : 30;
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(std::min(total, 86400.0) * 1000));
        if (request.idleTimeoutSeconds && std::isfinite(*request.idleTimeoutSeconds) && *request.idleTimeoutSeconds > 0) {
            const double idle = std::min(*request.idleTimeoutSeconds, total);
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(idle * 1000));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(std::max(1.0, std::ceil(idle))));
        }
        for (const auto& [name, value] : request.headers) {
            transfer.headerList = curl_slist_append(transfer.headerList, (name + ": " + value).c_str());
        }
        // No "Expect: 100-continue" round trip for small bodies.
        transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
        if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
        } else if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (!request.body.empty()) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
            }
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
        return curl_multi_add_handle(multi_, easy) == CURLM_OK;
    }

    void complete(Transfer& transfer, CURLcode code) {
        HttpResult result;
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
            transfer.response.status = int(status);
            result.response = std::move(transfer.response);
        } else if (transfer.tooLarge) {
            result.transportError = "response too large";
        } else {
            result.transportError = transfer.errorText[0] ? std::string(transfer.errorText) : curl_easy_strerror(code);
        }
        finish(transfer, std::move(result));
    }

    void run() {
        std::list<std::shared_ptr<Transfer>> active;
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> arrived;
            {
                std::lock_guard<std::mutex> lock(lock_);
                if (stopping_) break;
                arrived.swap(incoming_);
            }
            for (auto& transfer : arrived) {
                if (transfer->cancelRequested.load()) {
                    finish(*transfer, cancelledResult());
                } else if (!configure(*transfer)) {
                    HttpResult failed;
                    failed.transportError = "the request could not be set up";
                    finish(*transfer, std::move(failed));
                } else {
                    active.push_back(transfer);
                }
            }
            for (auto it = active.begin(); it != active.end();) {
                if ((*it)->cancelRequested.load()) {
                    curl_multi_remove_handle(multi_, (*it)->easy);
                    finish(**it, cancelledResult());
                    it = active.erase(it);
                } else {
                    ++it;
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                const CURLcode code = message->data.result;
                curl_multi_remove_handle(multi_, easy);
                auto it = std::find_if(active.begin(), active.end(), [easy](const auto& t) { return t->easy == easy; });
                if (it == active.end()) continue;
                complete(**it, code);
                active.erase(it);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto& transfer : active) {
            curl_multi_remove_handle(multi_, transfer->easy);
            finish(*transfer, cancelledResult());
        }
    }

    Options options_;
    CURLM* multi_ = nullptr;
    std::mutex lock_;
    bool stopping_ = false;
    std::deque<std::shared_ptr<Transfer>> incoming_;
    std::thread worker_;
};

void CurlTask::cancel() {
    if (auto transfer = transfer_.lock()) transfer->cancelRequested.store(true);
    if (auto client = client_.lock()) client->wake();
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::create() { return create(Options{}); }

std::shared_ptr<HttpClient> HttpClient::create(Options options) {
    return std::make_shared<CurlHttpClient>(std::move(options));
}
