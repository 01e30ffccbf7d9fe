// File transfer of a host session: the local user's files go to the viewer one at a time, paced
// against video; files from the viewer are written into Downloads by IncomingTransfer.
//
// All session state here is on the server queue. Outgoing reads run there too, one chunk of at most
// 64 KiB at a time; incoming writes run on the session's file I/O queue. Send completions, the pacing
// waits and the receive completion hop back onto the server queue holding the session weakly. The
// menu-bar progress text and revealing a received file run on the main queue.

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

constexpr double videoYieldStep = 0.015;
constexpr int videoYieldLimit = 4;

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
    queue_->async([weakSelf, paths = std::move(paths)] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->outgoingFiles_.insert(self->outgoingFiles_.end(), paths.begin(), paths.end());
        if (!self->sendingFile_) self->startNextOutgoingFile();
    });
}

void AgentSession::startNextOutgoingFile() {
    for (;;) {
        if (authState_ != AuthState::authed || closed_ || outgoingFiles_.empty()) {
            sendingFile_ = false;
            outgoingFiles_.clear();
            return;
        }
        const std::string path = std::move(outgoingFiles_.front());
        outgoingFiles_.pop_front();
        auto file = TransferSource::prepare(path);
        if (!file) {
            report(sendInterruptedKey, TransferSource::displayName(path));
            continue;
        }
        sendingFile_ = true;
        // Files travel on the TCP media connection when the viewer attached one, else on control.
        ConnectionPtr over = mediaConnection_ ? mediaConnection_ : connection_;
        over->send(std::move(file->beginFrame), [](const std::optional<NetError>&) {});
        report(sendingKey, file->name);
        sendNextChunk(std::move(file->handle), file->fileID, file->name, 0, file->size, over, 0);
        return;
    }
}

void AgentSession::sendNextChunk(FileHandlePtr handle, uint32_t fileID, const std::string& name, int64_t sent,
                                 int64_t total, ConnectionPtr over, int yields) {
    if (closed_) {
        handle->close();
        return;
    }
    auto weakSelf = weak();
    // Give way to video: while more than one frame is in flight, wait in 15 ms steps, at most four.
    if (videoWindow_.pendingOn(videoWindow_.route) > 1 && yields < videoYieldLimit) {
        queue_->asyncAfter(videoYieldStep, [weakSelf, handle, fileID, name, sent, total, over, yields] {
            if (auto self = weakSelf.lock()) self->sendNextChunk(handle, fileID, name, sent, total, over, yields + 1);
        });
        return;
    }

    auto read = TransferSource::read(*handle, total - sent);
    if (read.error) {
        handle->close();
        sendControl(FileEnd{fileID}, over, nullptr);
        completeOutgoingFile(name, false);
        return;
    }
    auto queue = queue_;
    if (read.chunk.empty()) {
        handle->close();
        sendControl(FileEnd{fileID}, over, [weakSelf, queue, name](const std::optional<NetError>& error) {
            const bool success = !error;
            queue->async([weakSelf, name, success] {
                if (auto self = weakSelf.lock()) self->completeOutgoingFile(name, success);
            });
        });
        return;
    }

    const int64_t nowSent = sent + int64_t(read.chunk.size());
    if (total > 0 && wholePercent(sent, total) != wholePercent(nowSent, total)) {
        setProgressText("↑" + std::to_string(wholePercent(nowSent, total)) + "%");
    }
    Bytes frame = WireFrame{WireKind::fileChunk, FileChunk::encode(fileID, read.chunk)}.encoded();
    // One chunk in flight: the next is read only when this send has been processed.
    over->send(std::move(frame), [weakSelf, queue, handle, fileID, name, nowSent, total,
                                  over](const std::optional<NetError>& error) {
        const bool failed = error.has_value();
        queue->async([weakSelf, handle, fileID, name, nowSent, total, over, failed] {
            auto self = weakSelf.lock();
            if (!self) return;
            if (!failed) {
                self->sendNextChunk(handle, fileID, name, nowSent, total, over, 0);
                return;
            }
            handle->close();
            self->sendControl(FileEnd{fileID});
            self->completeOutgoingFile(name, false);
        });
    });
}

void AgentSession::completeOutgoingFile(const std::string& name, bool success) {
    if (closed_) return;
    report(success ? sentKey : sendInterruptedKey, name);
    setProgressText(std::nullopt);
    startNextOutgoingFile();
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
        Log::error("AgentSession", "cannot receive a file into " + directory);
        report(receiveFailedKey, begin.name);
        setProgressText(std::nullopt);
        return;
    }
    incomingFile_ = std::move(opened.transfer);
    report(receivingKey, incomingFile_->name());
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
            self->report(outcome.publishedPath ? receivedKey : receiveFailedKey, name);
            const bool idle = !self->incomingFile_ && !self->sendingFile_;
            auto reveal = self->environment_.revealFile;
            self->environment_.mainQueue->async([idle, reveal, path = outcome.publishedPath] {
                if (idle) StatusBarUI::setProgressText(std::nullopt);
                if (path && reveal) reveal(*path);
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
    outgoingFiles_.clear();
    if (incomingFile_) {
        auto transfer = std::move(incomingFile_);
        transfer->cancel();
        report(receiveFailedKey, transfer->name());
    }
}
