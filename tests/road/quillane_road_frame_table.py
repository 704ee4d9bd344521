#!/usr/bin/python3
"""Every frame at its own time: movies with irregular frame times through the built Quillane Lx.

Each movie is made with ffmpeg: a phone-like clip whose first frame lasts 0.1756 s (150 and 450
frames), one with a 0.1756 s step in the middle, an MP4 whose edit list starts the pictures
0.2 s after the sound, AVIs with empty video chunks (at the start, and in the middle), a
29.97 fps H.264 with B-frames, a transport stream whose times start at 10 s, a Matroska file
cut to 99.5 %, an MP4 whose edit lists hold an empty edit in the middle, two transport streams
joined byte for byte (times running on, restarting, the same twice, leaping 50 000 s; each
recording's sound a noise of its own), copies starting at 10 s, frames with equal or decreasing
times, a last frame without a step, and copies cut short with `head -c`. Each is imported, analysed and exported (split view: the left half holds the
unprocessed pictures) through the program's own windows; some are then trimmed with the In
and Out buttons after stepping the play head, and exported again.

Checks, per movie: the export holds every frame ffprobe counts in the movie, once each, in
order (frames are matched by their pictures, not by their index); every exported frame lies
within 1 ms of its source frame's time; the sound lasts as long as the source's over the same
span, within one audio frame; a trimmed export holds exactly the source frames from the In
frame up to (not including) the Out frame; a cut movie is said to end early at import, an
intact one never; the settings pane's In and Out span ffprobe's count (a cut movie's whole
frames). For a join: the export's sound just before and just after the join is that recording's,
found by cross-correlation within one audio frame of where the continued timeline puts it; the
leaping join exports in about the time the running-on one takes in the same run. Each movie's
figures are printed on a line, and as a markdown table at the end.

Runs inside an X server with a window manager and an accessibility bus (road.sh makes them).
"""
import array
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillane_road as road  # noqa: E402
from quillane_road import RoadError, click, enabled, checked, extents, keys, run, type_text, wait_for  # noqa: E402
from quillane_road_movies import import_movie, probe as ask_ffprobe  # noqa: E402

TOLERANCE = 0.001  # a frame's time, s


def picture(size, rate="30"):
    """testsrc2 with the same picture in both halves: the split export's unprocessed left half
    holds the whole pattern (moving ball and time text), so every frame is told from its
    neighbours."""
    w, h = (int(v) for v in size.split("x"))
    return ["-f", "lavfi", "-i", f"testsrc2=size={w // 2}x{h}:rate={rate},split[a][b];[a][b]hstack"]


def tone(seconds):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}"]


def phone(frames, pts):
    """H.264 in MP4 with AAC as a phone writes it: 90 kHz times, each frame at `pts` (ticks)."""
    return ["-vf", f"trim=end_frame={frames},settb=1/90000,setpts='{pts}'", "-enc_time_base", "1/90000",
            "-fps_mode", "passthrough", "-video_track_timescale", "90000", "-bf", "0", "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-c:a", "aac"]


# First step 0.1756 s (15804 ticks), then 1/30 s (3000 ticks).
FIRST_STEP = "if(eq(N,0),0,15804+(N-1)*3000)"
# 1/30 s steps with one of 0.1756 s between frames 224 and 225.
MID_STEP = "if(lte(N,224),N*3000,N*3000+12804)"


def make_first(frames):
    return lambda folder, path: ffmpeg(*picture("320x180"), *tone(0.1756 + (frames - 1) / 30 + 1 / 30),
                                       *phone(frames, FIRST_STEP), path)


def make_mid(folder, path):
    ffmpeg(*picture("320x180"), *tone(15.1756), *phone(450, MID_STEP), path)


def make_edit_list(folder, path):
    """The pictures start 0.2 s after the sound: an edit list in the video track."""
    video, sound = os.path.join(folder, "v.mp4"), os.path.join(folder, "a.m4a")
    ffmpeg(*picture("320x180"), "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", video)
    ffmpeg(*tone(3.2), "-c:a", "aac", sound)
    ffmpeg("-itsoffset", "0.2", "-i", video, "-i", sound, "-map", "0:v", "-map", "1:a", "-c", "copy", path)
    starts = {s["codec_type"]: float(s["start_time"]) for s in streams(path)}
    if abs(starts["video"] - 0.2) > 1e-6 or abs(starts["audio"]) > 1e-6:
        raise RoadError(f"the edit-list movie starts its streams at {starts}, not video 0.2 s and sound 0 s")


def boxes(data, start, end):
    """The MP4 boxes in data[start:end]: (type, offset, size)."""
    found = []
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        if size < 8:
            raise RoadError(f"an MP4 box of {size} bytes at {start}")
        found.append((kind, start, size))
        start += size
    return found


def child(data, parent, kind):
    """The first box of `kind` inside the box at `parent` (offset, size)."""
    at, size = parent
    return next((o, n) for k, o, n in boxes(data, at + 8, at + size) if k == kind)


