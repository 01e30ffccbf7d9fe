#pragma once
// The one strict UTF-8 check for text that arrives from outside: records read back from the agent's
// record store, DNS-SD TXT values from peers, and text written to the clipboard. Strict means RFC 3629
// well-formedness: no overlong forms (C0 AF), no UTF-16 surrogates (ED A0 80), nothing above U+10FFFF
// (F4 90 80 80), no stray continuation bytes and no sequence cut short at the end. NUL and the other
// ASCII control bytes are valid UTF-8 and pass; callers that refuse them check that themselves.
//
// Pure functions over the caller's bytes; safe on any thread.

#include "Platform/Core/Bytes.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Utf8 {

// Length (1 to 4) of the well-formed sequence that starts at text[at], or 0 when the bytes there do
// not start one (or `at` is past the end). For writers that copy or escape text one sequence at a time.
size_t sequenceLength(std::string_view text, size_t at) noexcept;

bool isValid(std::string_view text) noexcept;

// The first `limit` bytes of `text`, or up to three fewer so that no sequence is cut in two; text that
// is not UTF-8 where the cut falls is cut at the limit itself.
std::string prefix(std::string_view text, size_t limit);

// `text` with "_" for every C0 and C1 control character and every character that changes how the
// text around it is shown rather than being seen itself: the direction marks, embeddings, overrides
// and isolates (a right-to-left override shows "gpj.exe" as "exe.jpg"), the line and paragraph
// separators, the deprecated format characters and the byte-order mark. Bytes that are not UTF-8 are
// kept as they are.
std::string withVisibleCharacters(std::string_view text);

// The longest name a peer may give itself, its front application or a display, in bytes: longer
// names are cut to it where they arrive.
inline constexpr size_t maxPeerNameBytes = 255;

// A name as a peer sent it, made fit to show: cut to maxPeerNameBytes on a character boundary, each
// control or reordering character a visible "_" (a line break or an override in a name could fake
// the line it is shown in).
inline std::string peerName(std::string_view text) { return withVisibleCharacters(prefix(text, maxPeerNameBytes)); }

inline bool isValid(const Bytes& bytes) noexcept {
    return isValid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace Utf8
