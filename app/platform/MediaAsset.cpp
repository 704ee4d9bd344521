#include "MediaAsset.h"
#include "MediaProbe.h"
#include "MovieInput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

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

// The most common positive step between the sample table's times (stream time base): the
// stream's own step, whatever a zero or a long step makes of its average rate; 0 when the table
// has fewer than two entries.
int64_t CommonSampleStep(AVStream* st) {
    const int n = avformat_index_get_entries_count(st);
    std::vector<int64_t> times;
    times.reserve(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e != nullptr && e->timestamp != AV_NOPTS_VALUE && (e->flags & AVINDEX_DISCARD_FRAME) == 0) times.push_back(e->timestamp);
    }
    std::sort(times.begin(), times.end());
    std::map<int64_t, int64_t> counts;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] > times[i - 1]) ++counts[times[i] - times[i - 1]];
    }
    int64_t best = 0, most = 0;
    for (const auto& [step, count] : counts) {
        if (count > most) best = step, most = count;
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

// What the decoder delivers of a movie's tail, in stream ticks.
struct DecodedTail {
    int64_t keyPts = AV_NOPTS_VALUE;  // the key frame the decoding started from
    int64_t end = AV_NOPTS_VALUE;     // the presentation end of the latest frame
    int64_t lastPts = AV_NOPTS_VALUE; // the latest frame's presentation time
    int64_t frames = 0;               // frames presented from the key frame on
    bool onGrid = true;               // every such frame at a whole number of frame steps from the key frame
    bool toEnd = false;               // the reading reached the end of the file
    // The earliest picture that came damaged or whose packet the decoder refused: nothing from
    // there on decodes. A packet the decoder takes without a word and without a picture (a "not
    // coded" frame) is no damage.
    int64_t damagedFrom = AV_NOPTS_VALUE;
    int64_t wholeEnd = AV_NOPTS_VALUE;  // the presentation end of the latest whole frame before it
};

// Decodes from the key frame at or before `from` to the end of the movie; keyPts stays
// AV_NOPTS_VALUE when the tail cannot be sought or read. Leaves `fmt` at an arbitrary position.
// keyPos: the byte position of a key frame's packet at or before `from` (-1: none known); a stream
// without an index (a transport or program stream) is sought there, a search by time there may
// land past every key frame.
DecodedTail DecodeTail(AVFormatContext* fmt, AVStream* st, int64_t from, double frameTicks, int64_t keyPos = -1) {
    DecodedTail tail;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return tail;
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::pair<int64_t, int64_t>> whole;  // (time, end) of the whole frames
    const auto damaged = [&](int64_t pts) {
        if (pts != AV_NOPTS_VALUE && (tail.damagedFrom == AV_NOPTS_VALUE || pts < tail.damagedFrom)) tail.damagedFrom = pts;
    };
    const auto collect = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            const int64_t pts = frame->best_effort_timestamp;
            if (pts != AV_NOPTS_VALUE && tail.keyPts != AV_NOPTS_VALUE && pts >= tail.keyPts) {
                const int64_t stop = pts + (frame->pkt_duration > 0 ? frame->pkt_duration : std::max<int64_t>(1, int64_t(frameTicks)));
                if (tail.end == AV_NOPTS_VALUE || stop > tail.end) tail.end = stop;
                if ((frame->flags & AV_FRAME_FLAG_CORRUPT) == 0 && frame->decode_error_flags == 0) {
                    if (tail.lastPts == AV_NOPTS_VALUE || pts > tail.lastPts) tail.lastPts = pts;
                    whole.emplace_back(pts, stop);
                } else {
                    damaged(pts);
                }
                ++tail.frames;
                const double steps = double(pts - tail.keyPts) / frameTicks;
                if (std::fabs(steps - std::round(steps)) > 0.25) tail.onGrid = false;
            }
            av_frame_unref(frame);
        }
    };
    if (dec != nullptr && packet != nullptr && frame != nullptr && avcodec_parameters_to_context(dec, st->codecpar) >= 0) {
        // One thread: a decoder running frame threads reports no concealed damage.
        dec->thread_count = 1;
        dec->pkt_timebase = st->time_base;
        const bool byBytes = keyPos >= 0 && (fmt->iformat->flags & AVFMT_TS_DISCONT) != 0 && (fmt->iformat->flags & AVFMT_NO_BYTE_SEEK) == 0;
        const int sought = byBytes ? av_seek_frame(fmt, -1, keyPos, AVSEEK_FLAG_BYTE) : av_seek_frame(fmt, st->index, from, AVSEEK_FLAG_BACKWARD);
        if (avcodec_open2(dec, codec, nullptr) >= 0 && sought >= 0) {
            // A damaged packet is skipped as a player would; the cap bounds a tail without key frames.
            int rc = 0;
            for (int packets = 0; packets < 4000 && (rc = av_read_frame(fmt, packet)) >= 0; ++packets) {
                if (packet->stream_index == st->index) {
                    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                    if (byBytes && tail.keyPts == AV_NOPTS_VALUE && (packet->flags & AV_PKT_FLAG_KEY) == 0) {
                        av_packet_unref(packet);
                        continue;
                    }
                    if (tail.keyPts == AV_NOPTS_VALUE) tail.keyPts = pts;
                    int sent = avcodec_send_packet(dec, packet);
                    for (int tries = 0; sent == AVERROR(EAGAIN) && tries < 8; ++tries) {
                        collect();
                        sent = avcodec_send_packet(dec, packet);
                    }
                    if (sent < 0 && packet->size > 0 && (packet->flags & AV_PKT_FLAG_DISCARD) == 0) damaged(pts);
                    collect();
                }
                av_packet_unref(packet);
            }
            tail.toEnd = rc == AVERROR_EOF;
            avcodec_send_packet(dec, nullptr);
            collect();
        }
    }
    for (const auto& [pts, stop] : whole) {
        if ((tail.damagedFrom == AV_NOPTS_VALUE || pts < tail.damagedFrom) && (tail.wholeEnd == AV_NOPTS_VALUE || stop > tail.wholeEnd)) {
            tail.wholeEnd = stop;
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    return tail;
}

// Containers without a full sample table (AVI, Matroska, streams) state a duration that the
// decodable frames need not fill: a file cut inside its last frames loses them. Such a track
// ends where the frames the decoder delivers end, so that every frame the clip counts can be
// read. At a constant rate the tail's lost frames are counted, wherever they lie in it.
void EndAtLastDecodableFrame(AVFormatContext* fmt, AVStream* st, AssetTrack& track, AVRational rate) {
    const AVCodecParameters* par = st->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->width > kLargestFrameSide || par->height > kLargestFrameSide) return;
    if (rate.num <= 0 || rate.den <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0) return;
    const MediaTime duration = track.timeRange.duration;
    if (!duration.isNumeric() || duration.seconds() <= 0) return;
    const double tick = av_q2d(st->time_base);
    const double frameTicks = 1.0 / (av_q2d(rate) * tick);
    const int64_t statedEnd = track.firstTimestamp + int64_t(std::llround(duration.seconds() / tick));
    const int64_t tailTicks = int64_t(std::llround(std::max(4.0 * frameTicks, 1.0 / tick)));
    const DecodedTail tail = DecodeTail(fmt, st, std::max<int64_t>(0, statedEnd - tailTicks), frameTicks);
    if (!tail.toEnd || tail.keyPts == AV_NOPTS_VALUE || tail.end == AV_NOPTS_VALUE || tail.keyPts >= statedEnd) return;
    int64_t end = tail.end;
    if (tail.onGrid) {
        // The frames the stated duration holds from the key frame on, counted as the clip counts them.
        const double stated = std::floor(double(statedEnd - tail.keyPts) / frameTicks + 0.01);
        if (double(tail.frames) >= stated) return;
        end = tail.keyPts + int64_t(std::llround(double(tail.frames) * frameTicks));
    } else if (double(statedEnd - tail.end) < frameTicks) {
        return;  // no whole frame lost
    }
    if (end <= track.firstTimestamp || end >= statedEnd) return;
    const MediaTime decoded = TicksToTime(end - track.firstTimestamp, st->time_base.num, st->time_base.den);
    track.timeRange.duration = decoded.convertScale(duration.timescale);
}

