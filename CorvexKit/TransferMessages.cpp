#include "CorvexKit/TransferMessages.h"

#include "CorvexKit/MessageCodecs.h"

template <>
struct JsonFields<FileBegin> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("fileID", r.fileID);
        field("name", r.name);
        field("size", r.size);
    }
};

template <>
struct JsonFields<FileEnd> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("fileID", r.fileID);
    }
};

template <>
struct JsonFields<ClipboardSync> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("text", r.text);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(FileBegin)
DEFINE_JSON_CODEC_FROM_FIELDS(FileEnd)
DEFINE_JSON_CODEC_FROM_FIELDS(ClipboardSync)
