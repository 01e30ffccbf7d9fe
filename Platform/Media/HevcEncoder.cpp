#include "Platform/Media/HevcEncoder.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/ProcessorSet.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Media/BgraPlanarConverter.h"
#include "Platform/Media/EncoderRateControl.h"

#include <x265.h>
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLog = "HevcEncoder";
constexpr uint32_t kHvc1 = 0x68766331;  // 'hvc1'

// Status codes of this backend (the compression-session statuses the capture side reports).
constexpr int32_t kStatusParamAlloc = -12901;
constexpr int32_t kStatusBadParameter = -12902;
constexpr int32_t kStatusOpenFailed = -12903;
constexpr int32_t kStatusHeadersFailed = -12904;
constexpr int32_t kStatusConverterFailed = -12905;
constexpr int32_t kStatusInvalidated = -12906;
constexpr int32_t kStatusNotPrepared = -12907;
constexpr int32_t kStatusEncodeFailed = -12908;
constexpr int32_t kStatusBadImage = -12909;

// The processors this process may use (a host held to two of eight gets two workers, not eight).
int cores() { return ProcessorSet::usableCount(); }

// Reads the RBSP of a NAL unit bit by bit (emulation-prevention bytes removed first).
class BitReader {
public:
    explicit BitReader(const Bytes& nal) {
        for (size_t i = 0; i < nal.size(); ++i) {
            if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
            rbsp_.push_back(nal[i]);
        }
    }
    const Bytes& rbsp() const { return rbsp_; }
    bool ok() const { return ok_; }
    void skipTo(size_t byte) { bit_ = byte * 8; }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (bit_ >= rbsp_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((rbsp_[bit_ / 8] >> (7 - bit_ % 8)) & 1);
            ++bit_;
        }
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (ok_ && bits(1) == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + bits(zeros);
    }

private:
    Bytes rbsp_;
    size_t bit_ = 0;
    bool ok_ = true;
};

struct SwsDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

namespace HevcFormat {

bool splitLengthPrefixed(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>* units) {
    size_t at = 0;
    while (at < size) {
        if (size - at < 4) return false;
        const size_t length = BigEndian::readU32(data + at);
        at += 4;
        if (length > size - at) return false;
        units->emplace_back(data + at, length);
        at += length;
    }
    return true;
}

Bytes makeHvcC(const std::vector<Bytes>& parameterSets) {
    if (parameterSets.size() < 3) return {};
    BitReader sps(parameterSets[1]);
    // NAL header (2 bytes), then vps id (4), max sub-layers minus 1 (3), temporal id nesting (1).
    sps.skipTo(2);
    sps.bits(4);
    const uint32_t maxSubLayersMinus1 = sps.bits(3);
    const uint32_t temporalIdNested = sps.bits(1);
    // general profile_tier_level: 12 bytes copied as they stand.
    Bytes ptl;
    for (int i = 0; i < 12; ++i) ptl.push_back(static_cast<uint8_t>(sps.bits(8)));
    std::vector<bool> profilePresent, levelPresent;
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent.push_back(sps.bits(1));
        levelPresent.push_back(sps.bits(1));
    }
    if (maxSubLayersMinus1 > 0) {
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) sps.bits(2);
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) {
            sps.bits(32);
            sps.bits(32);
            sps.bits(24);
        }
        if (levelPresent[i]) sps.bits(8);
    }
    sps.ue();  // sps_seq_parameter_set_id
    const uint32_t chromaFormat = sps.ue();
    if (chromaFormat == 3) sps.bits(1);
    sps.ue();  // width
    sps.ue();  // height
    if (sps.bits(1)) {
        for (int i = 0; i < 4; ++i) sps.ue();
    }
    const uint32_t bitDepthLuma = sps.ue();
    const uint32_t bitDepthChroma = sps.ue();
    if (!sps.ok() || chromaFormat > 3 || bitDepthLuma > 7 || bitDepthChroma > 7) return {};

    Bytes out;
    out.push_back(1);  // configurationVersion
    out.insert(out.end(), ptl.begin(), ptl.end());
    out.push_back(0xF0);  // reserved + min_spatial_segmentation_idc 0
    out.push_back(0x00);
    out.push_back(0xFC);  // reserved + parallelismType 0
    out.push_back(static_cast<uint8_t>(0xFC | chromaFormat));
    out.push_back(static_cast<uint8_t>(0xF8 | bitDepthLuma));
    out.push_back(static_cast<uint8_t>(0xF8 | bitDepthChroma));
    out.push_back(0);  // avgFrameRate
    out.push_back(0);
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3
    out.push_back(static_cast<uint8_t>(((maxSubLayersMinus1 + 1) & 7) << 3 | (temporalIdNested << 2) | 3));
    out.push_back(static_cast<uint8_t>(parameterSets.size()));
    for (const Bytes& set : parameterSets) {
        const uint8_t nalType = set.empty() ? 0 : static_cast<uint8_t>((set[0] >> 1) & 0x3F);
        out.push_back(static_cast<uint8_t>(0x80 | nalType));  // array_completeness 1
        out.push_back(0);
        out.push_back(1);  // one unit per array
        out.push_back(static_cast<uint8_t>(set.size() >> 8));
        out.push_back(static_cast<uint8_t>(set.size()));
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

}  // namespace HevcFormat

