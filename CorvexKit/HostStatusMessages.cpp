#include "CorvexKit/HostStatusMessages.h"

#include "CorvexKit/MessageCodecs.h"

template <>
struct JsonFields<FrontApp> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("name", r.name);
        field("bundleID", r.bundleID);
    }
};

template <>
struct JsonFields<CursorPos> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("x", r.x);
        field("y", r.y);
        field("ts", r.ts);
    }
};

template <>
struct JsonFields<CursorShapeMsg> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("shape", r.shape);
    }
};

template <>
struct JsonFields<HostNotice> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("kind", r.kind);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(FrontApp)
DEFINE_JSON_CODEC_FROM_FIELDS(CursorPos)
DEFINE_JSON_CODEC_FROM_FIELDS(CursorShapeMsg)
DEFINE_JSON_CODEC_FROM_FIELDS(HostNotice)
