#pragma once
// Movies as cameras and capture programs leave them, made by shell commands (ffmpeg, head, and
// Python scripts that patch the bytes): AVIs cut short with `head -c`, MPEG-4 part 2 AVIs holding
// "not coded" frames, Matroska files whose block times repeat or run backwards inside each
// cluster, and an MP4 whose index (written after its data) was cut off. Each recipe is a list of
// shell commands in which {out} stands for the movie's path and {dir} for a folder for its parts.
//
// Every picture's brightness tells its number modulo 7 (30 levels apart), whatever an encoder or a
// stabilisation makes of the rest.

#include <string>
#include <vector>

namespace ReadingRuleMovies {

inline const std::string kFfmpeg = "ffmpeg -nostdin -loglevel error -y ";

// The picture at `size`, 30 frames per second, its brightness coded by its number.
inline std::string Pictures(const std::string& size) {
    return "-f lavfi -i testsrc2=size=" + size + ":rate=30 ";
}
inline const std::string kNumbered = "format=yuv420p,geq=lum='lum(X,Y)/4+30*mod(N,7)':cb='cb(X,Y)':cr='cr(X,Y)'";

// Marks the pictures argv[3] (comma-separated numbers) of an MPEG-4 part 2 AVI (argv[1]) "not
// coded" into argv[2]: the picture's header is kept up to its coded flag, which becomes 0, and the
// rest of its chunk is stuffing. (The header: start code, type (2 bits), the time base's seconds
// (ones and a zero), a marker, the time increment (5 bits at 30 frames per second), a marker.)
inline const char* const kNotCodedScript = R"(import subprocess, sys
src, dst, marks = sys.argv[1], sys.argv[2], sorted(int(v) for v in sys.argv[3].split(','))
d = bytearray(open(src, 'rb').read())
rows = subprocess.check_output(['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=size,pos',
                                '-of', 'csv=p=0', src]).split()
for n in reversed(marks):
    size, pos = map(int, rows[n].split(b','))
    at = d.find(b'\x00\x00\x01\xb6', pos) + 4
    assert pos <= at - 4 < pos + size, 'no picture header in the chunk of picture %d' % n
    bits = ''.join(f'{b:08b}' for b in d[at:at + 8])
    k = 2
    while bits[k] == '1': k += 1
    k += 1 + 1 + 5 + 1
    header = bits[:k] + '0' + '0'
    header += '1' * (-len(header) % 8)
    d[at:pos + size] = bytes(int(header[i:i + 8], 2) for i in range(0, len(header), 8)).ljust(pos + size - at, b'\0')
open(dst, 'wb').write(d)
)";

// Rewrites the video blocks' times inside each cluster of a Matroska file (argv[2] into argv[3]):
// "zero" gives every block the cluster's own time, "backward" runs them from the cluster's latest
// time down to its earliest.
inline const char* const kClusterTimesScript = R"(import sys
mode, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
d = bytearray(open(src, 'rb').read())
def vint(at):
    n = 1
    while n < 8 and not d[at] & (0x80 >> (n - 1)): n += 1
    value = d[at] & ((0x80 >> (n - 1)) - 1)
    for b in d[at + 1:at + n]: value = value << 8 | b
    return value, n
def element(at):
    _, n = vint(at)
    size, m = vint(at + n)
    return int.from_bytes(d[at:at + n], 'big'), at + n + m, size
def children(start, end):
    while start < end:
        eid, body, size = element(start)
        yield eid, body, size
        start = body + size
_, body, size = element(0)
segment, body, size = element(body + size)
assert segment == 0x18538067
video = None
changed = 0
for eid, b, s in children(body, min(len(d), body + size)):
    if eid == 0x1654AE6B:
        for tid, tb, ts in children(b, b + s):
            if tid != 0xAE: continue  # a track entry (not a CRC-32 or a void)
            fields = {cid: d[cb:cb + cs] for cid, cb, cs in children(tb, tb + ts)}
            if fields.get(0x83) == b'\x01' and video is None: video = int.from_bytes(fields[0xD7], 'big')
    if eid == 0x1F43B675:
        blocks = []
        for cid, cb, cs in children(b, b + s):
            if cid == 0xA3 and vint(cb)[0] == video: blocks.append(cb + vint(cb)[1])
        times = [int.from_bytes(d[p:p + 2], 'big', signed=True) for p in blocks]
        new = [0] * len(times) if mode == 'zero' else sorted(times, reverse=True)
        changed += sum(a != b for a, b in zip(times, new))
        for p, t in zip(blocks, new): d[p:p + 2] = t.to_bytes(2, 'big', signed=True)
assert changed > 0, 'no block time changed'
open(dst, 'wb').write(d)
)";

// A camera's AVI of `codec` (msmpeg4v2 or mpeg4) with PCM sound, a key frame every `gop` pictures,
// cut with `head -c` to `percent` % of its bytes. Its pictures are large against the file's own
// chunks (the quality high), so the length the demuxer estimates for the cut file from its bytes
// may end before its last whole picture; the cut may fall inside a picture or inside the sound.
inline std::vector<std::string> CutAvi(const std::string& codec, int gop, int percent) {
    return {kFfmpeg + Pictures("320x180") + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -vf \"" + kNumbered +
                "\" -c:v " + codec + " -g " + std::to_string(gop) + " -q:v 2 -c:a pcm_s16le {dir}/whole_" + codec +
                std::to_string(gop) + ".avi",
            "head -c $(( $(stat -c %s {dir}/whole_" + codec + std::to_string(gop) + ".avi) * " + std::to_string(percent) +
                " / 100 )) {dir}/whole_" + codec + std::to_string(gop) + ".avi > {out}"};
}