struct HevcEncoder::Impl {
    HevcSessionSpec spec;
    x265_param* param = nullptr;
    x265_encoder* encoder = nullptr;
    x265_picture* picture = nullptr;
    std::unique_ptr<BgraPlanarConverter> planar;  // same-size pictures, and twice the size once halved
    std::vector<uint8_t> halved;                  // a picture of twice the size, halved
    std::unique_ptr<SwsContext, SwsDeleter> sws;  // any other size
    int swsSourceWidth = 0;
    int swsSourceHeight = 0;
    std::unique_ptr<AVFrame, FrameDeleter> yuv;
    std::shared_ptr<const HevcFormatDescription> format;
    bool invalidated = false;
    bool main444 = false;
    int keyIntervalFrames = 0;
    double keyIntervalSeconds = 0;
    int framesSinceKey = 0;
    std::optional<double> lastKeyPts;  // none: the next picture starts the stream with a key frame
    std::string pools;
    // The processors the session was made for, and how many more times x265's workers are narrowed
    // back to them: each worker sets its own affinity to whole NUMA nodes when it first runs.
    std::vector<int> processors;
    int confinePasses = 3;
    // The threads this session made (x265's workers, the converters'), and whether they keep to a
    // few processors while another session streams.
    std::vector<long> ownThreads;
    bool background = false;

    void noteNewThreads(const std::vector<long>& before) {
        for (const long tid : ProcessorSet::threadIds()) {
            if (std::find(before.begin(), before.end(), tid) == before.end() &&
                std::find(ownThreads.begin(), ownThreads.end(), tid) == ownThreads.end()) {
                ownThreads.push_back(tid);
            }
        }
    }

    // A quarter of the session's processors, the last ones (at least one).
    std::vector<int> backgroundProcessors() const {
        const size_t few = std::max<size_t>(1, processors.size() / 4);
        if (processors.size() <= few) return processors;
        return std::vector<int>(processors.end() - static_cast<std::ptrdiff_t>(few), processors.end());
    }

    void placeOwnThreads() {
        (void)ProcessorSet::placeThreads(ownThreads, background ? backgroundProcessors() : processors);
    }

    ~Impl() {
        closeEncoder();
        if (picture) x265_picture_free(picture);
        if (param) x265_param_free(param);
    }

    // Whether the last picture x265 took was coded intra (true before the first). x265 3.5 frees its
    // frame filter's SAO buffers on close only when that picture used SAO, which with SAO on intra
    // pictures alone (see create) means an intra one.
    bool lastPictureIntra = true;

    // Closes the x265 session so that it gives back all it allocated for this size: after a predicted
    // picture it first codes one flat intra picture at the coarsest quantizer, which is quick and is
    // thrown away.
    void closeEncoder() {
        if (!encoder) return;
        if (!lastPictureIntra && picture && yuv) {
            for (int plane = 0; plane < 3; ++plane) {
                const int rows = plane > 0 && !main444 ? (spec.height + 1) / 2 : spec.height;
                std::memset(yuv->data[plane], plane == 0 ? 16 : 128, static_cast<size_t>(yuv->linesize[plane]) * rows);
                picture->planes[plane] = yuv->data[plane];
                picture->stride[plane] = yuv->linesize[plane];
            }
            picture->pts += 1;
            picture->sliceType = X265_TYPE_I;
            picture->forceqp = 51 + 1;
            x265_nal* nals = nullptr;
            uint32_t count = 0;
            x265_picture output;
            x265_picture_init(param, &output);
            (void)x265_encoder_encode(encoder, &nals, &count, picture, &output);
        }
        x265_encoder_close(encoder);
        encoder = nullptr;
    }

