#include "Platform/Fake/FakePasteboard.h"

std::vector<std::string> FakePasteboard::types() const {
    std::vector<std::string> out;
    if (!item_) return out;
    if (item_->text) out.emplace_back(plainTextType);
    for (const auto& [type, bytes] : item_->data) out.push_back(type);
    return out;
}

std::optional<std::string> FakePasteboard::string() const { return item_ ? item_->text : std::nullopt; }

bool FakePasteboard::write(const PasteboardItem& item) {
    if (refuseWrites || (item.text && !isUTF8(*item.text))) return false;
    writes_.push_back(item);
    item_ = item;
    changed();
    return true;
}

void FakePasteboard::copy(PasteboardItem item) {
    item_ = std::move(item);
    changed();
}

void FakePasteboard::clear() {
    item_.reset();
    changed();
}

void FakePasteboard::changed() {
    ++changeCount_;
    if (handler_) {
        auto handler = handler_;
        handler();
    }
}
