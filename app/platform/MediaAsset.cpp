#include "MediaAsset.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/intreadwrite.h>
}

namespace QuilPlatform {

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void QuietMediaLibraries() { av_log_set_level(AV_LOG_ERROR); }

namespace {

uint32_t BigEndianTag(uint32_t littleEndianTag) {
    return ((littleEndianTag & 0xff) << 24) | (((littleEndianTag >> 8) & 0xff) << 16) | (((littleEndianTag >> 16) & 0xff) << 8) |
           ((littleEndianTag >> 24) & 0xff);
}

uint32_t SubTypeOf(const AVCodecParameters* par) {
    uint32_t tag = par->codec_tag;
    if (tag == 0 && par->codec_type == AVMEDIA_TYPE_VIDEO) {
        const AVCodecTag* tables[] = {avformat_get_mov_video_tags(), nullptr};
        tag = av_codec_get_tag(tables, par->codec_id);
    }
    return BigEndianTag(tag);
}

bool IsBrandKey(const char* key) {
    return std::strcmp(key, "major_brand") == 0 || std::strcmp(key, "minor_version") == 0 ||
           std::strcmp(key, "compatible_brands") == 0;
}

// Smallest positive step between the sample table's times (stream time base); 0 when the
// table has fewer than two entries.
int64_t SmallestSampleStep(AVStream* st) {
    const int n = avformat_index_get_entries_count(st);
    if (n < 2) return 0;
    std::vector<int64_t> times;
    times.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e != nullptr && e->timestamp != AV_NOPTS_VALUE) times.push_back(e->timestamp);
    }
    std::sort(times.begin(), times.end());
    int64_t best = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const int64_t step = times[i] - times[i - 1];
        if (step > 0 && (best == 0 || step < best)) best = step;
    }
    return best;
}

// Index entries that the demuxer presents (not only needed to decode others), and whether
// any entry's data lies beyond `fileSize` (when known).
int64_t PresentedSamples(AVStream* st, int64_t fileSize, bool* beyondEnd) {
    const int n = avformat_index_get_entries_count(st);
    int64_t count = 0;
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e == nullptr) continue;
        if ((e->flags & AVINDEX_DISCARD_FRAME) == 0) ++count;
        if (fileSize > 0 && e->pos + e->size > fileSize) *beyondEnd = true;
    }
    return count;
}

// Media time of `ticks` in a stream time base num/den (exact when num is 1).
MediaTime TicksToTime(int64_t ticks, int num, int den) {
    if (den <= 0 || num <= 0) return MediaTime::invalid();
    if (num == 1) return MediaTime::make(ticks, den);
    return MediaTime::makeWithSeconds(double(ticks) * num / den, den);
}

std::shared_ptr<const FormatDescription> VideoDescription(AVStream* st) {
    auto fd = std::make_shared<FormatDescription>();
    const AVCodecParameters* par = st->codecpar;
    fd->mediaType = MediaType::Video;
    fd->mediaSubType = SubTypeOf(par);
    fd->width = par->width;
    fd->height = par->height;
    const AVRational sar = par->sample_aspect_ratio.num > 0 ? par->sample_aspect_ratio : st->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        fd->hasPixelAspectRatio = true;
        fd->horizontalSpacing = sar.num;
        fd->verticalSpacing = sar.den;
    }
    switch (par->field_order) {
    case AV_FIELD_PROGRESSIVE:
        fd->hasFieldCount = true;
        fd->fieldCount = 1;
        break;
    case AV_FIELD_TT:
    case AV_FIELD_TB:
        fd->hasFieldCount = true;
        fd->fieldCount = 2;
        fd->fieldDetail = FieldDetail::TemporalTopFirst;
        break;
    case AV_FIELD_BB:
    case AV_FIELD_BT:
        fd->hasFieldCount = true;
        fd->fieldCount = 2;
        fd->fieldDetail = FieldDetail::TemporalBottomFirst;
        break;
    default:
        break;
    }
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id); d != nullptr && d->long_name != nullptr) {
        fd->formatName = d->long_name;
    }
    return fd;
}

std::shared_ptr<const FormatDescription> TimeCodeDescription(AVStream* st) {
    auto fd = std::make_shared<FormatDescription>();
    fd->mediaType = MediaType::TimeCode;
    fd->mediaSubType = SubTypeOf(st->codecpar);
    // The time-code sample description: reserved(4) flags(4) timescale(4) frame duration(4)
    // frames per second(1).
    const uint8_t* x = st->codecpar->extradata;
    if (x != nullptr && st->codecpar->extradata_size >= 17) {
        fd->timeCodeFlags = AV_RB32(x + 4);
        const int32_t timescale = int32_t(AV_RB32(x + 8));
        fd->frameDuration = MediaTime::make(int32_t(AV_RB32(x + 12)), timescale);
        fd->frameQuanta = x[16];
    }
    return fd;
}

}  // namespace

std::shared_ptr<MediaAsset> MediaAsset::createWithPath(std::string path) {
    return std::shared_ptr<MediaAsset>(new MediaAsset(std::move(path)));
}

