#!/usr/bin/python3
"""One frame everywhere in the window: the picture, the time code, steps and In/Out of the built
Quillane Lx name the same frame, on movies whose frames lie off a constant rate.

Each movie is made with ffmpeg; its pictures carry their frame number as a row of black and
white blocks (lowest bit on the left, in each half of the picture) above a magenta band that
shows where the picture lies on the screen. The movies: 30 fps at a constant rate (the
control, 10.2 s long), a phone's long first frame (0.1756 s, then 1/30 s), a 7/30 s gap after
frame 99, steps alternating between 25 and 45 ms, a phone's steps of 33.32 ms (a rate of 30.01,
above the 30 its time code counts at) and 29.97 fps H.264 with B-frames. A clip on its rate's
grid reads the rate's frame count; one off it each frame's own time in milliseconds.

Per movie, through the program's own windows: at three places a click on the timeline strip
(the frame whose span holds the clicked time is expected, or the nearest frame start where the frames lie on the rate's grid), then 30 presses of the Right arrow
key and 30 of Left (the pointer off the timeline, which would take the keys for its hover
preview). After each press the number read from the preview must become the next frame of
the movie (none skipped or repeated) and the time code must name it (the text of that frame's
own time in the clip's format) and differ from the one before: a pair that never comes fails
the movie's road once the hang guard ends the wait. Then Out on one frame (the picture goes to
the frame before, the time code with it) and In on another (the picture stays, read once the
settings pane shows In); then go to start and go to end (▶|) on the trimmed clip: the picture
shows the last frame kept and the time code names it, and steps back and on move both. The
settings pane's Duration reads the clip's length rounded to hundredths (10.20 s for the whole
constant-rate clip). After an analysis the split export of that trim must hold exactly the
frames from In up to Out, each at its own time. The figures per movie are printed as a table.

Duration is Out − In whatever the first frame's own time: after Out (In still the first frame)
Duration reads the length from the first frame to Out. A Matroska copy of the phone's frames
whose first frame lies at 0.021 s (after the sound's priming; millisecond times) is checked this
way too, the whole clip and after Out and In, without the clicks, steps and export. After Out the
time code never names the frame before while the picture still shows the frame Out was pressed
on: the road reads both while the picture goes and prints how long the pair it read lasted.

Runs inside an X server with a window manager and an accessibility bus (road.sh makes them).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillane_road as road  # noqa: E402
from quillane_road import RoadError, click, enabled, extents, run, wait_for  # noqa: E402
from quillane_road_movies import import_movie  # noqa: E402
from quillane_road_frame_table import TIME_CODE, analyse, bar_button, export, frame_times, settings_values  # noqa: E402

BITS = 10
WIDTH, HEIGHT = 640, 360
STEPS = 30
TOLERANCE = 0.001  # an exported frame's time, s

# name, frames, the frames' times in 90 kHz ticks for ffmpeg and for the checks (None: the
# rate's grid), rate, B-frames, the frames the timeline is clicked on, (In, Out). The trims keep
# a length whose hundredths a cut would get wrong.
MOVIES = [
    ("constant_30.mp4", 306, None, None, "30", 0, (35, 60, 110), (40, 96)),
    ("long_first_frame.mp4", 300, "if(eq(N,0),0,15804+3000*(N-1))", lambda n: 0 if n == 0 else 15804 + 3000 * (n - 1), "30", 0,
     (31, 120, 255), (107, 140)),
    ("gap_after_99.mp4", 200, "3000*N+if(gte(N,100),18000,0)", lambda n: 3000 * n + (18000 if n >= 100 else 0), "30", 0,
     (31, 88, 150), (95, 130)),
    ("alternating_25_45.mp4", 150, "floor(N/2)*6300+mod(N,2)*2250", lambda n: n // 2 * 6300 + n % 2 * 2250, "30", 0,
     (31, 64, 110), (41, 102)),
    ("b_frames_2997.mp4", 150, None, None, "30000/1001", 3, (33, 75, 110), (40, 96)),
    # A phone's frames 33.32 ms apart (2999 ticks): evenly, at 30.01 per second.
    ("phone_3332.mp4", 150, "2999*N", lambda n: 2999 * n, "30", 0, (31, 75, 110), (41, 102)),
    # The same frames with sound copied to Matroska, the first frame at 0.021 s: each frame's time
    # as the file holds it (whole milliseconds); no clicks or steps.
    ("phone_3332_late.mkv", 150, "2999*N", "file", "30", 0, (), (41, 102)),
]
# The Matroska copies (of an MP4 with AAC sound): the first frame's time (s) in the copy. Only
# In, Out and Duration are checked on them.
LATE_COPIES = {"phone_3332_late.mkv": 0.021}
# The movies whose frames the program keeps on a rate's grid (a click goes to the nearest frame's
# start); the others follow their frame tables (a click shows the frame whose span holds it).
ON_GRID = {"constant_30.mp4", "b_frames_2997.mp4", "phone_3332.mp4"}
# The movies whose time codes count frames at the rate (the others read milliseconds).
FRAME_COUNTS = {"constant_30.mp4", "b_frames_2997.mp4"}
# The settings pane's Duration of the whole constant-rate clip: 306 frames at 30 fps.
WHOLE_DURATION = {"constant_30.mp4": "0m 10.20s", "phone_3332_late.mkv": "0m 05.00s"}


def make_movie(path, frames, pts, rate, b_frames, sound=False):
    """The numbered movie: 20 x 2 cells drawn per frame (the upper row the number's bits twice,
    the lower one magenta), scaled up without blending. A late copy is an MP4 of the same
    frames with AAC sound, copied to Matroska: the sound's priming puts the first frame late."""
    name = os.path.basename(path)
    if name in LATE_COPIES:
        source = os.path.splitext(path)[0] + "-source.mp4"
        make_movie(source, frames, pts, rate, b_frames, sound=True)
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-c", "copy", path)
        first = frame_times(path)[0]
        if abs(first - LATE_COPIES[name]) > 0.0005:
            raise RoadError(f"{name}: the copy's first frame lies at {first:.4f} s, not {LATE_COPIES[name]} s")
        return
    bit = "255*mod(floor(N/pow(2,mod(X,10))),2)"
    cells = (f"color=c=black:size=20x2:rate={rate},trim=end_frame={frames},format=rgb24,"
             f"geq=r='if(eq(Y,0),{bit},255)':g='if(eq(Y,0),{bit},0)':b='if(eq(Y,0),{bit},255)',"
             f"scale={WIDTH}:{HEIGHT}:flags=neighbor,setsar=1,format=yuv420p")
    timing = ["-r", rate]
    if pts:
        cells += f",settb=1/90000,setpts='{pts}'"
        timing = ["-fps_mode", "passthrough", "-enc_time_base", "1/90000", "-video_track_timescale", "90000"]
    audio = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30"] if sound else []
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", cells, *audio, *timing, "-c:v", "libx264",
        "-bf", str(b_frames), "-crf", "12", "-pix_fmt", "yuv420p", *(["-c:a", "aac", "-shortest"] if sound else []), path)


