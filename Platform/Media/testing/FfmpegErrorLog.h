#pragma once
// FFmpeg's log for tests: while an instance lives, every line FFmpeg writes at error level or worse
// ("[hevc @ 0x…] WPP ctb addresses are wrong…") is kept, in order, and still printed as FFmpeg would.
// One instance at a time per process; lines may come from any thread.

#include <string>
#include <vector>

class FfmpegErrorLog {
public:
    FfmpegErrorLog();
    ~FfmpegErrorLog();
    FfmpegErrorLog(const FfmpegErrorLog&) = delete;
    FfmpegErrorLog& operator=(const FfmpegErrorLog&) = delete;

    // The lines kept so far.
    std::vector<std::string> lines() const;
};
