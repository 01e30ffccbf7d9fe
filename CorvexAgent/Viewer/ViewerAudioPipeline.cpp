#include "CorvexAgent/Viewer/ViewerAudioPipeline.h"

#include "Platform/Core/Log.h"

ViewerAudioPipeline::Backends ViewerAudioPipeline::Backends::system() {
    return {[](AudioCodecFormat f, const std::optional<Bytes>& cookie) { return AudioDecoding::makeDecoder(f, cookie); },
            [](int rate, int channels) { return AudioPlayer::start(rate, channels); }};
}

ViewerAudioPipeline::ViewerAudioPipeline(Backends backends) : backends_(std::move(backends)) {}

const std::vector<std::string>& ViewerAudioPipeline::supportedCodecIDs() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        const std::pair<AudioCodecFormat, const char*> codecs[] = {
            {AudioCodecFormat::opus, "opus"}, {AudioCodecFormat::aacEld, "aac-eld"}, {AudioCodecFormat::aacLc, "aac-lc"}};
        for (const auto& [format, name] : codecs) {
            if (AudioDecoding::makeDecoder(format, std::nullopt)) list.push_back(name);
        }
        return list;
    }();
    return ids;
}

void ViewerAudioPipeline::configure(const AudioConfig& config) {
    stop();
    std::optional<AudioCodecFormat> format;
    if (config.codec == "opus") format = AudioCodecFormat::opus;
    if (config.codec == "aac-eld") format = AudioCodecFormat::aacEld;
    if (config.codec == "aac-lc") format = AudioCodecFormat::aacLc;
    if (!format || !backends_.decoders || !backends_.outputs) return;
    // Always 48 kHz stereo, whatever rate and channel count the configuration states.
    auto decoder = backends_.decoders(*format, config.cookie);
    if (!decoder) return;
    auto output = backends_.outputs(AudioDecoding::sampleRate, AudioDecoding::channels);
    if (!output) return;
    decoder_ = std::move(decoder);
    output_ = std::move(output);
}

void ViewerAudioPipeline::enqueue(const AudioFramePacket& packet) {
    if (!decoder_ || !output_ || packet.data.empty()) return;
    switch (output_->state()) {
        case AudioOutput::State::connecting:
            return;
        case AudioOutput::State::failed:
            if (!noSoundLogged_) {
                noSoundLogged_ = true;
                Log::notice("ViewerAudio", "no sound server answered: the session goes on without sound");
            }
            stop();
            return;
        case AudioOutput::State::playing:
            break;
    }
    if (output_->queuedFrames() > maxPendingFrames) return;
    const int frames = decoder_->decode(packet.data, &pcm_);
    if (frames <= 0) return;
    output_->write(pcm_.data(), frames);
}

void ViewerAudioPipeline::stop() {
    if (output_) output_->stop();
    output_.reset();
    decoder_.reset();
}
