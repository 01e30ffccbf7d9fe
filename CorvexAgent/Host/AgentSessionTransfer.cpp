// File transfer of a host session: the local user's files go to the viewer one at a time, paced
// against video; files from the viewer are written into Downloads by IncomingTransfer.
//
// All session state here is on the server queue. Outgoing reads run there too, one chunk of at most
// 64 KiB at a time; incoming writes run on the session's file I/O queue. Send completions, the pacing
// waits and the receive completion hop back onto the server queue holding the session weakly. The
// menu-bar progress text and revealing a received file run on the main queue.

#include "CorvexAgent/Common/OutgoingFileQueue.h"
#include "CorvexAgent/Common/ReceiveFailureText.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexKit/FileChunk.h"
#include "CorvexKit/TransferMessages.h"
#include "CorvexKit/WireFrame.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Paths.h"

#include <filesystem>
#include <system_error>

namespace {

const char* const sendingKey = "发送文件：%@…";
const char* const sentKey = "已发送：%@";
const char* const sendInterruptedKey = "发送中断：%@";
const char* const receivingKey = "接收文件：%@…";
const char* const receivedKey = "已接收：%@ → 下载文件夹";
const char* const receiveFailedKey = "接收失败：%@ 数据不完整，请重发";

int wholePercent(int64_t done, int64_t total) { return int(uint64_t(done) * 100u / uint64_t(total)); }

std::optional<uint64_t> sourceOf(const ConnectionPtr& on) {
    return on ? std::optional<uint64_t>(on->id()) : std::nullopt;
}

}  // namespace

void AgentSession::setProgressText(std::optional<std::string> text) {
    environment_.mainQueue->async([text = std::move(text)] { StatusBarUI::setProgressText(text); });
}

// Outgoing -----------------------------------------------------------------------------------------

void AgentSession::sendFiles(std::vector<std::string> paths) {
    auto weakSelf = weak();
    queue_->async([weakSelf, paths = std::move(paths)]() mutable {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!self->outgoingFiles_) self->outgoingFiles_ = self->makeOutgoingFileQueue();
        self->outgoingFiles_->add(std::move(paths));
    });
}

std::shared_ptr<OutgoingFileQueue> AgentSession::makeOutgoingFileQueue() {
    auto weakSelf = weak();
    OutgoingFileQueue::Hooks hooks;
    hooks.canStart = [weakSelf] {
        auto self = weakSelf.lock();
        return self && self->authState_ == AuthState::authed && !self->closed_;
    };
    // Files travel on the TCP media connection when the viewer attached one, else on control.
    hooks.route = [weakSelf]() -> ConnectionPtr {
        auto self = weakSelf.lock();
        if (!self) return nullptr;
        return self->mediaConnection_ ? self->mediaConnection_ : self->connection_;
    };
    hooks.sendControl = [weakSelf](const ControlMessage& message) {
        if (auto self = weakSelf.lock()) self->sendControl(message);
    };
    // Give way to video while more than one frame is in flight.
    hooks.shouldYield = [weakSelf] {
        auto self = weakSelf.lock();
        return self && self->videoWindow_.pendingOn(self->videoWindow_.route) > 1;
    };
    hooks.openFailed = [weakSelf](const std::string& name) {
        if (auto self = weakSelf.lock()) self->report(sendInterruptedKey, name);
    };
    hooks.started = [weakSelf](uint32_t, const std::string& name) {
        if (auto self = weakSelf.lock()) self->report(sendingKey, name);
    };
    // The menu bar shows whole percents and changes only when the figure does.
    hooks.progressed = [weakSelf](uint32_t, const std::string&, int64_t before, int64_t after, int64_t total) {
        auto self = weakSelf.lock();
        if (self && wholePercent(before, total) != wholePercent(after, total)) {
            self->setProgressText("↑" + std::to_string(wholePercent(after, total)) + "%");
        }
    };
    hooks.finished = [weakSelf](uint32_t, const std::string& name, bool success) {
        auto self = weakSelf.lock();
        if (!self || self->closed_) return;
        self->report(success ? sentKey : sendInterruptedKey, name);
        self->setProgressText(std::nullopt);
    };
    return OutgoingFileQueue::create(queue_, std::move(hooks));
}

// Incoming -----------------------------------------------------------------------------------------