def numbers_of_movie(movie):
    """The number each decoded frame of a movie carries in the left half of its picture (the
    split export's unprocessed half), in decoding order."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-map", "0:v:0", "-vf",
                          f"crop=iw/2:ih/2:0:0,scale={BITS}:1:flags=area,format=gray", "-fps_mode", "passthrough",
                          "-f", "rawvideo", "-"], check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return [sum(1 << b for b in range(BITS) if out[i + b] > 128) for i in range(0, len(out) - BITS + 1, BITS)]


# ---- the screen ----

def grab(x, y, w, h):
    """The screen's pixels in a rectangle, as RGB bytes."""
    return road.screen().grab(x, y, w, h)


class Preview:
    """Where the picture lies on the screen (found by its magenta band) and the number it shows."""

    def __init__(self, main, bar):
        mx, my, mw, _ = extents(main)
        # Above the preview bar (the timeline's thumbnails show the band too).
        mh = extents(bar)[1] - my
        data = grab(mx, my, mw, mh)
        xs, ys = [], []
        for y in range(0, mh, 2):
            row = y * mw * 3
            for x in range(0, mw, 2):
                r, g, b = data[row + 3 * x], data[row + 3 * x + 1], data[row + 3 * x + 2]
                if r > 200 and g < 60 and b > 200:
                    xs.append(x)
                    ys.append(y)
        if len(xs) < 100:
            raise RoadError("no picture of the movie in the window (its magenta band is not seen)")
        left, right, top, bottom = min(xs), max(xs), min(ys), max(ys)
        self.x, self.w = mx + left, right - left + 1
        band = bottom - top + 1
        # The blocks' row: the middle of the upper half, above the band.
        self.y = my + top - band // 2
        print(f"the picture lies at x {self.x}..{self.x + self.w - 1}, the blocks' row at y {self.y}", flush=True)

    def number(self):
        data = grab(self.x, self.y, self.w, 1)
        n = 0
        for b in range(BITS):
            x = int((2 * b + 1) * self.w / (4 * BITS))
            if sum(data[3 * x:3 * x + 3]) > 3 * 128:
                n |= 1 << b
        return n


