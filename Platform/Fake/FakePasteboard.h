#pragma once
// In-memory Pasteboard for session tests: the local user's copies are simulated with copy(), writes
// by the program are recorded, and writes can be refused. Single-threaded: use it from the queue the
// test treats as the pasteboard's (the ManualLoop "main" queue). Owned by the test, shared with the
// session under test.

#include "Platform/Qt/Pasteboard.h"

#include <vector>

class FakePasteboard final : public Pasteboard {
public:
    int64_t changeCount() const override { return changeCount_; }
    std::vector<std::string> types() const override;
    std::optional<std::string> string() const override;
    [[nodiscard]] bool write(const PasteboardItem& item) override;
    void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

    // Another program (the local user) puts this item on the pasteboard; it moves the count.
    void copy(PasteboardItem item);
    void copyText(const std::string& text) { copy(PasteboardItem{text, {}}); }
    // Empties the pasteboard (moves the count).
    void clear();

    // Knobs and records.
    bool refuseWrites = false;
    const std::vector<PasteboardItem>& writes() const { return writes_; }
    const std::optional<PasteboardItem>& item() const { return item_; }

private:
    void changed();

    std::optional<PasteboardItem> item_;
    int64_t changeCount_ = 0;
    std::function<void()> handler_;
    std::vector<PasteboardItem> writes_;
};