    EncoderRateControl rate;

    int32_t encodeConverted(double pts, bool forceKeyframe, double convertStart, const OutputHandler& handler);
    // Converts `image` (checked by the caller) to the session's size and encodes it.
    int32_t convertAndEncode(const PixelBufferPtr& image, double pts, bool forceKeyframe, const OutputHandler& handler);

    // Keeps x265's workers on the processors this process was given (they widen their own affinity to
    // every processor of their NUMA node when they start, which escapes `taskset` and its kind).
    void confineWorkers() {
        if (confinePasses <= 0) return;
        --confinePasses;
        const int narrowed = ProcessorSet::confineThreads(processors);
        if (narrowed > 0) Log::debug(kLog, "kept " + std::to_string(narrowed) + " encoder threads on this process's processors");
    }

    bool makeConverter(int sourceWidth, int sourceHeight) {
        const int threads = spec.threads > 0 ? spec.threads : cores();
        SwsContext* ctx = sws_alloc_context();
        if (!ctx) return false;
        sws.reset(ctx);
        av_opt_set_int(ctx, "srcw", sourceWidth, 0);
        av_opt_set_int(ctx, "srch", sourceHeight, 0);
        av_opt_set_int(ctx, "src_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(ctx, "dstw", spec.width, 0);
        av_opt_set_int(ctx, "dsth", spec.height, 0);
        av_opt_set_int(ctx, "dst_format", main444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P, 0);
        // Area averaging: a chroma sample is the mean of the pixels it stands for, so coloured edges on
        // even pixel boundaries survive 4:2:0 unchanged (measured: ~50 dB against ~36 dB for bilinear
        // on a UI test pattern), and a limited long edge is downscaled without aliasing.
        av_opt_set_int(ctx, "sws_flags", SWS_AREA, 0);
        av_opt_set_int(ctx, "threads", threads, 0);
        if (sws_init_context(ctx, nullptr, nullptr) < 0) {
            sws.reset();
            return false;
        }
        // Full-range BT.709, as the VUI of the stream says.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(ctx, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
        swsSourceWidth = sourceWidth;
        swsSourceHeight = sourceHeight;
        return true;
    }
};

HevcEncoder::HevcEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HevcEncoder::~HevcEncoder() = default;

HevcSessionFactory HevcEncoder::factory() {
    return [](const HevcSessionSpec& spec, int32_t* status) -> std::unique_ptr<HevcCompressionSession> {
        return create(spec, status);
    };
}

std::unique_ptr<HevcEncoder> HevcEncoder::create(const HevcSessionSpec& spec, int32_t* status) {
    *status = 0;
    if (spec.width < 16 || spec.height < 16 || spec.width % 2 || spec.height % 2) {
        *status = kStatusBadParameter;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->spec = spec;
    impl->rate.setPictureSize(spec.width, spec.height);
    impl->param = x265_param_alloc();
    if (!impl->param) {
        *status = kStatusParamAlloc;
        return nullptr;
    }
    x265_param* p = impl->param;
    if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) {
        *status = kStatusBadParameter;
        return nullptr;
    }
    p->logLevel = X265_LOG_ERROR;
    p->sourceWidth = spec.width;
    p->sourceHeight = spec.height;
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = 60;
    p->fpsDenom = 1;
    p->frameNumThreads = 1;  // more would queue pictures behind each other
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->bOpenGOP = 0;
    p->scenecutThreshold = 0;  // key frames only when asked for or due: an unasked one is a burst on the link
    p->bRepeatHeaders = 0;  // parameter sets travel out of band
    p->bAnnexB = 0;         // 4-byte length prefixes instead of start codes
    p->bEmitInfoSEI = 0;
    // Sample adaptive offset on intra pictures only (predicted ones stay as fast as without it).
    p->bEnableSAO = 1;
    p->selectiveSAO = 1;
    p->bEmitHRDSEI = 0;
    p->bEnableAccessUnitDelimiters = 0;
    // Left to itself x265 makes one worker per processor of the machine, whatever the process may use.
    impl->processors = ProcessorSet::usable();
    impl->pools = std::to_string(spec.threads > 0 ? spec.threads : cores());
    p->numaPools = impl->pools.c_str();
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;  // unspecified
    p->vui.bEnableVideoFullRangeFlag = 1;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    p->vui.colorPrimaries = 1;  // BT.709
    p->vui.transferCharacteristics = 1;
    p->vui.matrixCoeffs = 1;
    // The quantizer is chosen per picture by EncoderRateControl (forced through x265_picture.forceqp).
    p->rc.rateControlMode = X265_RC_CQP;
    p->rc.qp = 30;
    p->keyframeMax = 480;
    p->keyframeMin = 1;
    return std::unique_ptr<HevcEncoder>(new HevcEncoder(std::move(impl)));
}

bool HevcEncoder::setProfile(HevcProfile profile) {
    Impl& d = *impl_;
    if (d.invalidated || d.encoder) return false;
    d.main444 = profile == HevcProfile::main444;
    d.param->internalCsp = d.main444 ? X265_CSP_I444 : X265_CSP_I420;
    return x265_param_apply_profile(d.param, d.main444 ? "main444-8" : "main") == 0;
}

bool HevcEncoder::setMaxKeyFrameInterval(int frames, double seconds) {
    Impl& d = *impl_;
    if (d.invalidated || frames < 1) return false;
    // Enforced here by forcing IDR pictures: the frame count alone would let a mostly still screen go
    // far longer than `seconds` between key frames, since only changed frames are encoded.
    d.keyIntervalFrames = frames;
    d.keyIntervalSeconds = seconds;
    if (!d.encoder) d.param->keyframeMax = frames;
    return true;
}

bool HevcEncoder::setExpectedFrameRate(int fps) {
    Impl& d = *impl_;
    if (d.invalidated || fps < 1) return false;
    d.rate.setFrameRate(fps);
    if (!d.encoder) {
        d.param->fpsNum = static_cast<uint32_t>(fps);
        d.param->fpsDenom = 1;
    }
    return true;
}

bool HevcEncoder::setAverageBitRate(int64_t bitsPerSecond) {
    Impl& d = *impl_;
    if (d.invalidated || bitsPerSecond < 1000) return false;
    d.rate.setAverage(static_cast<double>(bitsPerSecond));
    return true;
}

bool HevcEncoder::setDataRateLimit(int64_t bytes, double perSeconds) {
    Impl& d = *impl_;
    if (d.invalidated || bytes < 1 || !(perSeconds > 0)) return false;
    d.rate.setLimit(static_cast<double>(bytes), perSeconds);
    return true;
}

int32_t HevcEncoder::prepare() {
    Impl& d = *impl_;
    if (d.invalidated) return kStatusInvalidated;
    if (d.encoder) return 0;
    if (d.keyIntervalFrames == 0) d.keyIntervalFrames = d.param->keyframeMax;
    const std::vector<long> before = ProcessorSet::threadIds();
    d.encoder = x265_encoder_open(d.param);
    if (!d.encoder) return kStatusOpenFailed;
    d.confineWorkers();
    d.noteNewThreads(before);
    if (d.background) d.placeOwnThreads();

    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265_encoder_headers(d.encoder, &nals, &count) < 0) return kStatusHeadersFailed;
    auto format = std::make_shared<HevcFormatDescription>();
    format->width = d.spec.width;
    format->height = d.spec.height;
    format->codecType = kHvc1;
    for (uint32_t i = 0; i < count; ++i) {
        const int type = static_cast<int>(nals[i].type);
        if (type < 32 || type > 34) continue;  // VPS, SPS, PPS; the SEI stays out
        // With bAnnexB off every payload starts with its 4-byte length.
        if (nals[i].sizeBytes < 4) return kStatusHeadersFailed;
        format->parameterSets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
    }
    if (format->parameterSets.size() < 3) return kStatusHeadersFailed;
    format->hvcC = HevcFormat::makeHvcC(format->parameterSets);
    d.format = std::move(format);