class Strip:
    """The timeline's strip of the whole movie: its green frame around the (untrimmed) clip."""

    def __init__(self, main, preview):
        mx, my, mw, mh = extents(main)
        top = preview.y + 40
        data = grab(mx, top, mw, my + mh - top)
        h = my + mh - top
        best = None
        for y in range(h):
            row = y * mw * 3
            xs = [x for x in range(mw) if data[row + 3 * x] < 60 and data[row + 3 * x + 1] > 200 and data[row + 3 * x + 2] < 60]
            if len(xs) > mw // 2 and (best is None or len(xs) > best[2]):
                best = (y, xs, len(xs))
        if best is None:
            raise RoadError("no green frame of the clip on the timeline")
        y, xs, _ = best
        self.left, self.right = mx + min(xs), mx + max(xs)
        greens = [yy for yy in range(h) if data[yy * mw * 3 + 3 * (min(xs) + 1)] < 60 and
                  data[yy * mw * 3 + 3 * (min(xs) + 1) + 1] > 200 and data[yy * mw * 3 + 3 * (min(xs) + 1) + 2] < 60]
        # The middle of the thumbnails' row, inside the frame.
        self.y = top + (min(greens) + max(greens)) // 2 if greens else top + y + 20
        print(f"the timeline strip lies at x {self.left}..{self.right}, clicked at y {self.y}", flush=True)

    def x_of(self, seconds, duration):
        return self.left + 1 + (self.right - self.left - 2) * seconds / duration


# ---- the time code ----

def smpte_rate(rate):
    """The counting rate of the clip's time-code format: 30000/1001 for 29.97, else 30."""
    return 30000 / 1001 if abs(rate - 29.97) < 0.01 else 30.0


def count_of(seconds, rate):
    return int(round(seconds * 1e7) * 1e-7 * smpte_rate(rate) + 1e-4)


def duration_text(seconds):
    """The settings pane's Duration: rounded to hundredths on whole microseconds."""
    hundredths = (int(round(seconds * 1e6)) + 5000) // 10000
    h, m, s, c = hundredths // 360000, hundredths // 6000 % 60, hundredths // 100 % 60, hundredths % 100
    return f"{h}h {m}m {s:02d}.{c:02d}s" if h else f"{m}m {s:02d}.{c:02d}s"


