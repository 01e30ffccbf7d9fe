#include "Platform/Media/testing/FfmpegErrorLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>

namespace {

std::mutex logLock;
bool keeping = false;  // under logLock, as is `kept`
std::vector<std::string> kept;

void keepErrors(void* context, int level, const char* format, va_list arguments) {
    if (level <= AV_LOG_ERROR) {
        va_list copy;
        va_copy(copy, arguments);
        char line[1024];
        int prefix = 1;
        av_log_format_line2(context, level, format, copy, line, sizeof line, &prefix);
        va_end(copy);
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::lock_guard guard(logLock);
        if (keeping) kept.push_back(std::move(text));
    }
    av_log_default_callback(context, level, format, arguments);
}

}  // namespace

FfmpegErrorLog::FfmpegErrorLog() {
    {
        std::lock_guard guard(logLock);
        keeping = true;
        kept.clear();
    }
    av_log_set_callback(keepErrors);
}

FfmpegErrorLog::~FfmpegErrorLog() {
    av_log_set_callback(av_log_default_callback);
    std::lock_guard guard(logLock);
    keeping = false;
    kept.clear();
}

std::vector<std::string> FfmpegErrorLog::lines() const {
    std::lock_guard guard(logLock);
    return kept;
}
