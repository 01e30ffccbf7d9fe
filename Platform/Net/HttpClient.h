#pragma once
// HTTPS requests for the diagnostics and usage uploads. One request at a time per task; the result
// is delivered once, on the queue given to send(). Redirects are never followed: a 3xx response is
// the task's result. Only "https://" addresses are accepted (anything else ends at once with a
// transport error).
//
// The libcurl backend (HttpClient::create) runs transfers on its own thread; tests use a fake.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/DispatchQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    // Sent as given, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    // Whole-transfer limit.
    double timeoutSeconds = 30;
    // Ends the transfer when nothing moved for this long (the uploads' "request time-out"); none = only
    // the whole-transfer limit applies.
    std::optional<double> idleTimeoutSeconds;
};

struct HttpResponse {
    int status = 0;
    // Header names as received; look them up with header(), which ignores case.
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;

    std::optional<std::string> header(const std::string& name) const;
};

// Either a response (any status) or a transport error (no connection, TLS failure, time-out,
// cancelled, refused address).
struct HttpResult {
    std::optional<HttpResponse> response;
    std::string transportError;
    bool cancelled = false;
};

class HttpTask {
public:
    virtual ~HttpTask() = default;
    // Ends the transfer; the completion still runs once, with `cancelled` set.
    virtual void cancel() = 0;
};

using HttpTaskPtr = std::shared_ptr<HttpTask>;

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpTaskPtr send(HttpRequest request, DispatchQueuePtr queue,
                             std::function<void(HttpResult)> completion) = 0;

    struct Options {
        // Trust anchors (PEM file) used instead of the system store; loopback tests use it for their
        // own certificate authority. Verification itself is never switched off.
        std::string caFile;
        // Bodies above this size end the transfer with a transport error: the endpoints only answer
        // with short JSON.
        size_t maxResponseBytes = 1u << 20;
    };

    // The libcurl-backed client: one transfer thread per client, started on first use.
    static std::shared_ptr<HttpClient> create();
    static std::shared_ptr<HttpClient> create(Options options);
};