class Movie:
    def __init__(self, name, path, ticks, rate_text):
        self.name = name
        self.times = frame_times(path)
        num, _, den = rate_text.partition("/")
        self.rate = float(num) / float(den or 1)
        # The clip's frame arithmetic: n / rate on the rate's grid, else each frame's own time.
        n = len(self.times)
        self.constant = name in ON_GRID
        self.counts = name in FRAME_COUNTS
        if ticks == "file":
            self.clip_times = sorted(self.times)
        else:
            self.clip_times = [k / self.rate for k in range(n)] if ticks is None else [ticks(k) / 90000 for k in range(n)]
        # The length the timeline shows: the shorter of the video's and the movie's.
        out = run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration:format=duration",
                  "-of", "csv=p=0", path)
        self.duration = min(float(v) for v in out.replace(",", " ").split() if v not in ("N/A", ""))

    def count(self, frame, origin=0):
        return count_of(self.clip_times[frame] - self.clip_times[origin], self.rate)

    def named(self, text, origin=0):
        """The frames whose time code (from frame `origin`) the text is: the frame count at the rate
        where the clip reads frame counts, else the frame's own time; none in the other form."""
        if not self.counts:
            return [n for n in range(len(self.times)) if road.names_own_time(text, self.clip_times[n] - self.clip_times[origin])]
        c = road.count_in(text)
        return [n for n in range(len(self.times)) if c is not None and self.count(n, origin) == c]

    def clicked(self, seconds):
        """The frame a click at a time of the movie shows: the nearest frame start on the rate's
        grid (the clip's rounding), else the frame whose span holds the time."""
        if self.constant:
            step = self.clip_times[1] - self.clip_times[0]
            return min(len(self.times) - 1, int(seconds / step + 0.5))
        return max([n for n, t in enumerate(self.clip_times) if t <= seconds + 1e-6] or [0])

    def length(self, in_frame, out_frame):
        """The length of the frames from In up to Out."""
        end = self.clip_times[out_frame] if out_frame < len(self.clip_times) else self.duration
        return end - self.clip_times[in_frame]


# ---- the road ----

def settled(what, read, good):
    """The (picture, time code) pair once it is `good`: the frame expected, or any frame, with
    the time code naming it. The time limit only guards a hang: a pair that never comes (a frame
    skipped, shown again, or a time code that names another) fails the movie's road, naming
    the last pair read."""
    last = [(None, None)]

    def looked():
        last[0] = read()
        return last[0] if good(last[0]) else None
    try:
        return wait_for(what, looked, step=0.02)
    except RoadError as e:
        raise RoadError(f"{e}: the picture shows frame {last[0][0]}, the time code reads {last[0][1]}") from None


class TimeCode:
    """The play head's time code: the label in the preview bar's row."""

    def __init__(self, program, main, near):
        y = extents(near)[1]
        self.label = program.one("the play head's time code", "label", within=main,
                                 where=lambda a: abs(extents(a)[1] - y) < 20 and TIME_CODE.match(a.name or ""))

    def text(self):
        return self.label.name


def pointer_to(x, y):
    run("xdotool", "mousemove", "--sync", str(int(x)), str(int(y)))


def not_yet(look):
    """The look's finding; None where it finds nothing yet."""
    try:
        return look()
    except RoadError:
        return None


