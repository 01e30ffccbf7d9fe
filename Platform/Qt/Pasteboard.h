#pragma once
// The system clipboard as clipboard sync uses it: one item of typed data (plain text plus any named
// marker types), a change count that moves whenever anyone changes the contents, and one change
// handler for whoever shows or watches it.
//
// Queue: only the pasteboard's own queue touches it. The Qt-backed one (QtPasteboard) lives on the
// main thread: QClipboard is a GUI-thread object and, on X11, our QApplication is the selection owner
// that serves what we write. The test double lives on the test's queue.
// Ownership: the program makes one per process and hands it (shared) to host and viewer sessions.
// This header is free of Qt so session code and the double can use it.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Utf8.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PasteboardItem {
    std::optional<std::string> text;    // plain text, UTF-8
    std::map<std::string, Bytes> data;  // further types by name (MIME-style names; markers may be empty)
};

class Pasteboard {
public:
    // The type name plain text is offered under.
    static constexpr std::string_view plainTextType = "text/plain";

    virtual ~Pasteboard() = default;

    // Moves on every change of the contents, by this program or any other.
    virtual int64_t changeCount() const = 0;
    // The types of the first item (plain text as plainTextType); empty when the pasteboard is empty.
    virtual std::vector<std::string> types() const = 0;
    // The first item's plain text; nothing when it holds no text (an image, files, other content).
    virtual std::optional<std::string> string() const = 0;
    // Clears the pasteboard and writes this single item. False when the item is refused (text that is
    // not UTF-8, a nameless type); the pasteboard is then left as it was.
    [[nodiscard]] virtual bool write(const PasteboardItem& item) = 0;
    // Called on the pasteboard's queue after each change of the contents. Replaces the earlier handler;
    // an empty function removes it.
    virtual void setChangeHandler(std::function<void()> handler) = 0;

    // True when `text` is well-formed UTF-8: what write() accepts for text, here so every pasteboard
    // (the Qt one and the test double) refuses exactly the same bytes.
    static bool isUTF8(std::string_view text) { return Utf8::isValid(text); }
};
