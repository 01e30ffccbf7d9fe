#pragma once
// INTERNAL (includes nlohmann through JsonCoding.h): the JSON codecs of every control-message
// record, defined next to each record's field list in its .cpp. Include only from .cpp files.

#include "CorvexKit/DisplayMessages.h"
#include "CorvexKit/HostStatusMessages.h"
#include "CorvexKit/InputMessages.h"
#include "CorvexKit/JsonCoding.h"
#include "CorvexKit/MediaMessages.h"
#include "CorvexKit/OpeningMessages.h"
#include "CorvexKit/TransferMessages.h"
#include "CorvexKit/ViewerReportMessages.h"

template <>
struct JsonCodec<KeyModifiers> {
    static bool encode(KeyModifiers v, Json& j) { return JsonCodec<uint8_t>::encode(v.rawValue, j); }
    static bool write(KeyModifiers v, std::string& out) { return JsonCodec<uint8_t>::write(v.rawValue, out); }
    static bool decode(const Json& j, KeyModifiers& out) { return JsonCodec<uint8_t>::decode(j, out.rawValue); }
};

DECLARE_JSON_CODEC(Hello);
DECLARE_JSON_CODEC(ServerHello);
DECLARE_JSON_CODEC(Enroll);
DECLARE_JSON_CODEC(EnrollResult);
DECLARE_JSON_CODEC(AuthChallenge);
DECLARE_JSON_CODEC(AuthResponse);
DECLARE_JSON_CODEC(AuthFailed);
DECLARE_JSON_CODEC(HelloAck);

DECLARE_JSON_CODEC(PointerEvent);
DECLARE_JSON_CODEC(ScrollEvent);
DECLARE_JSON_CODEC(KeyEvent);
DECLARE_JSON_CODEC(TextInput);

DECLARE_JSON_CODEC(VideoConfig);
DECLARE_JSON_CODEC(AudioConfig);
DECLARE_JSON_CODEC(AudioControl);
DECLARE_JSON_CODEC(QualityRequest);
DECLARE_JSON_CODEC(ClientStats);
DECLARE_JSON_CODEC(CaptureAlive);
DECLARE_JSON_CODEC(CaptureError);

DECLARE_JSON_CODEC(FrontApp);
DECLARE_JSON_CODEC(CursorPos);
DECLARE_JSON_CODEC(CursorShapeMsg);
DECLARE_JSON_CODEC(HostNotice);

DECLARE_JSON_CODEC(DisplayInfo);
DECLARE_JSON_CODEC(VirtualDisplayRequest);
DECLARE_JSON_CODEC(SelectDisplay);

DECLARE_JSON_CODEC(FileBegin);
DECLARE_JSON_CODEC(FileEnd);
DECLARE_JSON_CODEC(ClipboardSync);

DECLARE_JSON_CODEC(ViewerFaultSummary);