// What a packet scan found of one video stream.
struct PacketScan {
    // Each picture's time as the container gives it (absolute) and the time by which the decoder
    // takes it (the decoding time when the codec reorders pictures, else the presentation time;
    // AV_NOPTS_VALUE when unknown), in the order read.
    struct Picture {
        int64_t time = AV_NOPTS_VALUE;
        int64_t key = AV_NOPTS_VALUE;
    };
    std::vector<Picture> pictures;
    // Presentation times of the packets that hold a picture (absolute), in the order read,
    // each moved by the shift of the breaks before it (ContinueTimes).
    std::vector<int64_t> ticks;
    // Where in `ticks` each run of times after a break starts, and the shift from there on.
    std::vector<size_t> breaks;
    std::vector<int64_t> shifts;
    bool timed = true;    // every such packet had a time
    int64_t untimed = 0;  // such packets without one
    int64_t decodeTimed = 0;  // such packets with a decoding time only (AVI, an MXF without its index)
    bool damaged = false; // the data ends inside the stream's last packet
    // The key frames' times (as `pictures`) and byte positions, in the order read.
    std::vector<std::pair<int64_t, int64_t>> keys;
    // How breaks are found: the time by which the decoder takes pictures must increase, and, in
    // a stream without an index (a transport stream), not leap ahead by more than `leap`.
    bool reorders = false;
    int64_t step = 1;         // the stream's own frame step, in ticks
    double exactStep = 1.0;   // the same, unrounded (a millisecond clock at 30 frames per second: 33.3)
    int64_t leap = 0;         // 0: any step ahead is kept
    bool everBroke = false;
    bool lastCorrupt = false;  // the last picture's packet was flagged damaged
};

