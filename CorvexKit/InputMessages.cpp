#include "CorvexKit/InputMessages.h"

#include "CorvexKit/MessageCodecs.h"

template <>
struct JsonFields<PointerEvent> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("kind", r.kind);
        field("dx", r.dx);
        field("dy", r.dy);
        field("absX", r.absX);
        field("absY", r.absY);
        field("ts", r.ts);
        field("modifiers", r.modifiers);
        field("clickCount", r.clickCount);
    }
};

template <>
struct JsonFields<ScrollEvent> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("dx", r.dx);
        field("dy", r.dy);
        field("phase", r.phase);
        field("vx", r.vx);
        field("vy", r.vy);
        field("modifiers", r.modifiers);
    }
};

template <>
struct JsonFields<KeyEvent> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("keyCode", r.keyCode);
        field("isDown", r.isDown);
        field("modifiers", r.modifiers);
    }
};

template <>
struct JsonFields<TextInput> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("text", r.text);
        field("modifiers", r.modifiers);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(PointerEvent)
DEFINE_JSON_CODEC_FROM_FIELDS(ScrollEvent)
DEFINE_JSON_CODEC_FROM_FIELDS(KeyEvent)
DEFINE_JSON_CODEC_FROM_FIELDS(TextInput)