void AgentSession::beginIncomingFile(const FileBegin& begin, const ConnectionPtr& on) {
    if (incomingFile_) {
        // A new file abandons the open one; its partial file is removed and the user told.
        auto abandoned = std::move(incomingFile_);
        abandoned->cancel();
        report(receiveFailedKey, abandoned->name());
    }
    lastProgressPct_ = -1;
    if (!fileIOQueue_) {
        fileIOQueue_ = environment_.makeFileIOQueue ? environment_.makeFileIOQueue()
                                                    : DispatchQueue::create("corvex.agent.fileio");
    }
    const std::string directory = environment_.downloadsDirectory ? environment_.downloadsDirectory() : Paths::downloads();
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);  // a fresh account may not have one yet

    auto opened = environment_.freeSpace
                      ? IncomingTransfer::open(begin.fileID, begin.name, begin.size, sourceOf(on), fileIOQueue_,
                                               directory, environment_.freeSpace)
                      : IncomingTransfer::open(begin.fileID, begin.name, begin.size, sourceOf(on), fileIOQueue_,
                                               directory);
    if (!opened.transfer) {
        Log::error("AgentSession", "cannot receive a file into " + directory + " (errno " +
                                       std::to_string(opened.failure ? opened.failure->code : 0) + ")");
        const auto reason = opened.failure ? IncomingTransfer::reason(*opened.failure) : IncomingTransfer::Reason::incomplete;
        report(ReceiveFailureText::key(reason, receiveFailedKey), begin.name);
        setProgressText(std::nullopt);
        return;
    }
    incomingFile_ = std::move(opened.transfer);
    const uint64_t generation = ++incomingGeneration_;
    auto weakSelf = weak();
    incomingFile_->setFailureHandler([weakSelf, queue = queue_, generation](IncomingTransfer::Failure failure) {
        queue->async([weakSelf, generation, failure] {
            if (auto self = weakSelf.lock()) self->incomingFileFailed(generation, failure);
        });
    });
    report(receivingKey, incomingFile_->name());
}

void AgentSession::incomingFileFailed(uint64_t generation, IncomingTransfer::Failure failure) {
    if (closed_ || !incomingFile_ || generation != incomingGeneration_) return;
    auto transfer = std::move(incomingFile_);
    transfer->cancel();  // later chunks and the end find no transfer and are dropped
    report(ReceiveFailureText::key(IncomingTransfer::reason(failure), receiveFailedKey), transfer->name());
    setProgressText(std::nullopt);
}

void AgentSession::handleFileChunk(const Bytes& payload, const ConnectionPtr& on) {
    auto decoded = FileChunk::decode(payload);
    if (!decoded) return;
    if (!incomingFile_ || incomingFile_->id() != decoded->fileID || incomingFile_->source() != sourceOf(on)) return;
    incomingFile_->append(std::move(decoded->chunk));
    if (incomingFile_->size() >= 1) {
        const int pct = wholePercent(incomingFile_->received(), incomingFile_->size());
        if (pct != lastProgressPct_) {
            lastProgressPct_ = pct;
            setProgressText("↓" + std::to_string(pct) + "%");
        }
    }
}

void AgentSession::finishIncomingFile(const FileEnd& end, const ConnectionPtr& on) {
    if (!incomingFile_ || incomingFile_->id() != end.fileID) return;
    auto transfer = std::move(incomingFile_);
    const std::string name = transfer->name();
    if (transfer->source() != sourceOf(on)) {
        transfer->cancel();
        report(receiveFailedKey, name);
        setProgressText(std::nullopt);
        return;
    }
    auto weakSelf = weak();
    auto queue = queue_;
    transfer->finish([weakSelf, queue, name](const IncomingTransfer::Outcome& outcome) {
        queue->async([weakSelf, name, outcome] {
            auto self = weakSelf.lock();
            if (!self || self->closed_) return;
            if (!outcome.publishedPath) {
                Log::error("AgentSession", "received file not kept (reason " + std::to_string(int(outcome.failure)) + ")");
            }
            self->report(outcome.publishedPath
                             ? receivedKey
                             : ReceiveFailureText::key(IncomingTransfer::reason(outcome.failure), receiveFailedKey),
                         name);
            const bool idle = !self->incomingFile_ && !(self->outgoingFiles_ && self->outgoingFiles_->isSending());
            if (!self->receivedReveal_ && self->environment_.revealFile) {
                self->receivedReveal_ =
                    std::make_shared<ReceivedFileReveal>(self->environment_.mainQueue, self->environment_.revealFile);
            }
            self->environment_.mainQueue->async([idle, reveal = self->receivedReveal_, path = outcome.publishedPath] {
                if (idle) StatusBarUI::setProgressText(std::nullopt);
                if (path && reveal) reveal->add(*path);
            });
        });
    });
}

void AgentSession::cancelFileReceived(const ConnectionPtr& on) {
    if (!incomingFile_ || !on || incomingFile_->source() != sourceOf(on)) return;
    auto transfer = std::move(incomingFile_);
    transfer->cancel();
    report(receiveFailedKey, transfer->name());
    setProgressText(std::nullopt);
}

void AgentSession::endTransfers() {
    stopClipboardWatcher();
    if (outgoingFiles_) outgoingFiles_->stop();
    if (incomingFile_) {
        auto transfer = std::move(incomingFile_);
        transfer->cancel();
        report(receiveFailedKey, transfer->name());
    }
}
