/*
 * Judges whether a path can be imported as a movie, from the kind of its directory entry, its
 * first bytes, its top-level boxes, or a full probe that ends in decoding one frame. The full
 * probe loads the asset, looks for encryption marks through a demuxer context of its own, then
 * puts the first video track through a chain of refusals before a reader is created. A refusal
 * fills the error and returns at once, so fields set further down keep their defaults. Within the
 * probe, the box walk runs only after a failed load, to tell a recording without its index from
 * other unreadable files.
 */
#include "MediaProbe.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "AssetReader.h"
#include "MovieInput.h"
#include "PixelFormat.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/encryption_info.h>
}

namespace QuilPlatform {

namespace {

// Packs the first character into the lowest byte, the order in which FFmpeg stores codec tags:
// 'e','n','c','v' gives 0x76636E65. The uint8_t casts keep a negative char from spreading its sign
// into the higher bytes.
constexpr uint32_t Tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) | (uint32_t(uint8_t(d)) << 24);
}

// Encryption information on a stream, or on the first packets of the file.
bool CarriesEncryption(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (!OpenMovieInput(path, &fmt, true).opened) return false;
    bool found = false;
    if (fmt->nb_streams > 0) {
        for (unsigned i = 0; i < fmt->nb_streams && !found; ++i) {
            const AVStream* st = fmt->streams[i];
            const uint32_t tag = st->codecpar->codec_tag;
            found = av_stream_get_side_data(st, AV_PKT_DATA_ENCRYPTION_INIT_INFO, nullptr) != nullptr ||
                    tag == Tag('e', 'n', 'c', 'v') || tag == Tag('e', 'n', 'c', 'a') || tag == Tag('d', 'r', 'm', 's') ||
                    tag == Tag('d', 'r', 'm', 'i');
        }
        AVPacket* packet = av_packet_alloc();
        // Reached with nothing found only when no stream bore a mark. At most eight packets are
        // read, whichever streams they belong to, and a read error or the end of the file counts
        // as no mark. The packet is reused, so its data is released on each turn.
        for (int n = 0; n < 8 && !found && packet && av_read_frame(fmt, packet) >= 0; ++n) {
            found = av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, nullptr) != nullptr;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&fmt);
    return found;
}

}  // namespace

MovieProbe ProbeMovie(const MediaAssetRef& asset) {
    MovieProbe probe;
    if (!asset || !asset->load()) {
        probe.error = asset ? asset->error() : "no movie";
        probe.indexMissing = asset && MovieIndexMissing(asset->path());
        return probe;
    }
    probe.readable = true;
    // Recorded before the refusals below, so that a protected movie without video or with
    // oversized frames still reports its protection. The refusal for protection comes later, hence
    // the error of such a movie names the earlier cause.
    probe.isProtected = CarriesEncryption(asset->path());
    const auto videos = asset->tracksWithMediaType(MediaType::Video);
    probe.hasVideo = !videos.empty();
    if (!probe.hasVideo) {
        probe.error = asset->path() + ": no video track";
        return probe;
    }
    probe.width = int(videos.front()->naturalSize.width);
    probe.height = int(videos.front()->naturalSize.height);
    // The limit itself passes: 8192x8192 goes on, 8193x100 is refused.
    if (probe.width > kLargestFrameSide || probe.height > kLargestFrameSide) {
        // Refused before a frame is decoded: one such frame can take gigabytes.
        probe.tooLarge = true;
        probe.error = asset->path() + ": frames of " + std::to_string(probe.width) + "x" + std::to_string(probe.height) +
                      " pixels are larger than the largest taken";
        return probe;
    }
    if (videos.front()->untimed) {
        probe.untimed = true;
        probe.error = asset->path() + ": no picture has a time and no frame rate is stated";
        return probe;
    }
    if (probe.isProtected) {
        // Encrypted samples are never decoded: whether the decoder takes one for a frame
        // would depend on the bytes (and on its threads).
        probe.error = asset->path() + ": protected content";
        return probe;
    }
    std::string error;
    auto reader = AssetReader::create(asset, &error);
    if (!reader) {
        probe.error = error;
        return probe;
    }
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::BGRA32;
    auto output = AssetReaderTrackOutput::create(videos.front(), settings);
    if (reader->addOutput(output) && reader->startReading()) {
        // One sample is enough, but it must hold an image buffer: a null sample or one without a
        // picture leaves the movie unplayable.
        SampleBufferRef sample = output->copyNextSampleBuffer();
        probe.playable = sample && sample->imageBuffer;
    }
    // The reader's own cause is preferred; the general wording covers a reader that ended without
    // reporting one.
    if (!probe.playable) probe.error = reader->error().empty() ? asset->path() + ": no frame decodes" : reader->error();
    reader->cancelReading();
    return probe;
}