// A 3-s MPEG-4 part 2 AVI of 90 pictures whose pictures `marks` (e.g. "20,21,22") are not coded,
// all key frames (gop 1) or a key frame every `gop`. Where pictures are predicted from others, the
// capture's source repeats the picture before each mark (what it would have shown), so that the
// pictures after it decode as they were made.
inline std::vector<std::string> NotCodedAvi(const std::string& marks, int gop, const std::string& tag) {
    std::string filter = kNumbered;
    if (gop > 1) {
        std::string freezes;
        size_t from = 0;
        while (from <= marks.size()) {
            const size_t comma = std::min(marks.find(',', from), marks.size());
            const int n = std::stoi(marks.substr(from, comma - from));
            freezes += ",split[a" + std::to_string(n) + "][b" + std::to_string(n) + "];[a" + std::to_string(n) + "][b" +
                       std::to_string(n) + "]freezeframes=first=" + std::to_string(n) + ":last=" + std::to_string(n) +
                       ":replace=" + std::to_string(n - 1);
            from = comma + 1;
        }
        filter += freezes;
    }
    const std::string coded = "{dir}/coded_" + tag + ".avi";
    return {kFfmpeg + Pictures("160x96") + "-t 3 -filter_complex \"" + filter + "\" -c:v mpeg4 -g " + std::to_string(gop) +
                " -q:v 3 " + coded,
            "python3 - " + coded + " {out} " + marks + " <<'EOF'\n" + kNotCodedScript + "EOF"};
}

// Matroska of 90 pictures (H.264 without B-frames, a key frame and a cluster every second) with
// AAC, whose video blocks' times repeat ("zero") or run backwards ("backward") inside each
// cluster.
inline std::vector<std::string> ClusterTimesMkv(const std::string& mode) {
    return {kFfmpeg + Pictures("160x96") +
                "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -vf \"" + kNumbered +
                "\" -c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p -c:a aac {dir}/plain_" + mode + ".mkv",
            "python3 - " + mode + " {dir}/plain_" + mode + ".mkv {out} <<'EOF'\n" + kClusterTimesScript + "EOF"};
}

// Rewrites every track's one-entry edit list of an MP4 whose index follows its data (argv[1]) to
// three entries: media 0-1.5 s, 1 s empty, media 1.5-3 s; the header's lengths (3 s) stay as
// written. Into argv[2].
inline const char* const kEmptyEditScript = R"(import struct, sys
d = bytearray(open(sys.argv[1], 'rb').read())
size = lambda at: struct.unpack('>I', d[at:at + 4])[0]
def find(s, e, typ):
    while s < e and d[s + 4:s + 8] != typ: s += size(s)
    return s if s < e else None
def child(box, typ): return find(box + 8, box + size(box), typ)
moov = find(0, len(d), b'moov'); mvhd = child(moov, b'mvhd')
scale = struct.unpack('>I', d[mvhd + 20:mvhd + 24])[0]
traks, at = [], moov + 8
while (at := find(at, moov + size(moov), b'trak')) is not None: traks.append(at); at += size(at)
grow = 0
for trak in reversed(traks):
    edts = child(trak, b'edts'); elst = child(edts, b'elst'); mdhd = child(child(trak, b'mdia'), b'mdhd')
    media = struct.unpack('>I', d[mdhd + 20:mdhd + 24])[0]; first = struct.unpack('>i', d[elst + 20:elst + 24])[0]
    entries = [(scale * 3 // 2, first), (scale, -1), (scale * 3 // 2, first + media * 3 // 2)]
    box = struct.pack('>I4sII', 16 + 12 * len(entries), b'elst', 0, len(entries))
    box += b''.join(struct.pack('>IiHH', length, at, 1, 0) for length, at in entries)
    delta = len(box) - size(elst); d[elst:elst + size(elst)] = box
    for parent in (edts, trak): struct.pack_into('>I', d, parent, size(parent) + delta)
    grow += delta
struct.pack_into('>I', d, moov, size(moov) + grow)
open(sys.argv[2], 'wb').write(d)
)";

// A 3-s MP4 (H.264 without B-frames, a key frame at 1.5 s, AAC) whose edit lists hold an empty
// edit of 1 s in the middle while its header states 3 s.
inline std::vector<std::string> EmptyEditMp4() {
    return {kFfmpeg + Pictures("160x96") + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -vf \"" + kNumbered +
                "\" -c:v libx264 -bf 0 -force_key_frames 1.5 -pix_fmt yuv420p -c:a aac {dir}/plain_edit.mp4",
            "python3 - {dir}/plain_edit.mp4 {out} <<'EOF'\n" + std::string(kEmptyEditScript) + "EOF"};
}

// An MP4 whose index follows its data (as cameras write it), cut at 60 % of its bytes: inside its
// data, before the index.
inline std::vector<std::string> IndexCutOff() {
    return {kFfmpeg + Pictures("160x96") + "-t 3 -c:v libx264 -pix_fmt yuv420p {dir}/index_last.mp4",
            "head -c $(( $(stat -c %s {dir}/index_last.mp4) * 60 / 100 )) {dir}/index_last.mp4 > {out}"};
}

}  // namespace ReadingRuleMovies