def make_empty_edit(folder, path):
    """An MP4 whose tracks' edit lists hold an empty edit between two halves of the media:
    1.5 s from the start, 1 s empty, 1.5 s from 1.5 s on. The edit lists are written here
    (ffmpeg writes one edit per track); the frame at 1.5 s is a key frame. Which pictures and
    sound the edits give, and when, is the decoder's reading (ffprobe's), which the clip follows."""
    plain = os.path.join(folder, "plain.mp4")
    ffmpeg(*picture("320x180"), *tone(3), "-t", "3", *H264_NO_B, "-force_key_frames", "1.5", plain)
    with open(plain, "rb") as f:
        data = bytearray(f.read())
    top = {k: (o, n) for k, o, n in boxes(data, 0, len(data))}
    if top[b"moov"][0] < top[b"mdat"][0]:
        raise RoadError("the plain MP4 holds its index before its data: a longer index would move the data")
    moov = top[b"moov"]
    traks = [(o, n) for k, o, n in boxes(data, moov[0] + 8, moov[0] + moov[1]) if k == b"trak"]
    for trak in reversed(traks):  # from the back: a longer box moves only what follows it
        edts = child(data, trak, b"edts")
        elst = child(data, edts, b"elst")
        scale = struct.unpack(">I", data[child(data, child(data, trak, b"mdia"), b"mdhd")[0] + 20:][:4])[0]
        count = struct.unpack(">I", data[elst[0] + 12:elst[0] + 16])[0]
        first = struct.unpack(">i", data[elst[0] + 20:elst[0] + 24])[0]
        if count != 1:
            raise RoadError(f"the plain MP4's track holds {count} edits, not one")
        # (length in the movie's ms, where in the media, -1 for none)
        edits = [(1500, first), (1000, -1), (1500, first + scale * 3 // 2)]
        body = struct.pack(">II", 0, len(edits)) + b"".join(struct.pack(">IiI", ms, at, 0x10000) for ms, at in edits)
        grow = 8 + len(body) - elst[1]
        data[elst[0]:elst[0] + elst[1]] = struct.pack(">I4s", 8 + len(body), b"elst") + body
        for at in (edts[0], trak[0], moov[0]):
            struct.pack_into(">I", data, at, struct.unpack(">I", data[at:at + 4])[0] + grow)
        struct.pack_into(">I", data, child(data, (trak[0], trak[1] + grow), b"tkhd")[0] + 28, 4000)
    struct.pack_into(">I", data, child(data, (moov[0], len(data) - moov[0]), b"mvhd")[0] + 24, 4000)
    with open(path, "wb") as f:
        f.write(data)
    # The decoder reads it without a word, and ffprobe counts its frames.
    complaints = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if complaints.returncode != 0 or complaints.stderr.strip():
        raise RoadError(f"the decoder complains of the empty-edit MP4: {complaints.stderr.strip()}")
    counted_frames(path)


def make_empty_start(folder, path):
    """msmpeg4v2 with MP3 in AVI: ffmpeg writes an empty video chunk at 0.033 s."""
    ffmpeg(*picture("640x360"), "-f", "lavfi", "-i", "sine", "-t", "4", "-c:v", "msmpeg4v2", "-c:a", "mp3", path)


def make_empty_middle(folder, path):
    """Frames 40-44 dropped, written at a constant rate: the AVI holds empty chunks in their place."""
    ffmpeg(*picture("320x180"), *tone(3), "-vf", "select='not(between(n\\,40\\,44))'", "-fps_mode", "passthrough",
           "-t", "3", "-c:v", "msmpeg4v2", "-c:a", "mp3", path)


def make_b_frames(folder, path):
    ffmpeg(*picture("320x180", "30000/1001"), *tone(3.003), "-t", "3.003", "-c:v", "libx264", "-bf", "3",
           "-pix_fmt", "yuv420p", "-c:a", "aac", path)


def make_ts(folder, path):
    ffmpeg(*picture("320x180"), *tone(3), "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
           "-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", "10", path)


def make_cut_mkv(folder, path):
    whole = os.path.join(folder, "whole.mkv")
    ffmpeg(*picture("320x180"), *tone(3), "-t", "3", "-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p",
           "-c:a", "aac", whole)
    with open(whole, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[: int(len(data) * 0.995)])


def noise(seconds, seed):
    """White noise of its own seed: each recording's sound is told from the other's."""
    return ["-f", "lavfi", "-i", f"anoisesrc=color=white:seed={seed}:amplitude=0.5:sample_rate=48000:duration={seconds}"]


def join_parts(folder):
    """The recordings a join was made of, in order."""
    return [os.path.join(folder, f"part{i}.ts") for i in range(2)]


def make_join(first_offset, second_offset):
    """Two camcorder recordings in transport streams joined byte for byte (`cat`), the second's
    times starting at `second_offset` s; each recording's sound a noise of its own."""
    def make(folder, path):
        parts = []
        for i, (offset, part) in enumerate(zip((first_offset, second_offset), join_parts(folder))):
            ffmpeg(*picture("320x180"), *noise(3, 1 + i), "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                   "-f", "mpegts", "-output_ts_offset", str(offset), part)
            parts.append(part)
        with open(path, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    out.write(f.read())
    return make


def make_from_10s(codecs):
    """An intact copy whose times start at 10 s."""
    return lambda folder, path: ffmpeg(*picture("320x180"), *tone(3), "-t", "3", *codecs, "-output_ts_offset", "10", path)


H264_NO_B = ["-c:v", "libx264", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"]


def make_retimed(expression):
    """Matroska whose video blocks are retimed by a bitstream filter (frame 45's time)."""
    def make(folder, path):
        plain = os.path.join(folder, "plain.mkv")
        ffmpeg(*picture("320x180"), *tone(3), "-t", "3", *H264_NO_B, plain)
        ffmpeg("-i", plain, "-c", "copy", "-bsf:v", f"setts={expression}", path)
    return make


def make_zero_last_step(folder, path):
    """An MP4 whose sample table gives its last frame a step of 0 from the one before."""
    plain, near = os.path.join(folder, "plain.mp4"), os.path.join(folder, "near.mp4")
    ffmpeg(*picture("320x180"), *tone(3), "-t", "3", *H264_NO_B, plain)
    # The muxer writes a step of one tick for the repeated time; that step becomes 0.
    ffmpeg("-i", plain, "-c", "copy", "-bsf:v", "setts=ts='if(eq(N,89),PREV_INPTS,PTS)'", near)
    with open(near, "rb") as f:
        data = bytearray(f.read())
    at = data.find(b"stts")
    count = int.from_bytes(data[at + 8:at + 12], "big")
    entries = [at + 12 + 8 * k for k in range(count) if int.from_bytes(data[at + 16 + 8 * k:at + 20 + 8 * k], "big") == 1]
    if not entries:
        raise RoadError("the retimed MP4 has no one-tick step to make 0")
    data[entries[0] + 4:entries[0] + 8] = bytes(4)
    with open(path, "wb") as f:
        f.write(data)


def make_head_cut(container_args, percent):
    """A copy cut short with `head -c` to `percent` % of its bytes."""
    def make(folder, path):
        whole = os.path.join(folder, "whole" + os.path.splitext(path)[1])
        ffmpeg(*picture("320x180"), *tone(3), "-t", "3", *container_args, whole)
        with open(whole, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[: len(data) * percent // 100])
    return make


# Movies whose edit list repeats or moves stretches of the media: the sound is the decoder's.
EDITED = {"empty_edit.mp4"}
# Movies of two recordings joined byte for byte: each recording's sound is its own.
JOINS = {"join_continuous.ts", "join_restart.ts", "join_same.ts", "join_leap.ts"}
# Movies whose container times break: the clip runs on across each break at the stream's step, so
# frame n lies n frame steps after the first (the source's own times restart, repeat or leap).
CONTINUED = {"join_continuous.ts", "join_restart.ts", "join_same.ts", "join_leap.ts", "equal_times.mkv", "decreasing_times.mkv",
             "zero_last_step.mp4"}


# name, maker, import command, whether its data ends early, trims (In frame, Out frame: the
# play head stepped there from frame 0), the frame after an irregular step (for the printed table).
MOVIES = [
    ("first_step_150.mp4", make_first(150), "Import…", False, [], 1),
    ("first_step_450.mp4", make_first(450), "Import…", False, [(60, 295)], 1),
    ("mid_step_450.mp4", make_mid, "Import…", False, [(200, 260)], 225),
    ("edit_list.mp4", make_edit_list, "Import…", False, [], None),
    ("empty_chunk_start.avi", make_empty_start, "Import Files…", False, [], None),
    ("empty_chunks_middle.avi", make_empty_middle, "Import Files…", False, [(20, 70)], None),
    ("b_frames_2997.mp4", make_b_frames, "Import…", False, [], None),
    ("starts_at_10s.ts", make_ts, "Import Files…", False, [], None),
    ("cut_99_5.mkv", make_cut_mkv, "Import Files…", True, [], None),
    ("empty_edit.mp4", make_empty_edit, "Import…", False, [], 75),
    ("join_continuous.ts", make_join(0, 3), "Import Files…", False, [], 90),
    ("join_restart.ts", make_join(10, 0), "Import Files…", False, [], 90),
    ("join_same.ts", make_join(0, 0), "Import Files…", False, [], 90),
    ("join_leap.ts", make_join(10, 50000), "Import Files…", False, [], 90),
    ("from_10s_h264.mkv", make_from_10s(H264_NO_B), "Import Files…", False, [], None),
    ("from_10s_vp8.webm", make_from_10s(["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "600k",
                                      "-c:a", "libopus"]), "Import Files…", False, [], None),
    ("equal_times.mkv", make_retimed("pts='if(eq(N,45),PREV_INPTS,PTS)':dts='if(eq(N,45),PREV_INDTS,DTS)'"),
     "Import Files…", False, [], 45),
    ("decreasing_times.mkv", make_retimed("pts='if(eq(N,45),PTS-100,PTS)':dts='DTS-200'"), "Import Files…", False, [], 45),
    ("zero_last_step.mp4", make_zero_last_step, "Import…", False, [], 89),
    ("camera_cut_60.avi", make_head_cut(["-c:v", "mjpeg", "-q:v", "3", "-c:a", "pcm_s16le"], 60), "Import Files…", True, [], None),
    ("phone_cut_60.mp4", make_head_cut([*H264_NO_B, "-movflags", "+faststart"], 60), "Import…", True, [], None),
]


# ---- ffmpeg and ffprobe ----

_answers = {}


def probe(*cmd):
    """ffprobe's answer about the movie file its last argument names, asked once while the file
    stays as it is (the checks ask the same of a movie many times; each ffprobe start costs a
    third of a second)."""
    st = os.stat(cmd[-1])
    key = (cmd, st.st_ino, st.st_size, st.st_mtime_ns)
    if key not in _answers:
        _answers[key] = ask_ffprobe(*cmd)
    return _answers[key]


def ffmpeg(*args):
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args)


def streams(movie):
    out = probe("ffprobe", "-v", "error", "-show_entries",
                "stream=codec_type,codec_name,start_time,duration,sample_rate,nb_frames", "-of", "json", movie)
    return json.loads(out)["streams"]


def frame_times(movie):
    """Each picture's time, in the order the decoder delivers them."""
    out = probe("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=best_effort_timestamp_time",
                "-of", "csv=p=0", movie)
    return [float(v.strip(",")) for v in out.split() if v.strip(",") not in ("", "N/A")]


def nominal_rate(movie):
    out = probe("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0",
                movie)
    num, _, den = out.split()[0].partition("/")
    return float(num) / float(den or 1)


def counted_frames(movie):
    out = probe("ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", movie)
    return int(out.replace(",", " ").split()[0])


class Sound:
    """Where a movie's first sound stream starts and ends, and its codec's frame length."""

    def __init__(self, movie):
        self.start = self.end = None
        self.frame = 1024 / 48000
        info = [s for s in streams(movie) if s.get("codec_type") == "audio"]
        if not info:
            return
        a = info[0]
        rate = float(a.get("sample_rate", 48000))
        self.codec = a.get("codec_name")
        self.frame = (1152 if self.codec == "mp3" else 1024) / rate
        out = probe("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time",
                    "-of", "csv=p=0", movie)
        spans = []
        for line in out.splitlines():
            fields = line.split(",")
            if len(fields) >= 2 and fields[0] not in ("", "N/A") and fields[1] not in ("", "N/A"):
                spans.append((float(fields[0]), float(fields[0]) + float(fields[1])))
        if spans:
            self.start = min(s for s, _ in spans)
            self.end = max(e for _, e in spans)
        # A stated length (MP4's, without the encoder's padding) is the sound's.
        if a.get("duration") not in (None, "N/A") and a.get("start_time") not in (None, "N/A"):
            self.start = float(a["start_time"])
            self.end = self.start + float(a["duration"])

    def as_decoded(self, movie):
        """The span of the sound frames the decoder delivers (where an edit list repeats or moves
        stretches of the media, the stated length says nothing of them)."""
        out = probe("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "frame=best_effort_timestamp_time,duration_time,pkt_duration_time", "-of", "json", movie)
        # (This ffprobe names a frame's length pkt_duration_time, later ones duration_time.)
        spans = [(float(f["best_effort_timestamp_time"]), float(f.get("duration_time", f.get("pkt_duration_time"))))
                 for f in json.loads(out)["frames"]
                 if "best_effort_timestamp_time" in f and ("duration_time" in f or "pkt_duration_time" in f)]
        if spans:
            self.start, self.end = spans[0][0], spans[-1][0] + spans[-1][1]
        return self

    @property
    def length(self):
        return None if self.start is None else self.end - self.start

    def over(self, begin, end):
        """The sound's length inside [begin, end)."""
        if self.start is None:
            return None
        return max(0.0, min(end, self.end) - max(begin, self.start))


SOUND_RATE = 8000  # the rate the sound is compared at, Hz


def sound_samples(movie):
    """The first sound stream as the decoder delivers it, mono at SOUND_RATE, from its first
    sample on."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map", "0:a:0", "-ac", "1", "-ar",
                          str(SOUND_RATE), "-f", "s16le", "-"], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout
    samples = array.array("h")
    samples.frombytes(out[:len(out) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def first_decoded(movie, kind):
    """The time of the first picture (kind "v") or sound frame ("a") the decoder delivers, s."""
    out = probe("ffprobe", "-v", "error", "-select_streams", f"{kind}:0", "-read_intervals", "%+#8", "-show_entries",
                "frame=best_effort_timestamp_time", "-of", "csv=p=0", movie)
    return float(next(v.strip(",") for v in out.split() if v.strip(",") not in ("", "N/A")))


def sound_lead(movie):
    """How far the first sound sample lies from the first picture, s (negative: before it)."""
    return first_decoded(movie, "a") - first_decoded(movie, "v")


def best_lag(heard, at, source, expected, span, reach):
    """Where heard[at:at+span] lies in `source`, searched within `reach` samples of `expected`:
    (the lag from `expected`, its normalised cross-correlation)."""
    a = heard[at:at + span]
    if len(a) < span:
        return None, 0.0
    a_energy = sum(x * x for x in a)
    squares = [0]
    for x in source:
        squares.append(squares[-1] + x * x)
    best = (None, 0.0)
    for lag in range(-reach, reach + 1):
        start = expected + lag
        if start < 0 or start + span > len(source):
            continue
        b_energy = squares[start + span] - squares[start]
        if not a_energy or not b_energy:
            continue
        c = sum(x * y for x, y in zip(a, source[start:start + span])) / (a_energy * b_energy) ** 0.5
        if c > best[1]:
            best = (lag, c)
    return best


def check_join_sound(name, folder, exported, rate, failures):
    """The export's sound just before and just after the join is the recording's own, each within
    one audio frame of where the continued timeline puts it: the first recording's picture 0 at
    0, the second's at the first's frame count times the step, each recording's sound where it
    lies from its own first picture. The offsets found (ms, positive: late)."""
    parts = join_parts(folder)
    join = counted_frames(parts[0]) / rate
    heard, heard_lead = sound_samples(exported), sound_lead(exported)
    frame = max(Sound(exported).frame, Sound(parts[0]).frame)
    span, reach = SOUND_RATE // 5, SOUND_RATE // 10
    found = []
    # (continued time of the window's start, the recording's picture 0 there)
    for which, (t0, origin) in enumerate(((join - 0.6, 0.0), (join + 0.35, join))):
        source, lead = sound_samples(parts[which]), sound_lead(parts[which])
        other = sound_samples(parts[1 - which])
        at = round((t0 - heard_lead) * SOUND_RATE)
        expected = round((t0 - origin - lead) * SOUND_RATE)
        lag, c = best_lag(heard, at, source, expected, span, reach)
        _, c_other = best_lag(heard, at, other, expected, span, reach)
        where = f"the export's sound at {t0:.3f}-{t0 + span / SOUND_RATE:.3f} s ({'before' if which == 0 else 'after'} the join at {join:.3f} s)"
        if lag is None or c < 0.5:
            print(f"{name}: {where}: not recording {which + 1}'s within {reach / SOUND_RATE:.2f} s (best correlation "
                  f"{c:.2f}; recording {2 - which}'s {c_other:.2f})", flush=True)
            failures.append(f"{name}: {where} is not recording {which + 1}'s sound within {reach / SOUND_RATE:.2f} s of "
                            f"its place (best correlation {c:.2f}, with recording {2 - which}'s {c_other:.2f})")
            found.append(None)
            continue
        late = -lag / SOUND_RATE
        print(f"{name}: {where}: recording {which + 1}'s sound, {late * 1000:+.1f} ms from its place (correlation {c:.2f}; "
              f"recording {2 - which}'s {c_other:.2f}; one audio frame {frame * 1000:.1f} ms)", flush=True)
        if abs(late) > frame + 1 / SOUND_RATE:  # one sample: the comparison's resolution
            failures.append(f"{name}: {where} holds recording {which + 1}'s sound {late * 1000:+.1f} ms from where the "
                            f"continued timeline puts it (more than one audio frame, {frame * 1000:.1f} ms)")
        found.append(late * 1000)
    return found


THUMB_W, THUMB_H = 80, 90
THUMB_W, THUMB_H = 80, 90


def thumbnails(movie):
    """Small grey pictures of the left half of every frame (the split export's unprocessed half),
    in decoding order; through RGB, so that movies of other colour matrices compare alike."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map", "0:v:0", "-vf",
                          f"crop=iw/2-16:ih:0:0,scale={THUMB_W}:{THUMB_H}:flags=area,format=rgb24,format=gray",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-"],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    n = THUMB_W * THUMB_H
    return [out[i:i + n] for i in range(0, len(out) - n + 1, n)]


class Matcher:
    """Matches pictures to a movie's frames by the mean absolute difference over the pixels that
    change most across the movie."""

    def __init__(self, source_thumbs, pixels=800):
        n = len(source_thumbs[0])
        sample = source_thumbs[::3] or source_thumbs
        variance = []
        for p in range(n):
            column = [t[p] for t in sample]
            mean = sum(column) / len(column)
            variance.append(sum((c - mean) ** 2 for c in column))
        self.pixels = sorted(range(n), key=lambda p: -variance[p])[:pixels]
        self.source = [self.pick(t) for t in source_thumbs]

    def pick(self, thumb):
        return [thumb[p] for p in self.pixels]

    @staticmethod
    def mad(a, b):
        return sum(abs(x - y) for x, y in zip(a, b)) / len(a)

    def match(self, thumbs):
        """Each picture's nearest source frame: a search near the previous match (frames come in
        order), the whole movie where that finds nothing close."""
        matches = []
        previous = None
        for t in thumbs:
            p = self.pick(t)
            if previous is None:
                window = range(len(self.source))
            else:
                window = range(max(0, previous - 8), min(len(self.source), previous + 40))
            best = min(window, key=lambda j: self.mad(p, self.source[j]))
            if self.mad(p, self.source[best]) > 6 and previous is not None:
                best = min(range(len(self.source)), key=lambda j: self.mad(p, self.source[j]))
            matches.append((best, self.mad(p, self.source[best])))
            previous = best
        return matches


# ---- through the program's windows ----

TIME_CODE = re.compile(r"^\d\d:\d\d:\d\d([:;.]\d\d\d?|\.\d{3,7})$")


def bar_button(program, main, title):
    """The preview bar's button (the timeline's transport row below it has buttons of the same
    names)."""
    mx, my, mw, mh = extents(main)
    return program.one(f"the preview bar's {title}", "push button", title, within=main,
                       where=lambda a: extents(a)[1] > my + mh // 2, pick=lambda found: min(found, key=lambda a: extents(a)[1]))


def time_position(program, main, near):
    """The play head's time code: the label in the preview bar's row. The label found is read
    again while it still shows a time code in that row (a search of the whole window costs a
    question on the bus for every widget)."""
    y = extents(near)[1]

    def in_row(a):
        return abs(extents(a)[1] - y) < 20 and TIME_CODE.match(a.name or "")
    found = getattr(program, "time_code_label", None)
    try:
        # Read once: the text judged is the text returned.
        text = found.name if found is not None and road.showing(found) else None
        if text is not None and abs(extents(found)[1] - y) < 20 and TIME_CODE.match(text):
            return text
    except Exception:  # the accessible went away; search again
        pass
    labels = program.find("label", within=main, where=in_row)
    program.time_code_label = labels[0] if labels else None
    text = labels[0].name if labels else None
    return text if text is not None and TIME_CODE.match(text) else None


def settle_time_position(program, main, near, named=None, quiet=1.0):
    """The time code once the play head has stopped moving. With `named` (a test of the text), once
    it names the frame the play head was sent to and then holds; a text that never does is taken
    after holding for 20 s (a clip whose times the road cannot count)."""
    last, since, start = None, time.monotonic(), time.monotonic()
    while time.monotonic() - start < road.HANG_GUARD:
        now = time_position(program, main, near)
        if now is None or now != last:  # no time code read: nothing settles on it
            last, since = now, time.monotonic()
        elif time.monotonic() - since > (quiet if named is None or named(now) else 20.0):
            return now
        time.sleep(0.2)
    raise RoadError(f"the play head's time code still moving after {road.HANG_GUARD:.0f} s (a hang guard): {last}")


def frame_namer(movie):
    """names(n): a test of whether a time code names frame n of the movie: its count at the rate
    where the frames lie on the rate's grid, else the frame's own time (read in milliseconds or
    finer; either where the road cannot tell which)."""
    times = frame_times(movie)
    rate = nominal_rate(movie)
    counting = 30000 / 1001 if abs(rate - 29.97) < 0.01 else 30.0
    off = max((abs(t - times[0] - k / rate) for k, t in enumerate(times)), default=0.0)

    def names(n):
        counts = set()
        if off <= 0.25 / rate:
            counts.add(n)
        if off > 0.001 and n < len(times):
            counts.add(int(round((times[n] - times[0]) * 1e7) * 1e-7 * counting + 1e-4))
        own = times[n] - times[0] if n < len(times) else None
        return lambda text: road.count_in(text) in counts or (own is not None and road.names_own_time(text, own))

    return names


def step_play_head(program, main, frames, names):
    """The play head to frame `frames`: back to the start, then the step button `frames` times; the
    time code once it names that frame. Clicks sent from outside can vanish between the tool and
    the program on a starved display server, before any widget sees them: after each batch the
    frame named is read back, and clicks that never arrived are sent again (at most three times;
    that the program counts every step however fast they come is the unit tests' part)."""
    click(bar_button(program, main, "Go to start"))
    step = bar_button(program, main, "Step forward")
    settle_time_position(program, main, step, names(0))
    x, y, w, h = extents(step)
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2))

    def named_frame(text, near):
        """The frame the time code names, searched from `near` down (None: none of those)."""
        for n in list(range(near, near + 3)) + list(range(near - 1, -1, -1)):
            if names(n)(text):
                return n
        return None

    sent, resent = 0, 0
    while sent < frames:
        n = min(frames - sent, 50)
        run("xdotool", "click", "--repeat", str(n), "--delay", "40", "1")
        sent += n
        for round_ in range(4):
            text = settle_time_position(program, main, step, names(sent))
            shown = named_frame(text, sent)
            if shown is None or shown > sent:
                raise RoadError(f"after {sent} steps the time code shows {text}, not a frame up to {sent}")
            if shown == sent:
                break
            if round_ == 3:
                raise RoadError(f"after {sent} steps and {resent} clicks sent again the time code shows frame {shown}")
            print(f"step: {sent - shown} of {sent} clicks never reached the program; sent again", flush=True)
            resent += sent - shown
            run("xdotool", "click", "--repeat", str(sent - shown), "--delay", "40", "1")
    return settle_time_position(program, main, step, names(frames))


def settings_values(program, main):
    """The settings pane's In, Out and Duration texts."""
    found = {}
    labels = program.find("label", within=main)
    for i, a in enumerate(labels):
        if a.name in ("In", "Out", "Duration") and a.name not in found:
            ax, ay = extents(a)[:2]
            values = [b for b in labels if b is not a and abs(extents(b)[1] - ay) < 6 and extents(b)[0] > ax]
            if values:
                # Two equal readings: a value the pane is changing is read again.
                text = road.settled_text(min(values, key=lambda b: extents(b)[0]))
                if text:
                    found[a.name] = text
    return found


def trim(program, main, in_frame, out_frame, names, shots, label):
    """Out at frame `out_frame`, then In at frame `in_frame`, each after stepping the play head from
    the start; the time codes shown."""
    shown = {}
    shown["Out play head"] = step_play_head(program, main, out_frame, names)
    out_button = bar_button(program, main, "Out")
    wait_for("Out to be enabled", lambda: enabled(out_button))
    click(out_button)
    shown["In play head"] = step_play_head(program, main, in_frame, names)
    in_button = bar_button(program, main, "In")
    wait_for("In to be enabled", lambda: enabled(in_button))
    before = settings_values(program, main).get("In")
    click(in_button)
    # The settings pane's In moves to the play head's frame (unless it stood there already).
    if not names(in_frame)(before):
        wait_for("the settings pane's In after In", lambda: settings_values(program, main).get("In") not in (None, before))
    shown.update(settings_values(program, main))
    shots.take(f"{label}-trimmed-{in_frame}-{out_frame}")
    return shown


# How long each export took (by its label), s: for the printed table and comparisons within one run.
EXPORT_SECONDS = {}


def export(program, args, home, shots, label, name=None):
    """File > Export Clip… in the split left/right view (the left half unprocessed); the movie written."""
    desktop = os.path.join(home, "Desktop")
    before = set(os.listdir(desktop)) if os.path.isdir(desktop) else set()
    road.menu_item(program, "File", "Export Clip…")
    panel = wait_for("the export panel", lambda: program.window("Export"), 30)
    split = program.one("the panel's Split Left/Right mode", ("check box", "toggle button", "push button"),
                        "Split Left/Right", within=panel)
    click(split)
    wait_for("the panel's Split Left/Right mode to be chosen", lambda: checked(split), 10)
    if name:
        field = program.one("the panel's Name field", "text", within=panel,
                            where=lambda a: (a.name or "") != "" or True,
                            pick=lambda found: min(found, key=lambda a: extents(a)[1]))
        click(field)
        type_text(name, field)
    shots.take(label + "-export-panel")
    shown_before = {a.name for a in program.find("label", within=panel) if a.name}
    start_button = program.one("the panel's Export button", "push button", "Export", within=panel)
    click(start_button)
    started = time.monotonic()

    def ended():
        """None while the export runs; ("",) once the panel closes; (the new texts,) of a panel
        whose Export is offered again after a failed run."""
        now = program.window("Export")
        if now is None:
            return ("",)
        if not enabled(start_button):
            return None
        said = " / ".join(a.name for a in program.find("label", within=now) if a.name and a.name not in shown_before)
        return (said,) if said else None

    try:
        outcome, = wait_for("the export to end (the panel closes, or says why it failed)", ended, args.export_timeout,
                            step=0.5)
    finally:
        EXPORT_SECONDS[label] = time.monotonic() - started
    print(f"{label}: the export took {EXPORT_SECONDS[label]:.1f} s (to within half a second)", flush=True)
    if outcome:
        shots.take(label + "-export-failed")
        raise RoadError(f"the export failed: {outcome}")
    shots.take(label + "-exported")
    written = wait_for("the exported movie",
                       lambda: [f for f in os.listdir(desktop) if f.endswith((".mp4", ".mov", ".m4v")) and f not in before], 10)
    return os.path.join(desktop, written[0])


def analyse(program, args, main, shots, label):
    """Analyze in the preview pane, until its window closes and the stabilised view may be chosen."""
    mx, my, mw, mh = extents(main)
    analyze = program.one("the preview pane's Analyze", "push button", "Analyze this clip", within=main,
                          where=lambda a: extents(a)[1] > my + mh // 2, timeout=60)
    wait_for("Analyze to be enabled", lambda: enabled(analyze), 60)
    shots.take(label + "-to-analyse")
    stab = program.one("the Stab mode", "radio button", "Stab", within=main)
    click(analyze)

    def failed():
        """The analysis window's text once it offers only Close (the analysis failed)."""
        window = program.window("Analyze")
        if window is None or not program.find("push button", "Close", within=window):
            return None
        return " / ".join(a.name for a in program.find("label", within=window) if a.name)

    wait_for("the analysis to end", lambda: (program.window("Analyze") is None and enabled(stab)) or failed(),
             args.analysis_timeout, step=0.5)
    text = failed()
    if text:
        shots.take(label + "-analysis-failed")
        raise RoadError(f"the analysis failed: {text}")
    shots.take(label + "-analysed")


def drive(program, args, home, movie, command, cut, trims, shots, label, notes, row):
    """Import, analysis, export, and the trimmed exports; the exported movies and the time codes
    shown. `row` gathers whether an alert came and whether the analysis was whole."""
    import_movie(program, command, movie, shots, label)
    if cut:
        try:
            alert = wait_for("the alert that the movie data ends early",
                             lambda: program.window("The Movie Data Ends Early"), 20)
            shots.take(label + "-alert")
            text = " ".join(a.name or "" for a in road.walk(alert))
            notes.append(("alert", text))
            row["alert"] = "yes"
            keys("Return")
        except RoadError as e:
            notes.append(("no alert", str(e)))
            row["alert"] = "no"
    main = wait_for("the main window", lambda: program.window("Quillane Lx"), 60)
    row["analysis"] = "failed"
    analyse(program, args, main, shots, label)
    row["analysis"] = "whole"
    if not cut:
        row["alert"] = "no"
    if not cut and program.window("The Movie Data Ends Early") is not None:
        shots.take(label + "-false-alert")
        notes.append(("false alert", "an intact movie was said to end early"))
        row["alert"] = "yes"
    # The play head at the clip's end: the time code shown there.
    click(bar_button(program, main, "Go to end"))
    notes.append(("end time code", settle_time_position(program, main, bar_button(program, main, "Step forward"))))
    notes.append(("settings", settings_values(program, main)))
    exported = {"whole": export(program, args, home, shots, label)}
    for in_frame, out_frame in trims:
        notes.append((f"trim {in_frame}-{out_frame}", trim(program, main, in_frame, out_frame, frame_namer(movie), shots, label)))
        # A new range is analysed anew.
        analyse(program, args, main, shots, label + f"-trim-{in_frame}-{out_frame}")
        exported[(in_frame, out_frame)] = export(program, args, home, shots, label + f"-trim-{in_frame}-{out_frame}",
                                                 f"{label}-trim-{in_frame}-{out_frame}")
    return exported


# ---- the checks ----

def side_by_side(name, source_times, export_times, matches, rows, base_s, base_e):
    print(f"{name}: export frame | its time | source frame | its time | difference", flush=True)
    for i in rows:
        if 0 <= i < len(export_times):
            j = matches[i][0]
            s, e = source_times[j] - base_s, export_times[i] - base_e
            print(f"{name}:   {i:4d} | {e:9.6f} s | {j:4d} | {s:9.6f} s | {(e - s) * 1000:+8.3f} ms", flush=True)
        else:
            print(f"{name}:   {i:4d} | (none)", flush=True)


def check_export(name, what, exported, source_times, matcher, expected, sound, step_frame, failures):
    """The export holds the source frames `expected` (indices), once each, in order, each at its
    own time (from the first), and the source's sound over their span."""
    export_times = frame_times(exported)
    matches = matcher.match(thumbnails(exported))
    if len(matches) != len(export_times):
        failures.append(f"{name} {what}: ffprobe counts {len(export_times)} frames, ffmpeg decodes {len(matches)}")
        export_times = export_times[:len(matches)]
    got = [j for j, _ in matches]
    worst_match = max((d for _, d in matches), default=0.0)
    print(f"{name} {what}: {len(got)} frames exported, source frames {got[0] if got else '-'}..{got[-1] if got else '-'} "
          f"(expected {len(expected)}: {expected[0]}..{expected[-1]}); worst picture difference {worst_match:.2f}",
          flush=True)
    if got != expected and what != "whole" and got and got == list(range(got[0], got[-1] + 1)):
        # A whole run of frames, from other In and Out frames than those stepped to.
        failures.append(f"{name} {what}: the export holds source frames {got[0]}..{got[-1]} ({source_times[got[0]]:.6f}-"
                        f"{source_times[got[-1]]:.6f} s), expected {expected[0]}..{expected[-1]} ({source_times[expected[0]]:.6f}-"
                        f"{source_times[expected[-1]]:.6f} s): the play head stepped {expected[0]} and {expected[-1] + 1} "
                        f"frames from frame 0 stood on frames {got[0]} and {got[-1] + 1}")
    elif got != expected:
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        repeated = sorted({j for j in got if got.count(j) > 1})
        failures.append(f"{name} {what}: the export holds {len(got)} frames (source {got[0]}..{got[-1]}), expected "
                        f"{len(expected)} (source {expected[0]}..{expected[-1]}); missing {brief(missing, source_times)}; "
                        f"not in the range {brief(extra, source_times)}; repeated {brief(repeated, source_times)}")
    # Times from the first frame of each: the source frame's against the exported one's.
    base_s = source_times[matches[0][0] if matches else expected[0]]
    base_e = export_times[0] if export_times else 0.0
    errors = [(abs((export_times[i] - base_e) - (source_times[j] - base_s)), i, j) for i, (j, _) in enumerate(matches)]
    if errors:
        worst, wi, wj = max(errors)
        late = sum(1 for e, _, _ in errors if e > TOLERANCE)
        print(f"{name} {what}: frame times off by at most {worst * 1000:.3f} ms (export frame {wi}, source frame {wj}); "
              f"{late} of {len(errors)} off by more than 1 ms", flush=True)
        if worst > TOLERANCE:
            first = next((i, j, e) for e, i, j in errors if e > TOLERANCE)
            failures.append(
                f"{name} {what}: {late} of {len(errors)} exported frames lie more than 1 ms from their source frame's time; "
                f"first: export frame {first[0]} at {export_times[first[0]] - base_e:.6f} s holds source frame {first[1]} "
                f"at {source_times[first[1]] - base_s:.6f} s; worst {worst * 1000:.1f} ms (export frame {wi}, source {wj})")
    if step_frame is not None or what == "whole":
        n = len(export_times)
        rows = list(range(0, 5))
        if step_frame is not None:
            k = next((i for i, (j, _) in enumerate(matches) if j >= step_frame), None)
            if k is not None:
                rows += [r for r in range(max(0, k - 2), k + 3) if r not in rows]
        rows += [r for r in range(n - 5, n) if r not in rows]
        if step_frame is not None:
            side_by_side(f"{name} {what}", source_times, export_times, matches, rows, base_s, base_e)
    # The sound over the span of the frames: from the first (or from where the export's sound starts,
    # where it keeps sound before its first picture) to the end of the last.
    steps = sorted(b - a for a, b in zip(source_times, source_times[1:]))
    # The span of the frames the export holds (a wrong set of frames is told above).
    first, last = (got[0], got[-1]) if got else (expected[0], expected[-1])
    last_end = (source_times[last + 1] if last + 1 < len(source_times)
                else source_times[last] + (steps[len(steps) // 2] if steps else 1 / 30))
    out = Sound(exported)
    lead = 0.0
    if out.start is not None and export_times:
        lead = max(0.0, export_times[0] - out.start)
    wanted = sound.over(source_times[first] - lead, last_end)
    tolerance = max(sound.frame, out.frame)
    print(f"{name} {what}: sound {wanted if wanted is None else round(wanted, 6)} s in the source over the frames' span "
          f"({source_times[first] - lead:.6f}-{last_end:.6f} s), the export's {out.length if out.length is None else round(out.length, 6)} s "
          f"(one audio frame {tolerance * 1000:.1f} ms); the export's pictures start {lead:.6f} s after its sound, "
          f"the source's {source_times[0] - sound.start if sound.start is not None else float('nan'):.6f} s", flush=True)
    if wanted is not None and (out.length is None or abs(out.length - wanted) > tolerance):
        failures.append(f"{name} {what}: the export's sound lasts {out.length} s, the source's over the span of its "
                        f"frames ({source_times[first] - lead:.6f}-{last_end:.6f} s) {wanted:.6f} s")
    return len(got), out.length, wanted


def brief(indices, times):
    if not indices:
        return "none"
    shown = ", ".join(f"{j} ({times[j]:.3f} s)" for j in indices[:6])
    return shown + (f" and {len(indices) - 6} more" if len(indices) > 6 else "")


def time_code_units(text, rate):
    """A time code's count of units (frames at `rate` for ":" and ";", thirtieths for ".") and
    its separator; None for another text."""
    shown = re.match(r"^(\d\d):(\d\d):(\d\d)([:;.])(\d\d)$", text or "")
    if not shown:
        return None
    h, m, sec, sep, ff = shown.groups()
    per_second = round(rate) if sep != "." else 30
    return ((int(h) * 60 + int(m)) * 60 + int(sec)) * per_second + int(ff), sep


def shown_count(settings, rate):
    """The clip's frame count as the settings pane shows it: Out less In where the time codes
    count frames; None where they name times (a frame table's: the count is the export's)."""
    start, end = (time_code_units(settings.get(k), rate) for k in ("In", "Out"))
    if not start or not end or end[1] == ".":
        return None, f"In {settings.get('In')!r}, Out {settings.get('Out')!r}"
    return end[0] - start[0], f"Out {settings['Out']} less In {settings['In']}"


def one_movie(args, work, shots, name, maker, command, cut, trims, step_frame, row):
    """The movie made, driven through the program and checked; the failures. `row` gathers the
    figures of the printed table."""
    label = os.path.splitext(name)[0]
    folder = os.path.join(work, label)
    os.makedirs(folder)
    movie = os.path.join(folder, name)
    maker(folder, movie)
    shutil.copy(movie, os.path.join(args.artefacts, "source-" + name))
    source_times = frame_times(movie)
    count = counted_frames(movie)
    row["ffprobe"] = row["expected"] = count
    if name in CONTINUED:
        # The container's times break: frame n belongs n frame steps after the first.
        rate = nominal_rate(movie)
        source_times = [n / rate for n in range(count)]
        print(f"{name}: times continued across their breaks at 1/{rate:g} s", flush=True)
    header = [s.get("nb_frames") for s in streams(movie) if s.get("codec_type") == "video"]
    print(f"{name}: ffprobe counts {count} frames (the container states {header[0] if header else '-'}), "
          f"{source_times[0]:.6f}-{source_times[-1]:.6f} s", flush=True)
    failures = []
    if name.endswith(".avi") and "empty" in name and header and header[0] not in (None, "N/A") and int(header[0]) <= count:
        failures.append(f"{name}: the AVI has no empty chunk ({header[0]} entries, {count} pictures)")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    program, log = road.start_program(args.executable, home, os.path.join(args.artefacts, label + "-quillane-lx.log"))
    notes = []
    try:
        exported = drive(program, args, home, movie, command, cut, trims, shots, label, notes, row)
    except Exception as e:
        row["export s"] = EXPORT_SECONDS.get(label)
        if "the export failed" in str(e):
            row["exported"] = "failed"
        settings = next((value for key, value in notes if key == "settings"), None)
        if settings:
            row["program"] = shown_count(settings, nominal_rate(movie))[0]
        try:
            shots.take(label + "-failed")
        except Exception:
            pass
        program.dump(os.path.join(args.artefacts, label + "-accessible-tree.txt"))
        raise
    finally:
        program.close()
        try:
            program.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.process.kill()
        log.close()
    for key, value in notes:
        print(f"{name}: {key}: {value}", flush=True)
        shown = re.match(r"^(\d\d):(\d\d):(\d\d)([:;.])(\d{2,7})$", value) if key == "end time code" and value else None
        if shown:
            h, m, sec, sep, ff = shown.groups()
            rate = round(nominal_rate(movie)) if sep != "." else 30
            units = ((int(h) * 60 + int(m)) * 60 + int(sec)) * rate + int(ff)
            start = probe("ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", movie).split()
            times = ([t - float(start[0]) for t in source_times] if name not in CONTINUED and start and start[0] != "N/A"
                     else source_times)
            # The end shows the clip's last frame, and its time code names that frame. The form
            # says which the window takes the clip for: a frame count on the rate's grid, else the
            # frame's own time (in milliseconds or finer; in thirtieths for a rate without a
            # standard).
            if road.own_time_in(value) is not None:
                # From the clip's first frame, or from the movie's start where the pictures begin after it.
                last = times[-1] - times[0]
                print(f"{name}: the clip's end shows {road.own_time_in(value):.6f} s, its last frame starts at {last:.6f} s "
                      f"({times[-1]:.6f} s into the movie)", flush=True)
                # (The road places continued times at n / rate; the program's lie on the container's
                # clock, a millisecond for Matroska.)
                near = name in CONTINUED and abs(road.own_time_in(value) - last) < 0.002
                if not (near or road.names_own_time(value, last) or road.names_own_time(value, times[-1])):
                    failures.append(f"{name}: the time code at the clip's end, {value}, does not name its last frame "
                                    f"({last:.6f} s)")
            elif sep != "." and all(abs(t - n / nominal_rate(movie)) < 1e-4 for n, t in enumerate(times)):
                # A whole-rate time code at the end of a clip whose frames lie on the rate's grid
                # counts the frames before its last (a cut movie's last whole frame's).
                print(f"{name}: the clip's end shows frame {units}, ffprobe counts {count}", flush=True)
                if units != count - 1 and not (cut and units == count - 2):
                    failures.append(f"{name}: the time code at the clip's end, {value}, names frame {units}; "
                                    f"ffprobe counts {count} frames")
            else:
                # Counted at 30 from the frames' own times: the last frame's start.
                print(f"{name}: the clip's end shows {units / rate:.3f} s, its last frame starts at {times[-1]:.3f} s", flush=True)
                if abs(units - int(times[-1] * rate + 1e-4)) > 1:
                    failures.append(f"{name}: the time code at the clip's end, {value}, is {units / rate:.3f} s; the last "
                                    f"frame starts at {times[-1]:.3f} s")
        if key == "settings":
            # The clip's length as the window shows it, Out less In in frame units: the whole slots
            # its span holds, from the movie's start to the end of its last picture. Where the pictures
            # fill the span (no lead before the first, no empty slots) that is ffprobe's count (a
            # cut movie's whole frames: its last picture may be one the data ends inside).
            rate = nominal_rate(movie)
            shown, how = shown_count(value, rate)
            start = probe("ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", movie).split()
            origin = float(start[0]) if name not in CONTINUED and start and start[0] != "N/A" else source_times[0]
            steps = sorted(b - a for a, b in zip(source_times, source_times[1:]))
            step = steps[len(steps) // 2] if steps else 1 / rate
            # Whole slots: a lead shorter than a frame (the encoder's sound priming) is none.
            slots = int((source_times[-1] + step - origin) * rate + 1e-3)
            row["program"] = shown if slots == count else None
            if shown is None:
                print(f"{name}: the settings pane names times ({how}): the clip's count is its export's", flush=True)
            else:
                print(f"{name}: the settings pane shows {shown} frames ({how}); the movie's span holds {slots} "
                      f"frame slots; ffprobe counts {count} pictures", flush=True)
                if shown != slots and not (cut and shown == slots - 1):
                    failures.append(f"{name}: the settings pane shows {shown} frames ({how}); the movie's span holds {slots} "
                                    f"frame slots (ffprobe counts {count} pictures)")
        if key == "false alert":
            failures.append(f"{name}: {value}")
        if key == "no alert":
            failures.append(f"{name}: no alert at import that the movie data ends early ({value})")
        if key == "alert" and name not in value:
            failures.append(f"{name}: the alert does not name the movie: {value!r}")
    for key, path in exported.items():
        shutil.copy(path, os.path.join(args.artefacts, os.path.basename(path)))

    sound = Sound(movie)
    if name in EDITED:
        sound.as_decoded(movie)
    if name in CONTINUED:
        # Each recording's sound lasts as long as its pictures: the joined sound spans them all.
        sound.start, sound.end = 0.0, count / nominal_rate(movie)
    whole = list(range(count))
    exported_count = len(frame_times(exported["whole"]))
    if cut and exported_count == count - 1:
        # The decoder also delivers the picture the data ends inside, as far as it goes: the clip
        # ends with the last whole one.
        whole = list(range(count - 1))
        print(f"{name}: the clip ends with its last whole picture, {count - 2}", flush=True)
    matcher = Matcher(thumbnails(movie))
    if len(matcher.source) != len(source_times):
        failures.append(f"{name}: ffprobe counts {len(source_times)} frames, ffmpeg decodes {len(matcher.source)}")
    row["export s"] = EXPORT_SECONDS.get(label)
    row["expected"] = len(whole)
    row["exported"], row["sound"], row["sound expected"] = check_export(
        name, "whole", exported["whole"], source_times, matcher, whole, sound, step_frame, failures)
    if row.get("program") is None:
        row["program"] = f"{row['exported']} (export)"
    if name in JOINS:
        row["at the join"] = check_join_sound(name, folder, exported["whole"], nominal_rate(movie), failures)
    for in_frame, out_frame in trims:
        check_export(name, f"trimmed {in_frame}-{out_frame}", exported[(in_frame, out_frame)], source_times, matcher,
                     list(range(in_frame, out_frame)), sound, step_frame if in_frame < (step_frame or 0) < out_frame else None,
                     failures)
        print(f"{name}: trimmed to [{in_frame}, {out_frame}): source frames {in_frame} ({source_times[in_frame]:.6f} s) "
              f"to {out_frame - 1} ({source_times[out_frame - 1]:.6f} s) expected", flush=True)
    return failures


# ---- the reading rules: AVIs cut short, "not coded" frames, times inside Matroska clusters ----

def make_cut_avi(codec, gop, percent):
    """A camera's AVI (`codec` with PCM sound, a key frame every `gop` pictures, large pictures)
    cut with `head -c` to `percent` % of its bytes."""
    def make(folder, path):
        whole = os.path.join(folder, "whole.avi")
        ffmpeg(*picture("320x180"), *tone(4), "-t", "4", "-c:v", codec, "-g", str(gop), "-q:v", "2",
               "-c:a", "pcm_s16le", whole)
        with open(whole, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[: len(data) * percent // 100])
    return make


def make_made_as(args, percent=100):
    """3 s of the picture with a tone in `args` (codec, sound and container options), cut with
    `head -c` to `percent` % of its bytes when below 100."""
    def make(folder, path):
        whole = os.path.join(folder, "whole" + os.path.splitext(path)[1])
        ffmpeg(*picture("320x180"), *tone(3), "-t", "3", *args, whole if percent < 100 else path)
        if percent < 100:
            with open(whole, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(data[: len(data) * percent // 100])
    return make


# Marks the listed pictures of an MPEG-4 part 2 AVI "not coded", as a capture program writes a
# dropped frame: the picture's header up to its coded flag, which becomes 0, then stuffing.
NOT_CODED_SCRIPT = r"""import subprocess, sys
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
"""


def make_not_coded(marks, gop):
    """A capture of 90 MPEG-4 part 2 pictures (3 s, PCM sound) whose pictures `marks` are "not
    coded"; where pictures are predicted from others (gop > 1), the source repeats the picture
    before each mark, as the capture would have shown it."""
    def make(folder, path):
        coded = os.path.join(folder, "coded.avi")
        w, h = 320, 180
        chain = f"[0:v]split[a][b];[a][b]hstack"
        for n in (marks if gop > 1 else []):
            chain += f",split[x{n}][y{n}];[x{n}][y{n}]freezeframes=first={n}:last={n}:replace={n - 1}"
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={w // 2}x{h}:rate=30", *tone(3), "-t", "3", "-filter_complex", chain,
               "-c:v", "mpeg4", "-g", str(gop), "-q:v", "3", "-c:a", "pcm_s16le", coded)
        script = os.path.join(folder, "not_coded.py")
        with open(script, "w") as f:
            f.write(NOT_CODED_SCRIPT)
        run(sys.executable, script, coded, path, ",".join(str(n) for n in marks))
    return make


# Rewrites the video blocks' times inside each cluster of a Matroska file: "zero" gives every block
# the cluster's own time, "backward" runs them from the cluster's latest time down to its earliest.
CLUSTER_TIMES_SCRIPT = r"""import sys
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
video = None
changed = 0
for eid, b, s in children(body, min(len(d), body + size)):
    if eid == 0x1654AE6B:
        for tid, tb, ts in children(b, b + s):
            if tid != 0xAE: continue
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
"""


def make_cluster_times(mode):
    """Matroska of 90 pictures (H.264 without B-frames, a key frame and a cluster every second) with
    AAC, its video blocks' times repeated ("zero") or run backwards ("backward") inside each cluster."""
    def make(folder, path):
        plain = os.path.join(folder, "plain.mkv")
        ffmpeg(*picture("320x180"), *tone(3), "-t", "3", "-c:v", "libx264", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
               "-c:a", "aac", plain)
        script = os.path.join(folder, "cluster_times.py")
        with open(script, "w") as f:
            f.write(CLUSTER_TIMES_SCRIPT)
        run(sys.executable, script, mode, plain, path)
    return make


# name, maker, import command, whether its data ends early, the frames not coded. The clip's frames
# are the container's: every whole picture of a cut file, every frame of a capture (a not-coded one
# showing the picture before it, the next one at the very first frame), on a timeline that runs at
# the stream's step.
READING = [
    *[(f"cut_{codec}_g{gop}_{percent}.avi", make_cut_avi(codec, gop, percent), "Import Files…", True, [])
      for codec in ("msmpeg4v2", "mpeg4") for gop in (1, 12) for percent in (40, 60, 80)],
    ("not_coded_one.avi", make_not_coded([20], 1), "Import Files…", False, [20]),
    ("not_coded_three.avi", make_not_coded([20, 21, 22], 1), "Import Files…", False, [20, 21, 22]),
    ("not_coded_in_gop.avi", make_not_coded([40], 12), "Import Files…", False, [40]),
    ("not_coded_first.avi", make_not_coded([0], 1), "Import Files…", False, [0]),
    ("not_coded_last.avi", make_not_coded([89], 1), "Import Files…", False, [89]),
    ("cluster_times_zero.mkv", make_cluster_times("zero"), "Import Files…", False, []),
    ("cluster_times_backward.mkv", make_cluster_times("backward"), "Import Files…", False, []),
    # A program stream (its streams announced only with their packets), an AVI whose pictures the
    # decoder reorders (no presentation times in the file), a camera's transport stream cut short.
    ("program_stream.mpg", make_made_as(["-c:v", "mpeg2video", "-q:v", "3", "-c:a", "mp2", "-f", "mpeg"]),
     "Import Files…", False, []),
    ("b_frames_mpeg4.avi", make_made_as(["-c:v", "mpeg4", "-q:v", "3", "-g", "12", "-bf", "2", "-c:a", "pcm_s16le"]),
     "Import Files…", False, []),
    ("cut_h264_60.mts", make_made_as(["-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
                                      "-mpegts_m2ts_mode", "1"], 60), "Import Files…", True, []),
]
READING_STEP = 1 / 30
CLUSTER_SLACK = 1024 / 48000  # a cluster whose time a sound block set starts up to a sound frame late


def one_reading_movie(args, work, shots, name, maker, command, cut, not_coded, row):
    """The movie made, imported, analysed and exported through the program's windows; its figures
    in `row`, the failures returned. Checks: the clip's count (the settings pane's, else the
    export's) is every whole picture of a cut file (the decoder also delivers the one the data ends
    inside) and every frame of a whole one; the export holds those frames in order, each matched to
    its source picture by content (a not-coded frame to the picture before it); its frames span the
    clip's frames at the stream's step (no frame longer than a step, but for the little a cluster
    starting late adds); its sound as long as its pictures."""
    label = os.path.splitext(name)[0]
    folder = os.path.join(work, label)
    os.makedirs(folder)
    movie = os.path.join(folder, name)
    maker(folder, movie)
    shutil.copy(movie, os.path.join(args.artefacts, "source-" + name))
    decoded = counted_frames(movie)
    slots = decoded + len(not_coded)  # a frame not coded has no picture of the decoder's
    row["decoder"] = decoded
    failures = []
    home = os.path.join(folder, "home")
    os.makedirs(home)
    program, log = road.start_program(args.executable, home, os.path.join(args.artefacts, label + "-quillane-lx.log"))
    notes = []
    try:
        exported = drive(program, args, home, movie, command, cut, [], shots, label, notes, row)["whole"]
    except Exception as e:
        row["export s"] = EXPORT_SECONDS.get(label)
        row["message"] = str(e)
        try:
            shots.take(label + "-failed")
        except Exception:
            pass
        program.dump(os.path.join(args.artefacts, label + "-accessible-tree.txt"))
        return [f"{name}: {e}"]
    finally:
        program.close()
        try:
            program.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            program.process.kill()
        log.close()
    shutil.copy(exported, os.path.join(args.artefacts, os.path.basename(exported)))
    row["export s"] = EXPORT_SECONDS.get(label)
    alert = next((value for key, value in notes if key == "alert"), None)
    row["message"] = alert or "-"
    for key, value in notes:
        print(f"{name}: {key}: {value}", flush=True)
        if key in ("false alert", "no alert"):
            failures.append(f"{name}: {key}: {value}")
    settings = next((value for key, value in notes if key == "settings"), None)
    shown, how = shown_count(settings or {}, 30.0)
    # The source's pictures in the decoder's order; frame n of the clip shows expected[n].
    matcher = Matcher(thumbnails(movie))
    if len(matcher.source) != decoded:
        failures.append(f"{name}: ffprobe counts {decoded} pictures, ffmpeg decodes {len(matcher.source)}")
    expected, picture = [], -1
    for n in range(slots):
        if n not in not_coded:
            picture += 1
        expected.append(max(picture, 0))
    matches = matcher.match(thumbnails(exported))
    got = [j for j, _ in matches]
    if cut and slots - 4 <= len(got) < slots:
        # The decoder also delivers the pictures the data ends inside, as far as they go, and the
        # ones it held after a lost picture: the clip ends with the last whole one before them.
        expected = expected[:len(got)]
    row["program"] = shown if shown is not None else f"{len(got)} (export)"
    row["exported"], row["expected"] = len(got), len(expected)
    row["first"], row["last"] = (got[0], got[-1]) if got else (None, None)
    worst = max((d for _, d in matches), default=0.0)
    print(f"{name}: the decoder delivers {decoded} pictures ({len(not_coded)} frames not coded); the settings pane shows "
          f"{shown} frames ({how}); {len(got)} frames exported, source pictures {row['first']}..{row['last']} (expected "
          f"{len(expected)}); worst picture difference {worst:.2f}", flush=True)
    if shown is not None and shown != len(expected):
        failures.append(f"{name}: the settings pane shows {shown} frames ({how}); the clip holds {len(expected)}")
    if got != expected:
        wrong = [(n, j, expected[n] if n < len(expected) else None) for n, j in enumerate(got)
                 if n >= len(expected) or j != expected[n]]
        failures.append(f"{name}: the export holds {len(got)} frames, expected {len(expected)}; first frames that differ "
                        f"(frame, source picture shown, expected): {wrong[:6]}")
    # The span on the continued timeline: the exported frames' times from the first.
    times = frame_times(exported)
    steps = [b - a for a, b in zip(times, times[1:])]
    span = (times[-1] - times[0] + READING_STEP) if times else 0.0
    row["span"] = span
    longest = max(steps, default=0.0)
    print(f"{name}: the export spans {span:.3f} s, its longest frame {longest * 1000:.1f} ms", flush=True)
    if abs(span - len(expected) * READING_STEP) > 0.05:
        failures.append(f"{name}: the export spans {span:.3f} s, its {len(expected)} frames "
                        f"{len(expected) * READING_STEP:.3f} s at the stream's step")
    if longest > READING_STEP + CLUSTER_SLACK + 0.001:
        k = steps.index(longest)
        failures.append(f"{name}: exported frame {k} lasts {longest * 1000:.1f} ms, longer than the stream's step")
    sound = Sound(exported)
    row["sound"] = sound.length
    if sound.length is not None and abs(sound.length - span) > sound.frame + CLUSTER_SLACK + 0.001:
        failures.append(f"{name}: the export's sound lasts {sound.length:.3f} s, its pictures {span:.3f} s")
    return failures


READING_HEAD = ["movie", "count (program / decoder)", "frames exported", "first and last source frame", "span (s)",
                "export (s)", "message"]


def reading_summary(name, row):
    def figure(key, form="{}"):
        return "-" if row.get(key) is None else form.format(row[key])
    return [name, f"{figure('program')} / {figure('decoder')}",
            f"{figure('exported')} of {figure('expected')}", f"{figure('first')}..{figure('last')}", figure("span", "{:.3f}"),
            figure("export s", "{:.1f}"), row.get("message", "-")]


def summary(name, cut, row):
    """The movie's line of the closing table: count (program / ffprobe), alert (seen, wanted),
    analysis, frames exported (of the clip's), sound length (export / wanted), export time."""
    def figure(key, form="{}"):
        return "-" if row.get(key) is None else form.format(row[key])
    at_join = row.get("at the join")
    join = ("-" if not at_join else
            " / ".join("none" if v is None else f"{v:+.1f} ms" for v in at_join))
    return [name, f"{figure('program')} / {figure('ffprobe')}", f"{row.get('alert', '-')} ({'yes' if cut else 'no'} wanted)",
            row.get("analysis", "-"),
            f"export failed (of {figure('expected')})" if row.get("exported") == "failed"
            else f"{figure('exported')} of {figure('expected')}",
            f"{figure('sound', '{:.3f}')} / {figure('sound expected', '{:.3f}')} s", join, figure("export s", "{:.1f}")]


SUMMARY_HEAD = ["movie", "count (program / ffprobe)", "alert", "analysis", "frames exported", "sound (export / wanted)",
                "sound at the join (before / after)", "export (s)"]


def compare_leap(rows, failures):
    """The leaping join exports in about the time the continuous one takes (the same 180 frames
    and 6 s of sound; the gap in its times holds nothing): within 3 times that, and 10 s more."""
    leap, plain = (rows.get(n, {}).get("export s") for n in ("join_leap.ts", "join_continuous.ts"))
    if leap is None or plain is None:
        return
    print(f"join_leap.ts: the export took {leap:.1f} s, the continuous join's {plain:.1f} s", flush=True)
    if leap > 3 * plain + 10:
        failures.append(f"join_leap.ts: the export took {leap:.1f} s, more than 3 times the continuous join's "
                        f"({plain:.1f} s) and 10 s: the gap in its times is being filled")


def main():
    args, shots = road.movie_road_arguments(__doc__)
    failures = []
    rows, table = {}, []
    with tempfile.TemporaryDirectory(prefix="quillane-road-frame-table.") as work:
        for name, maker, command, cut, trims, step_frame in MOVIES:
            if args.only and name not in args.only.split(","):
                continue
            started = time.monotonic()
            row = rows[name] = {}
            try:
                failures += one_movie(args, work, shots, name, maker, command, cut, trims, step_frame, row)
            except Exception as e:
                failures.append(f"{name}: {e}")
            print(f"{name}: {time.monotonic() - started:.0f} s on the road", flush=True)
            table.append(summary(name, cut, row))
            print(f"{name}: summary: " + "; ".join(f"{h} {v}" for h, v in zip(SUMMARY_HEAD[1:], table[-1][1:])), flush=True)
        reading_table = []
        for name, maker, command, cut, not_coded in READING:
            if args.only and name not in args.only.split(","):
                continue
            started = time.monotonic()
            row = {}
            try:
                failures += one_reading_movie(args, work, shots, name, maker, command, cut, not_coded, row)
            except Exception as e:
                failures.append(f"{name}: {e}")
            print(f"{name}: {time.monotonic() - started:.0f} s on the road", flush=True)
            reading_table.append(reading_summary(name, row))
            print(f"{name}: summary: " + "; ".join(f"{h} {v}" for h, v in zip(READING_HEAD[1:], reading_table[-1][1:])),
                  flush=True)
    compare_leap(rows, failures)
    for head, lines in ((SUMMARY_HEAD, table), (READING_HEAD, reading_table)):
        if not lines:
            continue
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for line in lines:
            print("| " + " | ".join(str(v) for v in line) + " |")
    sys.stdout.flush()
    return road.road_verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