bool MediaAsset::load() const {
    std::call_once(once_, [this] {
        AVFormatContext* fmt = nullptr;
        int rc = avformat_open_input(&fmt, path_.c_str(), nullptr, nullptr);
        if (rc < 0) {
            error_ = "cannot open " + path_ + ": " + AvErrorText(rc);
            return;
        }
        rc = avformat_find_stream_info(fmt, nullptr);
        if (rc < 0) {
            error_ = "cannot read the streams of " + path_ + ": " + AvErrorText(rc);
            avformat_close_input(&fmt);
            return;
        }
        quickTime_ = fmt->iformat != nullptr && std::strstr(fmt->iformat->name, "mov") != nullptr;
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = av_dict_get(fmt->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            if (!IsBrandKey(tag->key)) metadata_.push_back({tag->key, tag->value});
        }
        if (fmt->duration > 0) duration_ = MediaTime::make(fmt->duration, AV_TIME_BASE);

        const int64_t fileSize = fmt->pb != nullptr ? avio_size(fmt->pb) : -1;
        int nextId = 1;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            AVStream* st = fmt->streams[i];
            const AVCodecParameters* par = st->codecpar;
            auto track = std::make_shared<AssetTrack>();
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
                track->mediaType = MediaType::Video;
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
                track->mediaType = MediaType::Audio;
            } else if (par->codec_type == AVMEDIA_TYPE_DATA && par->codec_tag == MKTAG('t', 'm', 'c', 'd')) {
                track->mediaType = MediaType::TimeCode;
            } else {
                continue;
            }
            track->trackID = nextId++;
            track->streamIndex = int(i);
            track->timeBaseNum = st->time_base.num;
            track->timeBaseDen = st->time_base.den;
            track->naturalTimeScale = st->time_base.num == 1 ? st->time_base.den : 0;
            track->firstTimestamp = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
            MediaTime duration;
            if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
                duration = TicksToTime(st->duration, st->time_base.num, st->time_base.den);
            } else if (fmt->duration > 0) {
                duration = MediaTime::make(fmt->duration, AV_TIME_BASE).convertScale(st->time_base.den > 0 ? st->time_base.den : AV_TIME_BASE);
            } else {
                duration = MediaTime::zero();
            }
            track->timeRange = {MediaTime::make(0, duration.isValid() ? duration.timescale : 1), duration};
            track->estimatedDataRate = par->bit_rate > 0 ? float(par->bit_rate) : 0.0f;
            std::shared_ptr<AVCodecParameters> copy(avcodec_parameters_alloc(), [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
            if (copy) avcodec_parameters_copy(copy.get(), par);
            track->codecParameters = copy;

            if (track->mediaType == MediaType::Video) {
                track->naturalSize = {double(par->width), double(par->height)};
                AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
                track->nominalFrameRate = rate.num > 0 && rate.den > 0 ? float(av_q2d(rate)) : 0.0f;
                if (quickTime_) track->sampleCount = PresentedSamples(st, fileSize, &track->dataCut);
                // A clock too coarse for the rate (Matroska's milliseconds: 33 or 34 ms at 29.97
                // frames per second) rounds each frame's duration; within one of its ticks, the
                // stream's rate gives the frame's own duration.
                const double tick = st->time_base.den > 0 ? av_q2d(st->time_base) : 0.0;
                const bool rated = rate.num > 0 && rate.den > 0;
                const auto exactOr = [&](MediaTime rounded) {
                    if (!rated) return rounded;
                    const double off = std::fabs(rounded.seconds() - av_q2d(av_inv_q(rate)));
                    return off > 1e-9 && off <= tick * 1.0001 ? MediaTime::make(rate.den, rate.num) : rounded;
                };
                const int64_t step = SmallestSampleStep(st);
                if (step > 0) {
                    track->minFrameDuration = exactOr(TicksToTime(step, st->time_base.num, st->time_base.den));
                } else if (rated && track->naturalTimeScale > 0) {
                    track->minFrameDuration =
                        exactOr(MediaTime::makeWithSeconds(double(rate.den) / rate.num, track->naturalTimeScale));
                }
                if (const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
                    int32_t matrix[9];
                    std::memcpy(matrix, m, sizeof(matrix));
                    auto fixed = [](int32_t v) { return double(v) / 65536.0; };
                    track->preferredTransform = {fixed(matrix[0]), fixed(matrix[1]), fixed(matrix[3]),
                                                 fixed(matrix[4]), fixed(matrix[6]), fixed(matrix[7])};
                }
                track->formatDescriptions.push_back(VideoDescription(st));
            } else if (track->mediaType == MediaType::TimeCode) {
                auto fd = TimeCodeDescription(st);
                track->formatDescriptions.push_back(fd);
            }
            tracks_.push_back(track);
        }
        avformat_close_input(&fmt);
        loaded_ = true;
    });
    return loaded_;
}

std::string MediaAsset::error() const {
    load();
    return error_;
}

std::vector<AssetTrackRef> MediaAsset::tracks() const {
    load();
    return tracks_;
}

std::vector<AssetTrackRef> MediaAsset::tracksWithMediaType(MediaType type) const {
    std::vector<AssetTrackRef> out;
    for (const AssetTrackRef& t : tracks()) {
        if (t->mediaType == type) out.push_back(t);
    }
    return out;
}

MediaTime MediaAsset::duration() const {
    load();
    return duration_;
}

std::vector<std::string> MediaAsset::availableMetadataFormats() const {
    load();
    if (quickTime_ && !metadata_.empty()) return {QuickTimeMetadataFormat};
    return {};
}

std::vector<MetadataItem> MediaAsset::metadataForFormat(const std::string& format) const {
    load();
    if (format == QuickTimeMetadataFormat && quickTime_) return metadata_;
    return {};
}

}  // namespace QuilPlatform
