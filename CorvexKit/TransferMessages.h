#pragma once
// The records that move files and clipboard text between host and viewer: `fileBegin`, `fileEnd`
// (around the file-chunk frames of one file) and `clipboard`. Plain values, any thread.

#include <cstddef>
#include <cstdint>
#include <string>

struct FileBegin {
    uint32_t fileID = 0;  // repeated in every chunk and in fileEnd
    std::string name;  // receivers use only its last path component
    int64_t size = 0;  // content bytes that will follow
};

struct FileEnd {
    uint32_t fileID = 0;
};

struct ClipboardSync {
    // The largest clipboard text in UTF-8 bytes that either side sends or applies. Decoding does
    // not enforce it; senders and receivers check it.
    static constexpr size_t maxBytes = 262144;

    std::string text;
};
