// Clipboard and files of a viewer session: the user's clipboard text goes to the host on request,
// the host's text lands on the local pasteboard; files go to the host one after another, files
// from the host are written into Downloads by IncomingTransfer.
//
// Queues: the pasteboard, `transfer`, toasts and revealing a file run on the main thread; the file
// queues and the incoming transfer on the network queue; incoming writes on the file I/O queue.
// Send completions hop onto the network queue holding the session weakly.

#include "CorvexAgent/Common/OutgoingFileQueue.h"
#include "CorvexAgent/Common/ReceiveFailureText.h"
#include "CorvexAgent/Common/SessionPasteboard.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "CorvexKit/FileChunk.h"
#include "CorvexKit/TransferMessages.h"
#include "CorvexKit/WireFrame.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Paths.h"

#include <filesystem>
#include <system_error>

namespace {

const char* const sentKey = "已发送：%@";
const char* const sendInterruptedKey = "发送中断：%@";
const char* const receivedKey = "已接收：%@ → 下载文件夹";
const char* const receiveFailedKey = "接收失败：%@ 数据不完整";
// What the failed-send notice names when the clipboard text could not be sent.
const char* const clipboardName = "剪贴板";

std::optional<uint64_t> sourceOf(const ConnectionPtr& on) {
    return on ? std::optional<uint64_t>(on->id()) : std::nullopt;
}

}  // namespace

// Clipboard ------------------------------------------------------------------------------------------

void ViewerSession::sendClipboardToRemote() {
    auto text = env_.pasteboard ? env_.pasteboard->string() : std::nullopt;
    if (!text || text->empty()) return showToast([] { return L10n::t("剪贴板里没有文本"); });
    if (text->size() > ClipboardSync::maxBytes) return showToast([] { return L10n::t("文本超过 256 KB，未发送"); });
    // Confirmed only when the text was really handed to the connection: before the opening is
    // complete there is nobody to send it to.
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.netQueue->async([weak, text = std::move(*text)] {
        auto self = weak.lock();
        if (!self) return;
        ViewerSession& s = *self;
        if (!s.authenticated_ || !s.connection_ || s.closed_) {
            // The same notice as a file that could not be sent, so the click is never left unanswered.
            s.showToast([] { return L10n::t(sendInterruptedKey, {L10n::t(clipboardName)}); });
            return;
        }
        ClipboardSync sync;
        sync.text = text;
        s.sendOnNet(sync);
        s.showToast([] { return L10n::t("已发送剪贴板到对方"); });
    });
}

void ViewerSession::receiveClipboard(const std::string& text) {
    if (text.size() > ClipboardSync::maxBytes || !env_.pasteboard) return;
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.mainQueue->async([weak, text] {
        auto self = weak.lock();
        if (!self) return;
        if (!SessionPasteboard::receive(text, *self->env_.pasteboard)) {
            Log::error("ViewerSession", "the pasteboard refused the host's clipboard text");
            return;
        }
        self->showToast([] { return L10n::t("已同步对方剪贴板"); });
    });
}

// Outgoing files ---------------------------------------------------------------------------------------

void ViewerSession::sendFiles(std::vector<std::string> paths) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.netQueue->async([weak, paths = std::move(paths)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!self->outgoingFiles_) self->outgoingFiles_ = self->makeOutgoingFileQueue();
        self->outgoingFiles_->add(std::move(paths));
    });
}

std::shared_ptr<OutgoingFileQueue> ViewerSession::makeOutgoingFileQueue() {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    OutgoingFileQueue::Hooks hooks;
    hooks.canStart = [weak] {
        auto self = weak.lock();
        return self && self->authenticated_ && !self->closed_;
    };
    hooks.route = [weak]() -> ConnectionPtr {
        auto self = weak.lock();
        if (!self) return nullptr;
        return self->mediaAttached_ && self->mediaConnection_ ? self->mediaConnection_ : self->connection_;
    };
    hooks.sendControl = [weak](const ControlMessage& message) {
        if (auto self = weak.lock()) self->sendOnNet(message);
    };
    hooks.openFailed = [weak](const std::string& name) {
        if (auto self = weak.lock()) self->showToast([name] { return L10n::t(sendInterruptedKey, {name}); });
    };
    hooks.started = [weak](uint32_t id, const std::string& name) {
        if (auto self = weak.lock()) self->publish([id, name](Published& p) { p.transfer = Transfer{id, name, 0, true}; });
    };
    hooks.progressed = [weak](uint32_t id, const std::string& name, int64_t, int64_t sent, int64_t total) {
        const double fraction = double(sent) / double(total);
        auto self = weak.lock();
        if (self) self->publish([id, name, fraction](Published& p) { p.transfer = Transfer{id, name, fraction, true}; });
    };
    hooks.finished = [weak](uint32_t id, const std::string& name, bool success) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->publish([id](Published& p) {
            if (p.transfer && p.transfer->id == id) p.transfer.reset();
        });
        self->showToast([name, success] { return L10n::t(success ? sentKey : sendInterruptedKey, {name}); });
    };
    return OutgoingFileQueue::create(env_.netQueue, std::move(hooks));
}

// Incoming files ---------------------------------------------------------------------------------------