// Reads every packet of the movie once, without decoding, and notes the times of each video
// packet that holds a picture: an empty packet (an AVI's mark for a dropped frame) and a sample
// an edit list discards hold none. A packet flagged damaged counts as the decoder takes it,
// unless the data ends inside it. Returns the demuxer's last code (AVERROR_EOF at a whole end);
// *soundReadShort tells whether the last packet read was one of the sound's, read short.
int ScanPictures(AVFormatContext* fmt, std::map<int, PacketScan>& scans, bool* soundReadShort) {
    std::vector<AVDiscard> kept(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        kept[i] = fmt->streams[i]->discard;
        if (scans.count(int(i)) == 0 && fmt->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            fmt->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    AVPacket* packet = av_packet_alloc();
    int rc = AVERROR(ENOMEM);
    *soundReadShort = false;
    while (packet != nullptr && (rc = av_read_frame(fmt, packet)) >= 0) {
        // The data may end inside a packet of the sound (the last one read, flagged damaged).
        *soundReadShort = scans.count(packet->stream_index) == 0 && (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        const auto it = scans.find(packet->stream_index);
        if (it != scans.end() && packet->size > 0 && (packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
            PacketScan& scan = it->second;
            scan.lastCorrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
            const int64_t t = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (packet->pts == AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) ++scan.decodeTimed;
            if (t == AV_NOPTS_VALUE) {
                scan.timed = false;
                ++scan.untimed;
            } else {
                scan.pictures.push_back({t, scan.reorders ? packet->dts : t});
                if ((packet->flags & AV_PKT_FLAG_KEY) != 0) scan.keys.emplace_back(t, packet->pos);
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) fmt->streams[i]->discard = kept[i];
    for (auto& [index, scan] : scans) {
        if (scan.lastCorrupt && !scan.pictures.empty()) {
            // The data ends inside the last picture: it does not decode.
            scan.damaged = true;
            scan.pictures.pop_back();
        }
    }
    return rc;
}

// Lays the scan's times on a line that runs on: where the times restart, repeat, go back or
// leap (a join of two recordings, a restart, a wrap), the pictures after the break continue
// from the one before it at the stream's step. In a file that is no join (`leap` 0), times that
// repeat or go back are the writer's slips, not breaks between recordings, and no picture waits
// longer than the file has it wait: a picture whose time returns to the line before it was one out
// of place; once the times run on again (the next cluster of a file whose blocks all carry the
// cluster's time), the pictures follow them again, no earlier than a step after the one before;
// and a picture whose followers' times run back from its own (blocks written from a cluster's end
// down) starts them at the earliest of their times, where that lies after the picture before.
void ContinueTimes(PacketScan& scan) {
    const std::vector<PacketScan::Picture>& pictures = scan.pictures;
    int64_t shift = 0;                  // added to the times read since the last break
    int64_t lastKey = AV_NOPTS_VALUE;   // the previous picture's time, moved
    double lastExact = 0.0;             // the same, where steps continue it unrounded
    // The previous picture broke the times: the shift and the time before it.
    bool broke = false;
    int64_t shiftBefore = 0;
    int64_t keyBefore = AV_NOPTS_VALUE;
    const auto newShift = [&](int64_t value) {
        shift = value;
        scan.everBroke = true;
        scan.breaks.push_back(scan.ticks.size());
        scan.shifts.push_back(shift);
    };
    scan.ticks.reserve(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        const int64_t key = pictures[i].key;
        if (key != AV_NOPTS_VALUE) {
            if (broke && scan.leap == 0 && key + shiftBefore > keyBefore) {
                shift = shiftBefore;
                scan.breaks.pop_back();
                scan.shifts.pop_back();
            }
            broke = false;
            const int64_t moved = key + shift;
            if (lastKey != AV_NOPTS_VALUE && (moved <= lastKey || (scan.leap > 0 && moved - lastKey > scan.leap))) {
                broke = true;
                shiftBefore = shift;
                keyBefore = lastKey;
                lastExact += scan.exactStep;
                newShift(std::llround(lastExact) - key);
            } else {
                int64_t low = key;
                if (scan.leap == 0) {
                    for (size_t k = i + 1; k < pictures.size() && (pictures[k].key == AV_NOPTS_VALUE || pictures[k].key < key); ++k) {
                        if (pictures[k].key != AV_NOPTS_VALUE) low = std::min(low, pictures[k].key);
                    }
                }
                if (low < key && (lastKey == AV_NOPTS_VALUE || low > lastKey)) {
                    newShift(low - key);
                } else if (scan.leap == 0 && lastKey != AV_NOPTS_VALUE && shift > 0) {
                    // The times run on again: as much of the shift as keeps this picture a step
                    // after the one before is dropped.
                    const int64_t back = std::max<int64_t>(0, lastKey + scan.step - key);
                    if (back < shift) newShift(back);
                }
                lastExact = double(key + shift);
            }
            lastKey = key + shift;
        }
        scan.ticks.push_back(pictures[i].time + shift);
    }
}

// The scan's times in presentation order, strictly increasing: each run between breaks in
// the order its times give (the decoder's order of a reordering codec), and a time at or before
// its predecessor's moved to one step after it. True when any time is not the container's own.
bool OrderFrameTimes(PacketScan& scan) {
    std::vector<int64_t>& ticks = scan.ticks;
    size_t from = 0;
    for (size_t b = 0; b <= scan.breaks.size(); ++b) {
        const size_t to = b < scan.breaks.size() ? scan.breaks[b] : ticks.size();
        if (scan.reorders || scan.breaks.empty()) std::sort(ticks.begin() + long(from), ticks.begin() + long(to));
        from = to;
    }
    bool moved = scan.everBroke;
    for (size_t i = 1; i < ticks.size(); ++i) {
        if (ticks[i] <= ticks[i - 1]) {
            ticks[i] = ticks[i - 1] + scan.step;
            moved = true;
        }
    }
    return moved;
}

// Whether frame n of the table starts at n / rate to within a tick of the stream's clock.
bool OnRateGrid(const std::vector<int64_t>& ticks, AVRational timeBase, double rate) {
    if (!(rate > 0) || timeBase.num <= 0 || timeBase.den <= 0) return false;
    // Within a tick of the clock, and well within a frame where the clock ticks once a frame (AVI).
    const double tick = av_q2d(timeBase);
    const double slack = std::min(tick * 1.0001, 0.25 / rate) + 1e-9;
    for (size_t n = 0; n < ticks.size(); ++n) {
        if (std::fabs(double(ticks[n]) * tick - double(n) / rate) > slack) return false;
    }
    return true;
}

// Leaves out the table's frames from the first one that does not decode on (a file cut inside
// its last frames); true when any was left out. The track then ends where the last whole frame
// before it ends. Frames after the last picture that the decoder takes without damage and
// without a picture ("not coded": the previous picture again) are no cut and stay.
bool DropUndecodableTail(AVFormatContext* fmt, AVStream* st, AssetTrack& track, const std::vector<std::pair<int64_t, int64_t>>& keys) {
    std::vector<int64_t>& table = track.frameTicks;
    if (table.empty()) return false;
    const size_t back = std::min<size_t>(table.size() - 1, 4);
    const int64_t from = track.firstTimestamp + table[table.size() - 1 - back];
    const double frameTicks = std::max(1.0, double(table.back() - table[table.size() - 1 - back]) / double(std::max<size_t>(back, 1)));
    int64_t keyPos = -1;
    for (const auto& [time, pos] : keys) {
        if (time <= from && pos >= 0) keyPos = pos;
    }
    const DecodedTail tail = DecodeTail(fmt, st, from, frameTicks, keyPos);
    if (!tail.toEnd || tail.keyPts == AV_NOPTS_VALUE || tail.damagedFrom == AV_NOPTS_VALUE) return false;
    const int64_t damaged = tail.damagedFrom - track.firstTimestamp;
    if (damaged > table.back()) return false;
    table.erase(std::lower_bound(table.begin(), table.end(), damaged), table.end());
    if (table.empty()) return true;
    if (tail.wholeEnd != AV_NOPTS_VALUE) {
        const MediaTime end = TicksToTime(tail.wholeEnd - track.firstTimestamp, st->time_base.num, st->time_base.den);
        if (end.isNumeric()) track.timeRange.duration = end.convertScale(track.timeRange.duration.timescale);
    }
    return true;
}

// Whether the video's stated length (the stream's duration or its DURATION tag; the movie's
// when it has no sound, or an FLV file's) runs a whole frame or more past the table's last frame, or an AVI's header
// counts more chunks of the stream than its data reaches (a chunk's time is its number, empty ones
// counted; the length the demuxer states for an AVI without its index is an estimate from the bytes
// there are).
bool MissesStatedFrames(AVFormatContext* fmt, AVStream* st, const AssetTrack& track, double rate) {
    if (fmt->iformat != nullptr && std::strcmp(fmt->iformat->name, "avi") == 0 && st->nb_frames > 0 && !track.frameTicks.empty() &&
        track.firstTimestamp + track.frameTicks.back() + 1 < st->nb_frames) {
        return true;
    }
    const double tick = av_q2d(st->time_base);
    double stated = 0;
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        // Most containers state a stream's length from its own start, some from the movie's (ASF
        // states the file's play length for every stream): the shorter reading counts.
        const double offset = st->start_time != AV_NOPTS_VALUE ? double(st->start_time - track.firstTimestamp) * tick : 0;
        stated = double(st->duration) * tick + std::min(offset, 0.0);
    } else if (const AVDictionaryEntry* tag = av_dict_get(st->metadata, "DURATION", nullptr, 0); tag != nullptr) {
        int h = 0, m = 0;
        double sec = 0;
        if (std::sscanf(tag->value, "%d:%d:%lf", &h, &m, &sec) == 3) stated = h * 3600.0 + m * 60.0 + sec;
    } else {
        bool sound = false;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) sound = sound || fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        // An FLV file states the movie's length in its header (its metadata), sound or not.
        const bool flv = fmt->iformat != nullptr && std::strcmp(fmt->iformat->name, "flv") == 0;
        if ((!sound || flv) && fmt->duration > 0) stated = double(fmt->duration) / AV_TIME_BASE;
    }
    if (!(stated > 0) || track.frameTicks.empty()) return false;
    const double step = 1.0 / rate;
    // A stated length may be an end time on the container's clock (Matroska's duration of a
    // copy cut from a longer recording) or a span from the first frame: frames are missing
    // only when it runs past the last frame's end counted either way.
    const double end = std::max(double(track.frameTicks.back()), double(track.firstTimestamp + track.frameTicks.back())) * tick + step;
    return stated - end >= 0.99 * step;
}

// A transport stream is a row of packets of one size (188 bytes, 192 with a time stamp before
// each, 204 with check bytes): one that ends inside a packet was cut, and the demuxer drops that
// packet without a word, ending the picture or sound it carried where it stands.
// A program stream written in packs or packets of one size (2048 bytes: a DVD's sectors, and
// FFmpeg's own), each starting with a start code, is cut when it ends inside one.
bool TransportPacketCut(AVFormatContext* fmt) {
    if (fmt->iformat == nullptr || fmt->url == nullptr) return false;
    const bool program = std::strcmp(fmt->iformat->name, "mpeg") == 0;
    if (!program && std::strcmp(fmt->iformat->name, "mpegts") != 0) return false;
    std::ifstream file(fmt->url, std::ios::binary);
    if (!file) return false;
    if (program) {
        constexpr int64_t kPack = 2048;
        const auto packAt = [&](int64_t at) {
            unsigned char start[4] = {1, 1, 1, 1};
            file.clear();
            file.seekg(at);
            file.read(reinterpret_cast<char*>(start), 4);
            return file.gcount() == 4 && start[0] == 0 && start[1] == 0 && start[2] == 1 && start[3] >= 0xB9;
        };
        if (!packAt(0) || !packAt(kPack) || !packAt(2 * kPack)) return false;
        file.clear();
        file.seekg(0, std::ios::end);
        return int64_t(file.tellg()) % kPack != 0;
    }
    std::vector<unsigned char> head(1024);
    file.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    head.resize(size_t(file.gcount()));
    file.clear();
    file.seekg(0, std::ios::end);
    const int64_t size = int64_t(file.tellg());
    for (const size_t packet : {size_t(188), size_t(192), size_t(204)}) {
        for (size_t at = 0; at < packet && at + 2 * packet < head.size(); ++at) {
            if (head[at] != 0x47 || head[at + packet] != 0x47 || head[at + 2 * packet] != 0x47) continue;
            const int64_t start = int64_t(at) - (packet == 192 ? 4 : 0);
            return start >= 0 && (size - start) % int64_t(packet) != 0;
        }
    }
    return false;
}

// Whether a stream whose pictures the decoder reorders, its table at one step throughout, lacks a
// picture among its last ones (within its reordering delay of the end): a picture decoded after
// the last ones is gone, the data cut after them. The table then ends before the first one lost.
bool LostBeforeTheEnd(AssetTrack& track, double step, int delay) {
    std::vector<int64_t>& table = track.frameTicks;
    const size_t tail = size_t(std::max(1, delay) + 2);
    if (!(step >= 1.0) || table.size() < tail + 8) return false;
    const auto steps = [&](size_t i) { return double(table[i] - table[i - 1]) / step; };
    for (size_t i = 1; i < table.size() - tail; ++i) {
        if (std::fabs(steps(i) - 1.0) > 0.1) return false;  // not one step throughout
    }
    for (size_t i = table.size() - tail; i < table.size(); ++i) {
        const double k = steps(i);
        if (k > 1.5 && std::fabs(k - std::round(k)) < 0.1) {
            table.resize(i);
            return true;
        }
    }
    return false;
}

// Builds each video track's frame table with one packet scan of the movie.
void BuildFrameTables(AVFormatContext* fmt, bool quickTime, const std::vector<std::shared_ptr<AssetTrack>>& videoTracks) {
    if (videoTracks.empty()) return;
    std::map<int, PacketScan> scans;
    // A stream without an index may hold joined recordings: a leap of more than this is a break.
    const bool joinable = fmt->iformat != nullptr && (fmt->iformat->flags & AVFMT_TS_DISCONT) != 0;
    for (const auto& track : videoTracks) {
        AVStream* st = fmt->streams[track->streamIndex];
        PacketScan& scan = scans[track->streamIndex];
        scan.reorders = st->codecpar->video_delay > 0;
        const AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0 && st->time_base.num > 0 && st->time_base.den > 0) {
            scan.step = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), st->time_base));
            scan.exactStep = std::max(1.0, av_q2d(av_inv_q(rate)) / av_q2d(st->time_base));
        }
        // A sample table lists every picture: its own step, not the average rate.
        if (quickTime) {
            if (const int64_t step = CommonSampleStep(st); step > 0) scan.step = step, scan.exactStep = double(step);
        }
        if (joinable && st->time_base.num > 0) scan.leap = int64_t(kJoinLeapSeconds * st->time_base.den / st->time_base.num);
    }
    bool soundReadShort = false;
    const int ended = ScanPictures(fmt, scans, &soundReadShort);
    // A transport stream cut inside a packet: a stream's last packet ends where the next packet of
    // its own would have begun, and the cut took that end (a picture the decoder shows damaged
    // without saying so): it holds no picture.
    const bool transportCut = TransportPacketCut(fmt);
    for (auto& [index, scan] : scans) {
        if (transportCut && !scan.damaged && !scan.pictures.empty()) {
            scan.damaged = true;
            scan.pictures.pop_back();
        }
    }
    for (auto& [index, scan] : scans) ContinueTimes(scan);
    for (const auto& track : videoTracks) {
        AVStream* st = fmt->streams[track->streamIndex];
        const AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate : st->r_frame_rate;
        const bool rated = rate.num > 0 && rate.den > 0;
        PacketScan& scan = scans[track->streamIndex];
        // A stream whose pictures have no time at all (a raw or transport stream without them)
        // plays at its rate: the n-th picture delivered at n steps.
        // (A base rate that is the clock's own tick is the demuxer's guess, no rate of the stream.)
        const bool rateStated = (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) ||
                                (rated && av_cmp_q(rate, av_inv_q(st->time_base)) != 0);
        const bool byRate = scan.ticks.empty() && scan.untimed > 0 && rateStated;
        track->untimed = scan.ticks.empty() && scan.untimed > 0 && !rateStated;
        if (byRate) {
            for (int64_t n = 0; n < scan.untimed; ++n) scan.ticks.push_back(n * scan.step);
            scan.timed = true;
        }
        if (!scan.timed || scan.ticks.empty()) {
            // No times to build a table from: the end rests on the stated duration and the tail.
            if (!quickTime && rated) EndAtLastDecodableFrame(fmt, st, *track, rate);
            continue;
        }
        // A container that gives its pictures no presentation times (only the order in which
        // they are decoded) where the decoder reorders them: the k-th picture the decoder delivers
        // (in display order) is frame k, its time the table's k-th.
        const bool byOrder = scan.reorders && scan.decodeTimed > 0;
        track->continuedTimes = OrderFrameTimes(scan) || byRate || byOrder;
        for (const int64_t shift : scan.shifts) track->breakShifts.push_back(double(shift) * av_q2d(st->time_base));
        // Continued times start where the first picture does (a recording joined after a later
        // one restarts below it); a track that starts after the movie keeps its offset.
        if (track->continuedTimes) track->firstTimestamp = std::min(track->firstTimestamp, scan.ticks.front());
        track->frameTicks.reserve(scan.ticks.size());
        for (const int64_t t : scan.ticks) track->frameTicks.push_back(t - track->firstTimestamp);
        // The data ends early: a packet read short, a read that failed, or a sample table that
        // lists data beyond the file's end. The frames that do not decode are left out.
        const bool readShort = scan.damaged || (ended < 0 && ended != AVERROR_EOF) || track->dataCut || soundReadShort;
        // (The tail's decoding and the stated lengths go by the container's times, which a
        // table of continued times does not follow.)
        if (!track->continuedTimes && (!quickTime || readShort) && DropUndecodableTail(fmt, st, *track, scan.keys)) track->dataCut = true;
        if (readShort) track->dataCut = true;
        // A container without a sample table that states its video's length: frames it states
        // that are not there (a copy cut inside its last frames, whose demuxer drops the part).
        if (!quickTime && rated && !track->dataCut && (!track->continuedTimes || (byOrder && !scan.everBroke)) &&
            MissesStatedFrames(fmt, st, *track, av_q2d(rate))) {
            track->dataCut = true;
            // The track ends where its last frame does, not at the length stated for the frames lost.
            const MediaTime last = track->frameTime(int64_t(track->frameTicks.size()) - 1);
            const MediaTime end = last + MediaTime::make(rate.den, rate.num);
            if (end.isNumeric()) track->timeRange.duration = end.convertScale(track->timeRange.duration.timescale);
        }
        if (!quickTime && !track->continuedTimes && scan.reorders && LostBeforeTheEnd(*track, scan.exactStep, st->codecpar->video_delay)) {
            // Pictures the decoder would have shown before the last ones were lost with the data
            // after them: the data ends early, and the clip ends before the first one lost.
            track->dataCut = true;
        }
        if (byOrder && track->dataCut && !scan.everBroke) {
            // The data ends early: pictures after the cut are lost, and the decoder hands out the
            // ones it still holds (up to its reordering delay) at the end, after the lost ones in
            // display order: in order they would take the lost pictures' places. The clip ends
            // before them.
            const size_t held = size_t(std::max(0, st->codecpar->video_delay));
            const size_t keep = track->frameTicks.size() > held ? track->frameTicks.size() - held : 1;
            track->frameTicks.resize(keep);
        }
        if (track->continuedTimes) {
            // The container's length spans its breaks (a leap of hours between two recordings):
            // the track ends one step after its last frame.
            const MediaTime end = track->frameTime(int64_t(track->frameTicks.size()) - 1) + TicksToTime(scan.step, st->time_base.num, st->time_base.den);
            if (end.isNumeric()) track->timeRange = {MediaTime::make(0, end.timescale), end};
        } else if (track->dataCut && rated) {
            // A clip whose data ends early ends with its last whole frame.
            const MediaTime end = track->frameTime(int64_t(track->frameTicks.size()) - 1) + MediaTime::make(rate.den, rate.num);
            if (end.isNumeric() && (!track->timeRange.duration.isNumeric() || end < track->timeRange.duration)) {
                track->timeRange.duration = end.convertScale(track->timeRange.duration.isValid() ? track->timeRange.duration.timescale : st->time_base.den);
            }
        }
        if (!track->continuedTimes && !track->dataCut && track->timeRange.duration.isNumeric() && track->timeRange.duration.value <= 0) {
            // No length stated (a raw stream): the track ends one step after its last frame.
            const MediaTime end = track->frameTime(int64_t(track->frameTicks.size()) - 1) + TicksToTime(scan.step, st->time_base.num, st->time_base.den);
            if (end.isNumeric()) track->timeRange = {MediaTime::make(0, end.timescale), end};
        } else if (!track->continuedTimes) {
            // The track holds every frame of its table. A stated length may end before the last
            // picture: a QuickTime track's is its media's, while its edit list may present pictures
            // after it (an empty edit in the middle moves the rest on), and an AVI cut short states
            // the length of the chunks it indexed. A table whose last picture starts at or after
            // that length ends one step after it.
            const MediaTime stated = track->timeRange.duration;
            const MediaTime last = track->frameTime(int64_t(track->frameTicks.size()) - 1);
            const MediaTime end = last + TicksToTime(scan.step, st->time_base.num, st->time_base.den);
            if (stated.isNumeric() && last.isNumeric() && end.isNumeric() && last >= stated) {
                track->timeRange.duration = end.convertScale(stated.timescale);
            }
        }
        double average = rated ? av_q2d(rate) : 0.0;
        if (track->continuedTimes && track->timeRange.duration.isNumeric() && track->timeRange.duration.seconds() > 0) {
            // The average rate is the table's, over the continued timeline: the container's counts
            // the steps the times broke with (a zero step, a leap between recordings).
            average = double(track->frameTicks.size()) / (track->timeRange.duration.seconds() - track->frameTime(0).seconds());
            track->nominalFrameRate = float(average);
        }
        track->regularFrameTimes = (rated || track->continuedTimes) && OnRateGrid(track->frameTicks, st->time_base, average);
    }
}

}  // namespace