def drive(program, movie_path, movie, clicks, trim, shots, label, args, home):
    """Clicks, steps and the trim through the windows; the figures and the exported trim."""
    import_movie(program, "Import…", movie_path, shots, label)
    main = wait_for("the main window", lambda: program.window("Quillane Lx"), 60)
    # The window has the keys: activated once, then the pointer rests on the picture.
    ids = run("xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid), "--name", "^Quillane Lx$").split()
    if ids:
        run("xdotool", "windowactivate", "--sync", ids[0])
    step = bar_button(program, main, "Step forward")
    # Each is looked for until it is drawn: a look that finds none yet is no verdict.
    preview = wait_for("the movie's picture (its magenta band in the preview)", lambda: not_yet(lambda: Preview(main, step)), 30)
    strip = wait_for("the timeline's strip", lambda: not_yet(lambda: Strip(main, preview)), 30)
    rest = (preview.x + preview.w // 2, preview.y + 30)
    fig = {"steps": 0, "skipped": 0, "repeated": 0, "unchanged": 0, "disagree": 0, "failures": [], "clicks": [],
           "durations": []}
    code = TimeCode(program, main, step)

    def read():
        return preview.number(), code.text()

    def look(what, expected=None, origin=0):
        """The frame on screen and the time code (counted from frame `origin`, the clip's start)
        once they agree, on the `expected` frame where the road knows it."""
        began = time.monotonic()
        shown, text = settled(f"frame {'and time code' if expected is None else expected} after {what}", read,
                              lambda st: st[0] is not None and st[0] in movie.named(st[1], origin) and expected in (None, st[0]))
        if time.monotonic() - began > 2:
            print(f"{movie.name}: {what}: frame {shown}, {text} after {time.monotonic() - began:.1f} s", flush=True)
        named = movie.named(text, origin)
        gap = 0 if shown in named else (min(abs(shown - n) for n in named) if named else len(movie.times))
        if gap:
            fig["failures"].append(f"{what}: the picture shows frame {shown}, the time code {text} names "
                                   f"{named[:3] or 'no frame'}")
        fig["disagree"] = max(fig["disagree"], gap)
        return shown, text

    def duration_reads(what, expected):
        """The settings pane's Duration once it reads `expected` (a text that never does fails the
        movie's road, naming the last one read)."""
        last = [None]

        def looked():
            last[0] = settings_values(program, main).get("Duration")
            return last[0] if last[0] == expected else None
        try:
            wait_for(f"the settings pane's Duration {expected} {what}", looked)
        except RoadError as e:
            fig["failures"].append(f"{e}: it reads {last[0]}")
        fig["durations"].append((what, last[0]))

    shown, text = look("the import")
    if movie.name in WHOLE_DURATION:
        duration_reads("of the whole clip", WHOLE_DURATION[movie.name])
    # The form of the time code: a frame count on the rate's grid, else milliseconds.
    if (road.own_time_in(text) is None) != movie.counts:
        fig["failures"].append(f"the time code {text} is not in the clip's form ({'frames' if movie.counts else 'milliseconds'})")
    for k in clicks:
        # Where frame k is furthest from its neighbours, a pixel either way: its start where the
        # click rounds to the nearest frame (the rate's grid), else the middle of its span.
        end = movie.clip_times[k + 1] if k + 1 < len(movie.clip_times) else movie.duration
        seconds = movie.clip_times[k] + (0.0 if movie.constant else 0.5) * (end - movie.clip_times[k])
        x = strip.x_of(seconds, movie.duration)
        pointer_to(x, strip.y)
        run("xdotool", "click", "1")
        pointer_to(*rest)
        expected = movie.clicked((int(x) - strip.left - 1) / (strip.right - strip.left - 2) * movie.duration)
        shown, text = look(f"a click at {seconds:.4f} s", expected)
        fig["clicks"].append((k, shown, text))
        if shown != expected:
            fig["failures"].append(f"a click at {seconds:.4f} s (x {x:.1f}) shows frame {shown}, expected {expected}")
        shots.take(f"{label}-click-{k}")
        for direction, key in ((+1, "Right"), (-1, "Left")):
            for i in range(STEPS):
                run("xdotool", "key", key)
                now, after = look(f"{key} {i + 1} from frame {k}", shown + direction)
                fig["steps"] += 1
                if now == shown:
                    fig["repeated"] += 1
                    fig["failures"].append(f"{key} {i + 1} from frame {k}: frame {now} shown again")
                elif now != shown + direction:
                    fig["skipped"] += abs(now - shown) - 1
                    fig["failures"].append(f"{key} {i + 1} from frame {k}: frame {shown} to frame {now}")
                if after == text:
                    fig["unchanged"] += 1
                    fig["failures"].append(f"{key} {i + 1} from frame {k}: frames {shown} and {now} both read {text}")
                shown, text = now, after
            shots.take(f"{label}-after-{key}-from-{k}")
    # Out, then In, each on a frame reached by a click and steps.
    in_frame, out_frame = trim
    pairs = {}
    for what, frame, button in (("Out", out_frame, "Out"), ("In", in_frame, "In")):
        base = frame - 3
        end = movie.clip_times[base + 1]
        x = strip.x_of(movie.clip_times[base] + 0.3 * (end - movie.clip_times[base]), movie.duration)
        pointer_to(x, strip.y)
        run("xdotool", "click", "1")
        pointer_to(*rest)
        shown, text = look(f"the click before {what}",
                           movie.clicked((int(x) - strip.left - 1) / (strip.right - strip.left - 2) * movie.duration))
        for _ in range(10):
            if shown >= frame:
                break
            run("xdotool", "key", "Right")
            shown, text = look(f"a step to {what}", shown + 1)
        b = bar_button(program, main, button)
        wait_for(f"{button} to be enabled", lambda: enabled(b), 10)
        on_screen = shown
        # The settings pane shows the button's work: In leaves the picture where it is, so the
        # pair is read once In reached the settings.
        before = settings_values(program, main).get(what)
        click(b)
        if what == "Out":
            fig["early"] = early_time_code(read, movie, on_screen)
        pointer_to(*rest)
        wait_for(f"the settings pane's {what} after {what}", lambda: settings_values(program, main).get(what) != before)
        # The picture goes to the last frame kept after Out and stays after In; the time code names
        # it, counted from the clip's start (In's frame after In).
        expected = on_screen - 1 if what == "Out" else on_screen
        shown, text = look(f"{what} on frame {on_screen}", expected, in_frame if what == "In" else 0)
        pairs[what] = (on_screen, shown, text)
        shots.take(f"{label}-after-{what}")
        if what == "Out":
            # In is still the first frame: Duration is the length from its own time to Out.
            duration_reads(f"of frames 0 to {frame} (Out)", duration_text(movie.length(0, frame)))
    values = settings_values(program, main)
    for what in ("In", "Out"):
        frame = pairs[what][0]
        named = movie.named(values.get(what, ""))
        pairs[what] += (values.get(what),)
        if frame not in named:
            fig["failures"].append(f"{what} pressed on frame {frame}: the settings show {values.get(what)}, which names "
                                   f"{named[:3] or 'no frame'}")
    duration_reads(f"of frames {in_frame} to {out_frame}", duration_text(movie.length(in_frame, out_frame)))
    # Go to start, then go to end on the trimmed clip: the last frame kept, its time code; the
    # steps back and on from there move picture and time code together.
    pointer_to(*rest)
    click(bar_button(program, main, "Go to start"))
    look("go to start on the trimmed clip", in_frame, in_frame)
    click(bar_button(program, main, "Go to end"))
    pointer_to(*rest)
    shown, text = look("go to end on the trimmed clip", out_frame - 1, in_frame)
    pairs["End"] = (out_frame, shown, text)
    shots.take(f"{label}-after-go-to-end")
    previous = text
    for key, expected in (("Left", out_frame - 2), ("Right", out_frame - 1)):
        run("xdotool", "key", key)
        now, after = look(f"{key} after go to end", expected, in_frame)
        fig["steps"] += 1
        if after == previous:
            fig["unchanged"] += 1
            fig["failures"].append(f"{key} after go to end: the time code stays {after}")
        previous = after
    fig["pairs"] = pairs
    if movie.name in LATE_COPIES:
        return fig
    analyse(program, args, main, shots, label)
    fig["export"] = export(program, args, home, shots, label, f"{label}-trim")
    return fig


def early_time_code(read, movie, on_screen):
    """Right after Out on frame `on_screen`: how often, and for how long (ms), the time code read
    (twice, the same, around the picture) named the frame before while the picture still showed
    `on_screen`, until the picture leaves it. A figure: the label is read from the program, the
    picture from the screen, which the program paints a moment later."""
    began = time.monotonic()
    seen = []
    while time.monotonic() - began < 10:
        before = read()[1]
        shown, after = read()
        if shown != on_screen:
            break
        named = movie.named(after)
        if before == after and on_screen - 1 in named and on_screen not in named:
            seen.append(time.monotonic() - began)
    return len(seen), (seen[-1] - seen[0]) * 1000 if seen else 0.0


def check_export(movie, exported, in_frame, out_frame, fig):
    numbers = numbers_of_movie(exported)
    times = frame_times(exported)
    expected = list(range(in_frame, out_frame))
    fig["exported"] = (numbers[0], numbers[-1], len(numbers)) if numbers else None
    if numbers != expected:
        fig["failures"].append(f"the trimmed export holds frames {numbers[:3]}..{numbers[-3:]} ({len(numbers)}), "
                               f"expected {in_frame}..{out_frame - 1} ({len(expected)})")
        return
    worst = max(abs((t - times[0]) - (movie.times[n] - movie.times[in_frame])) for t, n in zip(times, numbers))
    fig["worst_time"] = worst
    if worst > TOLERANCE:
        fig["failures"].append(f"the trimmed export's frames lie up to {worst * 1000:.3f} ms from their source times")


def one_movie(args, work, shots, name, frames, pts, ticks, rate, b_frames, clicks, trim):
    label = os.path.splitext(name)[0]
    folder = os.path.join(work, label)
    os.makedirs(folder)
    path = os.path.join(folder, name)
    began = time.monotonic()
    make_movie(path, frames, pts, rate, b_frames)
    movie = Movie(name, path, ticks, rate)
    numbers = numbers_of_movie(path)
    if numbers != list(range(frames)) or len(movie.times) != frames:
        raise RoadError(f"{name}: the movie made carries the numbers {numbers[:5]}..{numbers[-5:]} ({len(movie.times)} frames)")
    home = os.path.join(folder, "home")
    os.makedirs(home)
    program, log = road.start_program(args.executable, home, os.path.join(args.artefacts, label + "-quillane-lx.log"))
    print(f"{name}: made, checked and the program started in {time.monotonic() - began:.1f} s", flush=True)
    try:
        fig = drive(program, path, movie, clicks, trim, shots, label, args, home)
    except Exception:
        road.keep_failed_state(program, shots, args.artefacts, label)
        raise
    finally:
        closing = time.monotonic()
        road.end_program(program, log)
        print(f"{name}: the program ended {time.monotonic() - closing:.1f} s after its window was closed", flush=True)
    if "export" in fig:
        shutil.copy(fig["export"], os.path.join(args.artefacts, os.path.basename(fig["export"])))
        check_export(movie, fig["export"], trim[0], trim[1], fig)
    return fig


def main():
    args, shots = road.movie_road_arguments(__doc__)
    failures = []
    rows = []
    with tempfile.TemporaryDirectory(prefix="quillane-road-window-frames.") as work:
        for name, frames, pts, ticks, rate, b_frames, clicks, trim in MOVIES:
            if args.only and name not in args.only.split(","):
                continue
            started = time.monotonic()
            try:
                fig = one_movie(args, work, shots, name, frames, pts, ticks, rate, b_frames, clicks, trim)
                failures += [f"{name}: {f}" for f in fig["failures"]]
                rows.append((name, fig))
            except Exception as e:
                failures.append(f"{name}: {e}")
            print(f"{name}: {time.monotonic() - started:.0f} s on the road", flush=True)
    print("movie | steps | skipped | repeated | time code unchanged | largest picture/time-code gap (frames) | "
          "clicks (frame: shown, time code) | Out (frame on screen: picture after, time code, settings' Out) | In | "
          "go to end (Out: picture, time code) | Durations | export | time code of the frame before over the picture of "
          "Out's frame (readings, ms)", flush=True)
    for name, fig in rows:
        clicks = "; ".join(f"{k}: {s} {t}" for k, s, t in fig["clicks"])
        pairs = fig.get("pairs", {})
        show = lambda w: (f"{pairs[w][0]}: {pairs[w][1]} {pairs[w][2]}" + (f", {w} {pairs[w][3]}" if len(pairs[w]) > 3 else "")
                          if w in pairs else "-")
        durations = "; ".join(f"{w}: {t}" for w, t in fig.get("durations", []))
        exported = fig.get("exported")
        held = f"frames {exported[0]}..{exported[1]} ({exported[2]})" if exported else "-"
        if "worst_time" in fig:
            held += f", times within {fig['worst_time'] * 1000:.3f} ms"
        print(f"{name} | {fig['steps']} | {fig['skipped']} | {fig['repeated']} | {fig['unchanged']} | {fig['disagree']} | {clicks} | "
              f"{show('Out')} | {show('In')} | {show('End')} | {durations} | {held} | {fig.get('early', '-')}", flush=True)
    return road.road_verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
