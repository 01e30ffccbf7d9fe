#pragma once
// The queue of files a session sends to its peer, shared by the host's and the viewer's sessions.
// One file goes out at a time: its fileBegin, then chunks of at most 64 KiB with one in flight (the
// next is read only when the connection has taken the last), then its fileEnd. What the user sees
// (status lines, progress, toasts), which connection a file travels on and whether video goes
// first stay with the session, through Hooks.
//
// Lives on the session's queue (the host's server queue, the viewer's network queue): every call
// and every hook runs there. Owned by the session; send completions and pacing waits hold it weakly,
// so its hooks should hold the session weakly too.

#include "CorvexKit/ControlMessage.h"
#include "CorvexAgent/Common/TransferSource.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Net/Connection.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class OutgoingFileQueue : public std::enable_shared_from_this<OutgoingFileQueue> {
public:
    struct Hooks {
        // Whether the next file may start (the peer is authenticated, the session open). When it may
        // not, the waiting files are dropped.
        std::function<bool()> canStart;
        // The connection the next file travels on. None: that file is reported finished without
        // success (it was taken from the queue) and the next waiting file is tried.
        std::function<ConnectionPtr()> route;
        // Sends on the session's control connection: the fileEnd after a chunk that did not go out.
        std::function<void(const ControlMessage&)> sendControl;
        // Asked before each chunk; true holds it back kYieldStep seconds, at most kYieldLimit times in
        // a row, so that video goes first. Empty: never.
        std::function<bool()> shouldYield;
        // A waiting file could not be opened and is skipped (`name` is its last path component).
        std::function<void(const std::string& name)> openFailed;
        // The fileBegin went out.
        std::function<void(uint32_t fileID, const std::string& name)> started;
        // A chunk is about to go out: bytes sent before it and with it, of `total` (> 0).
        std::function<void(uint32_t fileID, const std::string& name, int64_t before, int64_t after, int64_t total)>
            progressed;
        // The file ended: success once its fileEnd went out, else interrupted.
        std::function<void(uint32_t fileID, const std::string& name, bool success)> finished;
    };

    static std::shared_ptr<OutgoingFileQueue> create(DispatchQueuePtr queue, Hooks hooks);

    // Queues `paths` in order and starts the first when nothing is going out.
    void add(std::vector<std::string> paths);
    // The session ends or loses its connection: the waiting files are dropped and the file going out
    // is abandoned without a fileEnd or a `finished`; its late completions are ignored.
    void stop();
    bool isSending() const { return sending_; }

    static constexpr double kYieldStep = 0.015;
    static constexpr int kYieldLimit = 4;

private:
    struct Sending {
        std::shared_ptr<TransferSource::Handle> handle;
        uint32_t fileID = 0;
        std::string name;
        int64_t sent = 0;
        int64_t total = 0;
        ConnectionPtr over;
    };

    OutgoingFileQueue(DispatchQueuePtr queue, Hooks hooks);
    void startNext();
    void sendNextChunk(Sending file, int yields);
    void complete(uint32_t fileID, const std::string& name, bool success);
    bool isCurrent(uint32_t fileID) const { return currentID_ == fileID; }

    DispatchQueuePtr queue_;
    Hooks hooks_;
    std::deque<std::string> waiting_;
    bool sending_ = false;
    std::optional<uint32_t> currentID_;
};
