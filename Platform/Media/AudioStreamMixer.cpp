#include "Platform/Media/AudioCapturer.h"

#include <algorithm>

void AudioStreamMixer::addStream(uint32_t id) { streams_.try_emplace(id); }

void AudioStreamMixer::removeStream(uint32_t id) { streams_.erase(id); }

void AudioStreamMixer::setPlaying(uint32_t id, bool playing) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.playing = playing;
    if (!playing) it->second.samples.clear();
}

void AudioStreamMixer::append(uint32_t id, const float* frames, int frameCount) {
    auto it = streams_.find(id);
    if (it == streams_.end() || frameCount <= 0) return;
    auto& samples = it->second.samples;
    if (frames) {
        samples.insert(samples.end(), frames, frames + static_cast<size_t>(frameCount) * 2);
    } else {
        samples.insert(samples.end(), static_cast<size_t>(frameCount) * 2, 0.0f);
    }
    // A stream far ahead of the mix (the others stalled without being paused) loses its oldest audio.
    const size_t cap = static_cast<size_t>(kMaxBufferedBlocks) * kBlockFrames * 2;
    if (samples.size() > cap) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(cap));
}

std::vector<std::vector<float>> AudioStreamMixer::takeBlocks() {
    std::vector<std::vector<float>> blocks;
    const size_t block = static_cast<size_t>(kBlockFrames) * 2;
    while (true) {
        size_t most = 0;
        size_t least = SIZE_MAX;
        for (const auto& [id, s] : streams_) {
            if (!s.playing) continue;
            most = std::max(most, s.samples.size());
            least = std::min(least, s.samples.size());
        }
        if (most < block) break;
        if (least < block && most < static_cast<size_t>(kMaxLagBlocks) * block) break;
        std::vector<float> mixed(block, 0.0f);
        for (auto& [id, s] : streams_) {
            if (!s.playing) continue;
            const size_t take = std::min(block, s.samples.size());
            for (size_t i = 0; i < take; ++i) mixed[i] += s.samples[i];
            s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(take));
        }
        for (float& v : mixed) v = std::clamp(v, -1.0f, 1.0f);
        blocks.push_back(std::move(mixed));
    }
    return blocks;
}