MediaTime AssetTrack::frameTime(int64_t n) const {
    if (n < 0 || n >= int64_t(frameTicks.size())) return MediaTime::invalid();
    return TicksToTime(frameTicks[size_t(n)], timeBaseNum, timeBaseDen);
}

int64_t AssetTrack::framesBefore(const MediaTime& t) const {
    if (!t.isNumeric() || timeBaseNum <= 0 || timeBaseDen <= 0) return 0;
    const double ticks = t.seconds() * timeBaseDen / timeBaseNum;
    const auto it = std::lower_bound(frameTicks.begin(), frameTicks.end(), ticks - 1e-6 * timeBaseDen / timeBaseNum,
                                     [](int64_t a, double b) { return double(a) < b; });
    return int64_t(it - frameTicks.begin());
}

int64_t AssetTrack::frameAtTime(const MediaTime& t) const {
    if (frameTicks.empty() || !t.isNumeric()) return 0;
    const MediaTime end = timeRange.start + timeRange.duration;
    if (end.isNumeric() && t.seconds() >= end.seconds() - 1e-6) return int64_t(frameTicks.size());
    const double ticks = t.seconds() * timeBaseDen / timeBaseNum + 1e-6 * timeBaseDen / timeBaseNum;
    const auto it = std::upper_bound(frameTicks.begin(), frameTicks.end(), ticks, [](double a, int64_t b) { return a < double(b); });
    return std::max<int64_t>(0, int64_t(it - frameTicks.begin()) - 1);
}