// stat follows links, so the kind tested is the target's. A link to a regular file therefore gives
// an empty result, and so does a dangling link, because stat fails on it.
std::string NotRegularFileCause(const std::string& path) {
    struct stat target {};
    if (path.empty() || ::stat(path.c_str(), &target) != 0 || S_ISREG(target.st_mode)) return {};
    struct stat entry {};
    // lstat describes the entry itself and serves only the wording, as in "not a regular file but
    // a link to a folder".
    const bool link = ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
    std::string kind;
    if (S_ISFIFO(target.st_mode)) {
        kind = "a named pipe (FIFO): reading it could wait forever";
    } else if (S_ISCHR(target.st_mode)) {
        kind = "a character device";
    } else if (S_ISBLK(target.st_mode)) {
        kind = "a block device";
    } else if (S_ISSOCK(target.st_mode)) {
        kind = "a socket";
    } else if (S_ISDIR(target.st_mode)) {
        kind = "a folder";
    } else {
        return "not a regular file";
    }
    return std::string("not a regular file but ") + (link ? "a link to " : "") + kind;
}

bool MovieIndexMissing(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const int64_t size = int64_t(in.tellg());
    static const char* const kTopLevel[] = {"ftyp", "wide", "free", "skip", "mdat", "pnot", "uuid", "junk", "PICT", "moof", "mfra", "meta"};
    const auto known = [](const char* type) {
        for (const char* k : kTopLevel) {
            if (std::memcmp(type, k, 4) == 0) return true;
        }
        return false;
    };
    bool data = false;
    // Visits top-level boxes by their headers alone, skipping the contents. Each accepted length
    // is at least 8, so the position moves forward on every turn; fewer than 8 bytes left at the
    // end are ignored.
    for (int64_t at = 0; at + 8 <= size;) {
        unsigned char head[16] = {};
        in.seekg(at);
        if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
        const char* type = reinterpret_cast<const char*>(head + 4);
        if (std::memcmp(type, "moov", 4) == 0) return false;
        if (!known(type)) return false;  // not a QuickTime box: no such movie, or damaged elsewhere
        data = data || std::memcmp(type, "mdat", 4) == 0;
        // The length is big-endian and includes the header: bytes 00 00 00 18 mean 24, so a first
        // box of that length puts the next header at offset 24.
        uint64_t length = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
        // A length of 1 says that the real one follows the type as 64 bits. The header then takes
        // 16 bytes, so a smaller value cannot be valid.
        if (length == 1) {
            if (!in.read(reinterpret_cast<char*>(head + 8), 8)) return false;
            length = 0;
            for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
            if (length < 16) return false;
        } else if (length == 0) {
            length = uint64_t(size - at);  // to the end of the file
        } else if (length < 8) {
            return false;
        }
        // Stopping here also keeps the addition below within the file's size, however large a
        // 64-bit length was read.
        if (length >= uint64_t(size - at)) break;  // the last box (it may run past the end: cut)
        at += int64_t(length);
    }
    // True only if media data was passed: a file holding nothing but "ftyp" is not reported as
    // lacking its index.
    return data;
}

bool LooksLikeMovieFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // FFmpeg's probing may read past the given size, so the buffer ends in AVPROBE_PADDING_SIZE
    // zero bytes that buf_size leaves out.
    std::vector<unsigned char> head(4096 + AVPROBE_PADDING_SIZE, 0);
    // A file shorter than 4096 bytes fails the read yet is still probed with what arrived; only an
    // empty or unreadable one is turned away.
    if (!in.read(reinterpret_cast<char*>(head.data()), 4096) && in.gcount() <= 0) return false;
    AVProbeData probe{};
    probe.filename = "";  // by content only
    probe.buf = head.data();
    probe.buf_size = int(in.gcount());
    int score = 0;
    // A format match alone is not enough: its score must exceed the level at which FFmpeg advises
    // probing again with more data.
    return av_probe_input_format3(&probe, 1, &score) != nullptr && score > AVPROBE_SCORE_RETRY;
}

}  // namespace QuilPlatform
