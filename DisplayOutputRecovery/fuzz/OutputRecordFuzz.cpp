// The output journal reader on arbitrary text (the journal is a file on disk that a crash may have
// cut short, or anyone with the user's rights may have written): it must never crash, and a record
// it reads and finds valid must write back to text that reads as the same record. The request passed
// on the helper's command line goes through the same reader. Seeded with records of our own writing.

#include "DisplayOutputRecovery/OutputRecord.h"
#include "fuzz/FuzzSeeds.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OutputRecord record;
    record.boot = "3f1f0e9c-6a55-4b7e-9d1e-2c0f6b1a7d42";
    record.virtualUUID = "0b6c3b5e-2f7d-4e38-9a61-7d2c8f0e1a93";
    OutputRecord::Target main{69, "7e2d1c4b-5a69-4f38-8e27-1d0c9b8a7f65", {0, 0}, OutputModeRecord{101, 1920, 1080, 60.0, 1}};
    OutputRecord::Target side{70, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", {1920, -200}, std::nullopt};
    record.targets = {main, side};
    const OutputRequest request(12, {{main.uuid, main.origin}, {side.uuid, side.origin}});
    FuzzSeeds::writeIfAsked({record.toJSON(), request.toJSON()});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = OutputRecord::fromJSON(text);
    if (record && record->isValid()) {
        const auto back = OutputRecord::fromJSON(record->toJSON());
        if (!back || !(*back == *record)) std::abort();
    }
    const auto request = OutputRequest::fromJSON(text);
    if (request) {
        const auto back = OutputRequest::fromJSON(request->toJSON());
        if (!back || back->virtualID != request->virtualID || back->original != request->original) std::abort();
        if (!OutputRequest::fromArgument(request->toArgument())) std::abort();
    }
    return 0;
}