std::shared_ptr<MediaAsset> MediaAsset::createWithPath(std::string path) {
    return std::shared_ptr<MediaAsset>(new MediaAsset(std::move(path)));
}

bool MediaAsset::load() const {
    std::call_once(once_, [this] {
        AVFormatContext* fmt = nullptr;
        const MovieInputResult opened = OpenMovieInput(path_, &fmt);
        if (!opened.opened) {
            error_ = MovieIndexMissing(path_) ? path_ + ": " + kMovieIndexMissing : "cannot open " + path_ + ": " + AvErrorText(opened.code);
            return;
        }
        if (fmt == nullptr) {
            error_ = "cannot read the streams of " + path_ + ": " + AvErrorText(opened.code);
            return;
        }
        quickTime_ = fmt->iformat != nullptr && std::strstr(fmt->iformat->name, "mov") != nullptr;
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = av_dict_get(fmt->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            if (!IsBrandKey(tag->key)) metadata_.push_back({tag->key, tag->value});
        }

        const int64_t fileSize = fmt->pb != nullptr ? avio_size(fmt->pb) : -1;
        // The movie's start: the earliest first presentation time of its pictures and sound.
        const auto isKept = [](const AVStream* st) {
            const AVMediaType type = st->codecpar->codec_type;
            return (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) || type == AVMEDIA_TYPE_AUDIO;
        };
        const auto startMicros = [](const AVStream* st) { return av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q); };
        int64_t origin = AV_NOPTS_VALUE;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream* st = fmt->streams[i];
            if (!isKept(st) || st->start_time == AV_NOPTS_VALUE) continue;
            if (origin == AV_NOPTS_VALUE || startMicros(st) < origin) origin = startMicros(st);
        }
        const bool endTimeStated = fmt->iformat != nullptr && std::strstr(fmt->iformat->name, "matroska") != nullptr;
        std::vector<std::shared_ptr<AssetTrack>> videoTracks;
        std::vector<std::shared_ptr<AssetTrack>> made;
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
            // A track that starts after the movie keeps its offset from the movie's start.
            int64_t lead = 0;
            if (isKept(st) && st->start_time != AV_NOPTS_VALUE && origin != AV_NOPTS_VALUE && startMicros(st) > origin) {
                const int64_t first = av_rescale_q_rnd(origin, AV_TIME_BASE_Q, st->time_base, AVRounding(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
                track->firstTimestamp = std::min(first, st->start_time);
                lead = st->start_time - track->firstTimestamp;
            }
            MediaTime duration;
            if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
                duration = TicksToTime(st->duration + lead, st->time_base.num, st->time_base.den);
            } else if (fmt->duration > 0) {
                // Matroska states the time its segment ends, on a clock that starts at 0 where
                // the movie need not (a copy cut from a longer recording).
                const int64_t length = endTimeStated && origin > 0 && origin < fmt->duration ? fmt->duration - origin : fmt->duration;
                duration = MediaTime::make(length, AV_TIME_BASE).convertScale(st->time_base.den > 0 ? st->time_base.den : AV_TIME_BASE);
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
                // An index of key frames only (Matroska's cues) says nothing of the step between frames.
                const int64_t step = SmallestSampleStep(st);
                const double framesStated = rated && duration.isNumeric() ? duration.seconds() * av_q2d(rate) : 0.0;
                const bool keyFramesOnly = !quickTime_ && double(avformat_index_get_entries_count(st)) < 0.9 * framesStated;
                if (step > 0 && !keyFramesOnly) {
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
                videoTracks.push_back(track);
            } else if (track->mediaType == MediaType::TimeCode) {
                auto fd = TimeCodeDescription(st);
                track->formatDescriptions.push_back(fd);
            }
            made.push_back(track);
            tracks_.push_back(track);
        }
        if (fmt->duration > 0) {
            duration_ = MediaTime::make(endTimeStated && origin > 0 && origin < fmt->duration ? fmt->duration - origin : fmt->duration, AV_TIME_BASE);
        }
        BuildFrameTables(fmt, quickTime_, videoTracks);
        // Across breaks the sound runs on with the pictures and ends with them.
        if (!videoTracks.empty() && videoTracks.front()->continuedTimes) {
            const MediaTime end = videoTracks.front()->timeRange.duration;
            for (const auto& t : made) {
                t->continuedTimes = true;
                t->breakShifts = videoTracks.front()->breakShifts;
                // The container's length of a track whose times break says nothing of it.
                if (t->mediaType != MediaType::Video && end.isNumeric()) {
                    t->timeRange = {MediaTime::make(0, end.timescale), end};
                }
            }
            if (end.isNumeric()) duration_ = end;
        } else if (duration_.isNumeric()) {
            // The movie lasts as long as its pictures as read: a container that states less (a
            // QuickTime movie whose edit list presents more than its header says) does not cut
            // the clip's range short of the frames it counts.
            for (const auto& track : videoTracks) {
                const MediaTime end = track->timeRange.start + track->timeRange.duration;
                if (track->hasFrameTable() && end.isNumeric() && end > duration_) duration_ = end;
            }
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
