#include "Platform/Net/HttpUpdateFeed.h"

#include <string>
#include <utility>

namespace HttpUpdateFeed {

Updater::Fetch fetcher(std::shared_ptr<HttpClient> client, DispatchQueuePtr mainQueue) {
    return [client = std::move(client), mainQueue = std::move(mainQueue)](
               const std::string& url, std::function<void(Updater::FetchResult)> done) {
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.timeoutSeconds = kTimeoutSeconds;
        client->send(std::move(request), mainQueue, [done = std::move(done)](HttpResult result) {
            Updater::FetchResult fetched;
            if (!result.response) {
                fetched.failure = result.cancelled ? "cancelled"
                                  : result.transportError.empty() ? "no answer"
                                                                  : result.transportError;
            } else if (result.response->status != 200) {
                // A redirect is an answer too: the feed's address is the one configured, nothing else.
                fetched.failure = "HTTP " + std::to_string(result.response->status);
            } else {
                const Bytes& body = result.response->body;
                fetched.body = std::string(body.begin(), body.end());
            }
            done(std::move(fetched));
        });
    };
}

}  // namespace HttpUpdateFeed