void ViewerSession::beginIncomingFile(const FileBegin& begin, const ConnectionPtr& on) {
    if (incomingFile_) {
        // A new file abandons the open one: its partial file goes, and the user learns it did not arrive.
        auto abandoned = std::move(incomingFile_);
        abandoned->cancel();
        notifyReceived(abandoned->id(), abandoned->name(), std::nullopt);
    }
    if (!env_.fileIOQueue) env_.fileIOQueue = DispatchQueue::create("orvane.viewer.fileio");
    const std::string directory = env_.downloadsDirectory ? env_.downloadsDirectory() : Paths::downloads();
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);  // a fresh account may not have one yet
    auto opened = env_.freeSpace ? IncomingTransfer::open(begin.fileID, begin.name, begin.size, sourceOf(on),
                                                          env_.fileIOQueue, directory, env_.freeSpace)
                                 : IncomingTransfer::open(begin.fileID, begin.name, begin.size, sourceOf(on),
                                                          env_.fileIOQueue, directory);
    if (!opened.transfer) {
        Log::error("ViewerSession", "cannot receive a file into " + directory + " (errno " +
                                        std::to_string(opened.failure ? opened.failure->code : 0) + ")");
        const auto reason = opened.failure ? IncomingTransfer::reason(*opened.failure) : IncomingTransfer::Reason::incomplete;
        publish([](Published& p) { p.transfer.reset(); });
        showToast([name = begin.name, key = ReceiveFailureText::key(reason, receiveFailedKey)] {
            return L10n::t(key, {name});
        });
        return;
    }
    incomingFile_ = std::move(opened.transfer);
    const uint64_t generation = ++incomingGeneration_;
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    incomingFile_->setFailureHandler([weak, queue = env_.netQueue, generation](IncomingTransfer::Failure failure) {
        queue->async([weak, generation, failure] {
            if (auto self = weak.lock()) self->incomingFileFailed(generation, failure);
        });
    });
    publish([id = incomingFile_->id(), name = incomingFile_->name()](Published& p) {
        p.transfer = Transfer{id, name, 0, false};
    });
}

void ViewerSession::incomingFileFailed(uint64_t generation, IncomingTransfer::Failure failure) {
    if (!incomingFile_ || generation != incomingGeneration_) return;
    auto transfer = std::move(incomingFile_);
    transfer->cancel();  // later chunks and the end find no transfer and are dropped
    notifyReceived(transfer->id(), transfer->name(), std::nullopt, IncomingTransfer::reason(failure));
}

void ViewerSession::handleFileChunk(const Bytes& payload, const ConnectionPtr& on) {
    auto decoded = FileChunk::decode(payload);
    if (!decoded) return;
    if (!incomingFile_ || incomingFile_->id() != decoded->fileID || incomingFile_->source() != sourceOf(on)) return;
    incomingFile_->append(std::move(decoded->chunk));
    if (incomingFile_->size() >= 1) {
        const double fraction = double(incomingFile_->received()) / double(incomingFile_->size());
        publish([id = incomingFile_->id(), name = incomingFile_->name(), fraction](Published& p) {
            p.transfer = Transfer{id, name, fraction, false};
        });
    }
}

void ViewerSession::finishIncomingFile(const FileEnd& end, const ConnectionPtr& on) {
    if (!incomingFile_ || incomingFile_->id() != end.fileID) return;
    auto transfer = std::move(incomingFile_);
    const uint32_t id = transfer->id();
    const std::string name = transfer->name();
    if (transfer->source() != sourceOf(on)) {
        transfer->cancel();
        notifyReceived(id, name, std::nullopt);
        return;
    }
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    transfer->finish([weak, id, name](const IncomingTransfer::Outcome& outcome) {
        if (!outcome.publishedPath) {
            Log::error("ViewerSession", "received file not kept (reason " + std::to_string(int(outcome.failure)) + ")");
        }
        if (auto self = weak.lock())
            self->notifyReceived(id, name, outcome.publishedPath, IncomingTransfer::reason(outcome.failure));
    });
}

void ViewerSession::cancelFileReceived(const ConnectionPtr& on) {
    if (!incomingFile_ || !on || incomingFile_->source() != sourceOf(on)) return;
    auto transfer = std::move(incomingFile_);
    transfer->cancel();
    notifyReceived(transfer->id(), transfer->name(), std::nullopt);
}

void ViewerSession::endTransfers() {
    if (incomingFile_) {
        auto transfer = std::move(incomingFile_);
        transfer->cancel();
        notifyReceived(transfer->id(), transfer->name(), std::nullopt);
    }
    if (outgoingFiles_) outgoingFiles_->stop();
}

void ViewerSession::notifyReceived(uint32_t id, const std::string& name, const std::optional<std::string>& path,
                                   IncomingTransfer::Reason failure) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.mainQueue->async([weak, id, name, path, failedKey = ReceiveFailureText::key(failure, receiveFailedKey)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->published_.transfer && self->published_.transfer->id == id) {
            self->published_.transfer.reset();
            self->notifyObservers();
        }
        if (!path) return self->showToast([name, failedKey] { return L10n::t(failedKey, {name}); });
        self->showToast([name] { return L10n::t(receivedKey, {name}); });
        if (!self->env_.revealFile) return;
        if (!self->receivedReveal_) {
            self->receivedReveal_ = std::make_unique<ReceivedFileReveal>(self->env_.mainQueue, self->env_.revealFile);
        }
        self->receivedReveal_->add(*path);
    });
}
