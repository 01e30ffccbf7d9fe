#include "CorvexKit/ViewerReportMessages.h"

#include "CorvexKit/MessageCodecs.h"

template <>
struct JsonFields<ViewerFaultSummary> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("f", r.fault);
        field("s", r.stage);
        field("r", r.route);
        field("a", r.age);
        field("n", r.retries);
        field("l", r.link);
    }
};

DEFINE_JSON_CODEC_FROM_FIELDS(ViewerFaultSummary)

// The fault outbox stores summaries as text.
template std::optional<std::string> encodeRecord<ViewerFaultSummary>(const ViewerFaultSummary&);
template std::optional<ViewerFaultSummary> decodeRecord<ViewerFaultSummary>(std::string_view);
