#pragma once
// Reads the update feed over the HTTPS client for the Updater: one GET, no redirects followed, the
// client's size cap on the body. Only a 200 answer gives a body; anything else is a failure with a
// short reason the Updater can show after a check the user asked for.
//
// The returned fetcher is called on the main queue and answers there; it shares the client with
// whoever made it and keeps no state of its own.

#include "Platform/Core/DispatchQueue.h"
#include "Platform/Core/Updater.h"
#include "Platform/Net/HttpClient.h"

#include <memory>

namespace HttpUpdateFeed {

// The whole request, connection included: a check the user is waiting on must not hang.
constexpr double kTimeoutSeconds = 30;

Updater::Fetch fetcher(std::shared_ptr<HttpClient> client, DispatchQueuePtr mainQueue);

}  // namespace HttpUpdateFeed