    d.picture = x265_picture_alloc();
    x265_picture_init(d.param, d.picture);
    d.yuv.reset(av_frame_alloc());
    d.yuv->format = d.main444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    d.yuv->width = d.spec.width;
    d.yuv->height = d.spec.height;
    if (av_frame_get_buffer(d.yuv.get(), 64) < 0) return kStatusConverterFailed;
    return 0;
}

// Encodes the picture already converted into `yuv`; `convertStart` is when its conversion began.
int32_t HevcEncoder::Impl::encodeConverted(double pts, bool forceKeyframe, double convertStart,
                                           const OutputHandler& handler) {
    Impl& d = *this;
    const double encodeStart = Uptime::now();

    x265_picture* pic = d.picture;
    for (int plane = 0; plane < 3; ++plane) {
        pic->planes[plane] = d.yuv->data[plane];
        pic->stride[plane] = d.yuv->linesize[plane];
    }
    pic->bitDepth = 8;
    pic->colorSpace = d.main444 ? X265_CSP_I444 : X265_CSP_I420;
    pic->pts = static_cast<int64_t>(std::llround(pts * 1000000.0));
    const bool intervalDue = d.framesSinceKey + 1 >= d.keyIntervalFrames ||
                             (d.lastKeyPts && d.keyIntervalSeconds > 0 && pts - *d.lastKeyPts >= d.keyIntervalSeconds);
    pic->sliceType = (forceKeyframe || intervalDue || !d.lastKeyPts) ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pic->forceqp = d.rate.quantizerFor(pts) + 1;  // x265 reads forceqp as quantizer + 1

    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture output;
    x265_picture_init(d.param, &output);
    const int result = x265_encoder_encode(d.encoder, &nals, &count, pic, &output);
    d.confineWorkers();  // by the first pictures every worker has started
    d.lastPictureIntra = result > 0 && IS_X265_TYPE_I(output.sliceType);
    if (result < 0) return kStatusEncodeFailed;
    if (result == 0 || count == 0) return 0;  // nothing out yet (does not happen without lookahead)

    HevcEncodedSample sample;
    sample.convertSeconds = encodeStart - convertStart;
    sample.encodeSeconds = Uptime::now() - encodeStart;
    sample.pts = static_cast<double>(output.pts) / 1000000.0;
    sample.notSync = !IS_X265_TYPE_I(output.sliceType);
    sample.format = d.format;
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
    sample.data.reserve(total);
    for (uint32_t i = 0; i < count; ++i) {
        const int type = static_cast<int>(nals[i].type);
        if (type >= 32 && type <= 34) continue;  // never in band
        sample.data.insert(sample.data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    d.rate.didEncode(sample.pts, sample.data.size(), !sample.notSync);
    if (sample.notSync) {
        ++d.framesSinceKey;
    } else {
        d.framesSinceKey = 0;
        d.lastKeyPts = sample.pts;
    }
    if (handler) handler(0, &sample);
    return 0;
}

int32_t HevcEncoder::encode(const PixelBufferPtr& image, double pts, bool forceKeyframe, OutputHandler handler) {
    Impl& d = *impl_;
    if (d.invalidated) return kStatusInvalidated;
    if (!d.encoder) return kStatusNotPrepared;
    if (!image || !image->data || image->sourceWidth < 1 || image->sourceHeight < 1) return kStatusBadImage;
    if (!d.background) return d.convertAndEncode(image, pts, forceKeyframe, handler);
    // The converter's threads start with its first picture, and x265's workers widen their own
    // affinity when they first run: both are kept to the few processors after each picture.
    const std::vector<long> before = ProcessorSet::threadIds();
    const int32_t status = d.convertAndEncode(image, pts, forceKeyframe, handler);
    d.noteNewThreads(before);
    d.placeOwnThreads();
    return status;
}

int32_t HevcEncoder::Impl::convertAndEncode(const PixelBufferPtr& image, double pts, bool forceKeyframe,
                                            const OutputHandler& handler) {
    Impl& d = *this;
    const auto chroma = d.main444 ? BgraPlanarConverter::Chroma::yuv444 : BgraPlanarConverter::Chroma::yuv420;
    const bool convertible = BgraPlanarConverter::handles(d.spec.width, d.spec.height, chroma);
    const bool sameSize = image->sourceWidth == d.spec.width && image->sourceHeight == d.spec.height && convertible;
    const bool halfSize =
        image->sourceWidth == 2 * d.spec.width && image->sourceHeight == 2 * d.spec.height && convertible;
    if (sameSize || halfSize) {
        // Four bands already reach the memory's speed (a 1080p picture: ~1.1 ms on one thread).
        if (!d.planar) d.planar = std::make_unique<BgraPlanarConverter>(std::min(4, d.spec.threads > 0 ? d.spec.threads : cores()));
        const double convertStart = Uptime::now();
        const uint8_t* pixels = image->data;
        int stride = image->stride;
        if (halfSize) {
            stride = d.spec.width * 4;
            d.halved.resize(static_cast<size_t>(stride) * static_cast<size_t>(d.spec.height));
            d.planar->halve(image->data, image->stride, d.spec.width, d.spec.height, d.halved.data(), stride);
            pixels = d.halved.data();
        }
        d.planar->convert(pixels, stride, d.spec.width, d.spec.height, chroma, d.yuv->data, d.yuv->linesize);
        return d.encodeConverted(pts, forceKeyframe, convertStart, handler);
    }
    if (!d.sws || d.swsSourceWidth != image->sourceWidth || d.swsSourceHeight != image->sourceHeight) {
        if (!d.makeConverter(image->sourceWidth, image->sourceHeight)) return kStatusConverterFailed;
    }

    // Wrap the captured pixels without copying: sws_scale_frame references its source frame, and a
    // frame without buffers would be copied whole first. The free callback does nothing; the
    // conversion is finished before this function returns and `image` outlives it.
    std::unique_ptr<AVFrame, FrameDeleter> source(av_frame_alloc());
    source->format = AV_PIX_FMT_BGRA;
    source->width = image->sourceWidth;
    source->height = image->sourceHeight;
    source->data[0] = const_cast<uint8_t*>(image->data);
    source->linesize[0] = image->stride;
    source->buf[0] = av_buffer_create(source->data[0], static_cast<size_t>(image->stride) * image->sourceHeight,
                                      [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!source->buf[0]) return kStatusConverterFailed;
    const double convertStart = Uptime::now();
    if (sws_scale_frame(d.sws.get(), d.yuv.get(), source.get()) < 0) return kStatusConverterFailed;
    return d.encodeConverted(pts, forceKeyframe, convertStart, handler);
}

void HevcEncoder::warmUp(const PixelBufferPtr& image) {
    Impl& d = *impl_;
    if (d.invalidated || !d.encoder || !image) return;
    // A key frame and a few predicted pictures bring up x265's frame pool, its worker threads and the
    // converter; the predicted ones alternate with a shifted view so motion search has work to do.
    // Stamped long before any real picture, so the stream's times still only go forward. They must
    // really be predicted pictures: a stream of key frames keeps no references, so x265 would make the
    // two extra frames of a predicted stream (some 50 MB at 1080p, touched for the first time) on the
    // third and fourth real pictures instead.
    constexpr int kPictures = 6;
    const EncoderRateControl rate = d.rate;
    uint8_t* pixels = nullptr;
    auto shifted = PixelBuffer::allocate(image->sourceWidth, image->sourceHeight, &pixels);
    if (shifted) {
        // The same picture moved 16 pixels to the left.
        const size_t row = static_cast<size_t>(image->sourceWidth) * 4;
        const size_t shift = std::min<size_t>(64, row);
        for (int y = 0; y < image->sourceHeight; ++y) {
            const uint8_t* from = image->data + static_cast<size_t>(y) * image->stride;
            std::memcpy(pixels + static_cast<size_t>(y) * shifted->stride, from + shift, row - shift);
        }
        shifted->width = image->width;
        shifted->height = image->height;
    }
    for (int i = 0; i < kPictures; ++i) {
        const PixelBufferPtr picture = i % 2 == 1 && shifted ? PixelBufferPtr(shifted) : image;
        (void)encode(picture, -1000.0 + i / 60.0, i == 0, nullptr);
    }
    d.rate = rate;
    d.framesSinceKey = 0;
    d.lastKeyPts.reset();  // the next picture is a key frame again
}

void HevcEncoder::setBackground(bool background) {
    Impl& d = *impl_;
    if (d.invalidated || d.background == background) return;
    d.background = background;
    d.placeOwnThreads();
}

void HevcEncoder::invalidate() {
    Impl& d = *impl_;
    if (d.invalidated) return;
    d.invalidated = true;
    d.closeEncoder();
    d.sws.reset();
    d.yuv.reset();
    // A session frees some 80 MB at 1080p, which the C library would keep for later allocations: a
    // process that reconnects or changes quality often would grow by that much each time.
    (void)malloc_trim(0);
    Log::debug(kLog, "session invalidated");
}
