#include "CorvexAgent/Common/OutgoingFileQueue.h"

#include "CorvexKit/FileChunk.h"
#include "CorvexKit/TransferMessages.h"
#include "CorvexKit/WireFrame.h"

#include <utility>

std::shared_ptr<OutgoingFileQueue> OutgoingFileQueue::create(DispatchQueuePtr queue, Hooks hooks) {
    return std::shared_ptr<OutgoingFileQueue>(new OutgoingFileQueue(std::move(queue), std::move(hooks)));
}

OutgoingFileQueue::OutgoingFileQueue(DispatchQueuePtr queue, Hooks hooks)
    : queue_(std::move(queue)), hooks_(std::move(hooks)) {}

void OutgoingFileQueue::add(std::vector<std::string> paths) {
    waiting_.insert(waiting_.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    if (!sending_) startNext();
}

void OutgoingFileQueue::stop() {
    waiting_.clear();
    sending_ = false;
    currentID_.reset();
}

void OutgoingFileQueue::startNext() {
    for (;;) {
        if (!hooks_.canStart() || waiting_.empty()) {
            sending_ = false;
            waiting_.clear();
            return;
        }
        const std::string path = std::move(waiting_.front());
        waiting_.pop_front();
        auto file = TransferSource::prepare(path);
        if (!file) {
            if (hooks_.openFailed) hooks_.openFailed(TransferSource::displayName(path));
            continue;
        }
        ConnectionPtr over = hooks_.route();
        if (!over) {
            // No connection to carry it (the session is between connections): the file was taken
            // from the queue, so say it did not go instead of dropping it without a word.
            file->handle->close();
            if (hooks_.finished) hooks_.finished(file->fileID, file->name, false);
            continue;
        }
        sending_ = true;
        currentID_ = file->fileID;
        over->send(std::move(file->beginFrame), [](const std::optional<NetError>&) {});
        if (hooks_.started) hooks_.started(file->fileID, file->name);
        sendNextChunk(Sending{std::move(file->handle), file->fileID, file->name, 0, file->size, std::move(over)}, 0);
        return;
    }
}

void OutgoingFileQueue::sendNextChunk(Sending file, int yields) {
    if (!isCurrent(file.fileID)) {
        file.handle->close();
        return;
    }
    std::weak_ptr<OutgoingFileQueue> weak = weak_from_this();
    if (hooks_.shouldYield && yields < kYieldLimit && hooks_.shouldYield()) {
        queue_->asyncAfter(kYieldStep, [weak, file, yields] {
            if (auto self = weak.lock()) self->sendNextChunk(file, yields + 1);
        });
        return;
    }

    auto read = TransferSource::read(*file.handle, file.total - file.sent);
    if (read.error) {
        file.handle->close();
        if (auto end = ControlMessage(FileEnd{file.fileID}).encodedFrame())
            file.over->send(std::move(*end), [](const std::optional<NetError>&) {});
        complete(file.fileID, file.name, false);
        return;
    }
    auto queue = queue_;
    if (read.chunk.empty()) {
        file.handle->close();
        auto end = ControlMessage(FileEnd{file.fileID}).encodedFrame();
        if (!end) return complete(file.fileID, file.name, false);
        file.over->send(std::move(*end), [weak, queue, id = file.fileID, name = file.name](
                                                 const std::optional<NetError>& error) {
            const bool success = !error;
            queue->async([weak, id, name, success] {
                if (auto self = weak.lock()) self->complete(id, name, success);
            });
        });
        return;
    }

    const int64_t before = file.sent;
    file.sent += int64_t(read.chunk.size());
    if (file.total > 0 && hooks_.progressed) hooks_.progressed(file.fileID, file.name, before, file.sent, file.total);
    Bytes frame = WireFrame{WireKind::fileChunk, FileChunk::encode(file.fileID, read.chunk)}.encoded();
    ConnectionPtr over = file.over;
    over->send(std::move(frame), [weak, queue, file = std::move(file)](const std::optional<NetError>& error) {
        const bool failed = error.has_value();
        queue->async([weak, file, failed] {
            auto self = weak.lock();
            if (!self || !self->isCurrent(file.fileID)) {
                file.handle->close();
                return;
            }
            if (!failed) return self->sendNextChunk(file, 0);
            file.handle->close();
            if (self->hooks_.sendControl) self->hooks_.sendControl(FileEnd{file.fileID});
            self->complete(file.fileID, file.name, false);
        });
    });
}

void OutgoingFileQueue::complete(uint32_t fileID, const std::string& name, bool success) {
    if (!isCurrent(fileID)) return;
    currentID_.reset();
    if (hooks_.finished) hooks_.finished(fileID, name, success);
    startNext();
}
