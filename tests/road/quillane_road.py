#!/usr/bin/python3
"""The road a person goes through the built Quillane Lx, from outside its process.

Starts the program as a person starts it, finds its widgets through the desktop's
accessibility bus (role and visible text) and works them with real mouse and keyboard events
(xdotool): File > Import... through the file dialog, Analyze in the preview pane, the Stab
and L|R modes, File > Export Clip... and Export, first into a folder it may not write (the
panel must tell why), then into a writable one; then In and a click where Out is (the
trim row must not move when Analyze appears). Then it checks the exported movie: frame
count and duration of the clip, its sound, and residual shake below half the input's,
measured from the pictures by quillane_stab_bench --measure. A screenshot of the screen is
kept after every step.

Runs inside an X server with a window manager and an accessibility bus (road.sh makes them).
"""
import argparse
import ctypes
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import pyatspi


class RoadError(Exception):
    pass


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout


# A wait's time limit only guards against a hang: a loaded machine is slow, not wrong.
HANG_GUARD = 240


def poll_for(predicate, span, step=0.2):
    """The predicate's first true value within `span` seconds, else None: for a step to be
    tried again (never a verdict)."""
    end = time.monotonic() + span
    while True:
        try:
            value = predicate()
        except RoadError:
            raise
        except Exception:  # the accessible tree changes under us; ask again
            value = None
        if value or time.monotonic() > end:
            return value or None
        time.sleep(step)


def wait_for(what, predicate, timeout=None, step=0.2):
    """The predicate's first true value. `timeout` (seconds) is a guard against a hang, at least
    HANG_GUARD; a RoadError from the predicate ends the wait at once."""
    timeout = max(timeout or 0, HANG_GUARD)
    value = poll_for(predicate, timeout, step)
    if not value:
        raise RoadError(f"no {what} after {timeout:.0f} s (a hang guard)")
    return value


# ---- the accessible tree ----

def walk(acc, depth=0, max_depth=40):
    if acc is None or depth > max_depth:
        return
    yield acc
    for i in range(acc.childCount):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, max_depth)


def extents(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def showing(acc):
    states = acc.getState()
    return states.contains(pyatspi.STATE_SHOWING) and extents(acc)[2] > 0


def enabled(acc):
    return acc.getState().contains(pyatspi.STATE_ENABLED)


def checked(acc):
    return acc.getState().contains(pyatspi.STATE_CHECKED)


def focused(acc):
    return acc.getState().contains(pyatspi.STATE_FOCUSED)


def text_of(acc):
    """The text an accessible shows, read whole by one question on the bus (its length and then
    its characters, asked apart, read a label that changes between them half old, half new)."""
    try:
        t = acc.queryText()
    except NotImplementedError:
        return acc.name
    return t.getText(0, -1)


def whole_text(acc, parse, tries=50, step=0.02):
    """What parse() makes of the text of `acc` read whole (text_of); a text it cannot read (None:
    empty, another text) is read again, never taken as a value. None when no reading parsed in
    `tries`."""
    for _ in range(tries):
        value = parse(text_of(acc) or "")
        if value is not None:
            return value
        time.sleep(step)
    return None


def settled_text(acc, parse=None, tries=50, step=0.02):
    """The text of `acc` read twice alike in a row (a label the program is changing reads again),
    and, with `parse`, what parse() makes of it: a text parse() cannot read (None) is read again,
    never taken as a value. None when no reading settled in `tries`."""
    last = None
    for _ in range(tries):
        text = text_of(acc)
        if text is not None and text == last:
            value = text if parse is None else parse(text)
            if value is not None:
                return value
        last = text
        time.sleep(step)
    return None


class Program:
    """The running program and its accessible application."""

    def __init__(self, executable, env, log, err=None):
        """Standard output goes to `log`, standard error to `err` (to `log` without one)."""
        self.process = subprocess.Popen([executable], env=env, stdout=log,
                                        stderr=err if err is not None else subprocess.STDOUT)
        self.app = wait_for("Quillane Lx on the accessibility bus", self._find_app)

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.get_process_id() == self.process.pid:
                return a
        return None

    def dump(self, path):
        """The accessible tree of every window, for a failed road's report."""
        with open(path, "w") as out:
            for w in self.windows():
                for a in walk(w):
                    try:
                        depth = 0
                        p = a
                        while p is not None and p != w:
                            p = p.parent
                            depth += 1
                        out.write(f"{'  ' * depth}{a.getRoleName()} {a.name!r} {extents(a)} "
                                  f"{'enabled' if enabled(a) else 'disabled'}{' checked' if checked(a) else ''}\n")
                    except Exception as e:
                        out.write(f"? {e}\n")

    def close(self):
        """Closes the main window as the window manager's close key does."""
        try:
            # The shown one: a hidden window of the same name is never made active, and the
            # activation would wait for it before the key goes to whichever window has the focus.
            ids = run("xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^Quillane Lx$").split()
            if ids:
                run("xdotool", "windowactivate", "--sync", ids[0], "key", "alt+F4")
        except subprocess.CalledProcessError:
            pass

    def windows(self):
        return [self.app.getChildAtIndex(i) for i in range(self.app.childCount)]

    def window(self, title):
        for w in self.windows():
            if w is not None and w.name == title and showing(w):
                return w
        return None

    def find(self, role, name=None, within=None, where=None):
        """The showing widgets of the role or roles (and name), in tree order."""
        roles = (role,) if isinstance(role, str) else role
        roots = [within] if within is not None else self.windows()
        found = []
        for root in roots:
            for a in walk(root):
                try:
                    if a.getRoleName() not in roles or (name is not None and a.name != name) or not showing(a):
                        continue
                    if where is None or where(a):
                        found.append(a)
                except Exception:
                    continue
        return found

    def one(self, what, role, name=None, within=None, where=None, timeout=None, pick=None):
        def look():
            found = self.find(role, name, within, where)
            if not found:
                return None
            return pick(found) if pick else found[0]
        return wait_for(what, look, timeout)


def movie_road_arguments(description):
    """The arguments of a road over several movies (--executable, --artefacts, --only and the
    time limits of analysis and export), with its artefacts folder emptied; the arguments and
    the screenshots' keeper."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--executable", required=True, help="the built quillane-lx")
    parser.add_argument("--artefacts", required=True, help="folder of the screenshots, the program's logs and the movies")
    parser.add_argument("--bench", help="unused")
    parser.add_argument("--only", help="movie names, comma-separated")
    parser.add_argument("--analysis-timeout", type=float, default=180)
    parser.add_argument("--export-timeout", type=float, default=180)
    args = parser.parse_args()
    shutil.rmtree(args.artefacts, ignore_errors=True)
    os.makedirs(args.artefacts)
    return args, Shots(args.artefacts)


def road_verdict(failures):
    """Prints the failures (or that the road passed); the exit status."""
    if failures:
        print("road: " + "\n      ".join(failures), file=sys.stderr)
        print(f"road: {len(failures)} failures", file=sys.stderr)
        return 1
    print("road: passed")
    return 0


def keep_failed_state(program, shots, artefacts, label):
    """A screenshot and the accessible tree of a road that failed (best effort)."""
    try:
        shots.take(label + "-failed")
    except Exception:
        pass
    program.dump(os.path.join(artefacts, label + "-accessible-tree.txt"))


def start_program(executable, home, log_path):
    """The program started in the real X window with a home of its own and its accessibility on;
    its output goes to log_path. Returns the program and the open log."""
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    log = open(log_path, "w")
    try:
        return Program(executable, env, log), log
    except Exception:
        log.close()
        raise


def end_program(program, log, timeout=30):
    """Closes the program's window and waits for it to end (ended by force after `timeout` s)."""
    program.close()
    try:
        program.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        program.process.kill()
    log.close()


# ---- input from outside the process ----

def click(acc):
    """A left click in the middle of the widget: the X server hands the program the pointer's
    move before the press, in order. What the click does is for the caller to wait for."""
    x, y, w, h = extents(acc)
    run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2))
    run("xdotool", "click", "1")


def keys(*names):
    """Keys to the focused window, in order after every earlier click and key; their effect is
    for the caller to wait for."""
    run("xdotool", "key", "--delay", "60", *names)


class Mistyped(RoadError):
    pass


def type_text(text, field):
    """Types `text` into the focused text `field`, in place of what it held, and reads it back:
    the field holds exactly the text before anything (Return) follows. A field that shows a
    stray or lost key is cleared and typed again. The keys wait for the field to have the focus
    (a click on it that the program has not handled yet would send them elsewhere)."""
    def reads(expected):
        shown = text_of(field) or ""
        if shown == expected:
            return True
        if not expected.startswith(shown):
            raise Mistyped(f"the field reads {shown!r}, not {expected!r}")
        return None  # keys still on their way
    wait_for("the text field to have the focus", lambda: focused(field), step=0.05)
    for attempt in range(3):
        run("xdotool", "key", "ctrl+a", "BackSpace")
        wait_for("an empty text field", lambda: text_of(field) == "", step=0.05)
        run("xdotool", "type", "--delay", "15", text)
        try:
            wait_for(f"the typed text {text!r} in its field", lambda: reads(text), step=0.05)
            return
        except Mistyped as e:
            print(f"typing again: {e}", flush=True)
            if attempt == 2:
                raise


def count_in(text):
    """The units a time code text counts (hours, minutes, seconds at 30 and the frames); None for
    a text of a frame's own time (own_time_in)."""
    m = re.match(r"^(\d\d):(\d\d):(\d\d)[:;.](\d\d\d?)$", text or "")
    if not m or own_time_in(text) is not None:
        return None
    h, mi, s, f = (int(g) for g in m.groups())
    return ((h * 60 + mi) * 60 + s) * 30 + f


def own_time_in(text):
    """The seconds a time code of a frame's own time reads (hh:mm:ss.fff, three digits or more
    after the ".", cut): the form of a clip whose frames lie off its rate's grid. None for a
    frame count."""
    m = re.match(r"^(\d\d):(\d\d):(\d\d)\.(\d{3,7})$", text or "")
    if not m:
        return None
    h, mi, s, f = m.groups()
    return (int(h) * 60 + int(mi)) * 60 + int(s) + int(f) / 10 ** len(f)


def names_own_time(text, seconds):
    """Whether a time code of a frame's own time names a frame `seconds` after the time code's
    origin (the text cuts the time to its last digit; a microsecond of slack either way)."""
    read = own_time_in(text)
    if read is None:
        return False
    digits = len(text) - text.index(".") - 1
    return read - 1e-6 <= seconds < read + 10 ** -digits + 1e-6


class Screen:
    """The X server's screen, read directly (a road reads it many times: a tool started for each
    picture costs many times the reading)."""

    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                  ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RoadError("no X display to read the screen from")
        self.root = x11.XDefaultRootWindow(self.display)
        self.width, self.height = x11.XDisplayWidth(self.display, 0), x11.XDisplayHeight(self.display, 0)

    def grab(self, x, y, w, h):
        """The pixels of a rectangle as RGB bytes, row after row."""
        image = self.x11.XGetImage(self.display, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # all planes, ZPixmap
        if not image:
            raise RoadError(f"the screen cannot be read at {w}x{h}+{x}+{y}")
        try:
            # XImage: width, height, xoffset, format (ints), data (pointer), then six ints before
            # bytes_per_line and bits_per_pixel.
            data = ctypes.c_void_p.from_address(image + 16).value
            per_line = ctypes.c_int.from_address(image + 44).value
            bits = ctypes.c_int.from_address(image + 48).value
            if bits != 32:
                raise RoadError(f"the screen has {bits} bits a pixel")
            raw = ctypes.string_at(data, per_line * h)
        finally:
            self.x11.XDestroyImage(image)
        if per_line != 4 * w:
            raw = b"".join(raw[row * per_line:row * per_line + 4 * w] for row in range(h))
        out = bytearray(w * h * 3)
        out[0::3] = raw[2::4]
        out[1::3] = raw[1::4]
        out[2::3] = raw[0::4]
        return bytes(out)

    def png(self, path):
        """The whole screen written as a PNG file."""
        w, h = self.width, self.height
        rgb = self.grab(0, 0, w, h)
        lines = b"".join(b"\x00" + rgb[row * 3 * w:(row + 1) * 3 * w] for row in range(h))

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                      chunk(b"IDAT", zlib.compress(lines, 1)) + chunk(b"IEND", b""))


_screen = None


def screen():
    """The screen of the road's display (opened on first use)."""
    global _screen
    if _screen is None:
        _screen = Screen()
    return _screen


class Shots:
    def __init__(self, folder):
        self.folder = folder
        self.n = 0
        os.makedirs(folder, exist_ok=True)

    def take(self, name):
        self.n += 1
        path = os.path.join(self.folder, f"{self.n:02d}-{name}.png")
        screen().png(path)
        print(f"screenshot {path}", flush=True)
        return path


def red_pixels(shot, acc, skip_left=0):
    """Pixels of the screenshot within the widget's extents (less `skip_left` pixels at its
    left) that are plainly red."""
    x, y, w, h = extents(acc)
    x, w = x + skip_left, w - skip_left
    raw = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                         check=True, stdout=subprocess.PIPE).stdout
    red = 0
    for i in range(0, len(raw) - 2, 3):
        r, g, b = raw[i], raw[i + 1], raw[i + 2]
        if r >= 200 and r - g >= 60 and r - b >= 60:
            red += 1
    return red


# ---- the clip and the checks of the movie ----

def make_clip(bench, folder):
    """A shaky 640x360 clip of 90 frames at 30 fps with a tone; its path."""
    silent = os.path.join(folder, "shaky-silent.mp4")
    clip = os.path.join(folder, "shaky.mp4")
    run(bench, "--generate", silent, "--size", "640x360", "--frames", "90", "--fps", "30")
    run("ffmpeg", "-loglevel", "error", "-y", "-i", silent, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
        "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k", clip)
    return clip


def probe(movie):
    out = run("ffprobe", "-v", "error", "-count_frames", "-show_entries",
              "stream=codec_type,nb_read_frames:format=duration", "-of", "default=nw=1", movie)
    video_frames = None
    audio = False
    duration = None
    kind = None
    for line in out.splitlines():
        key, _, value = line.partition("=")
        if key == "codec_type":
            kind = value
            audio = audio or value == "audio"
        elif key == "nb_read_frames" and kind == "video":
            video_frames = int(value)
        elif key == "duration":
            duration = float(value)
    return video_frames, duration, audio


def residual(bench, movie):
    out = run(bench, "--measure", movie)
    m = re.search(r"residual shake x ([0-9.]+) px, y ([0-9.]+) px", out)
    if not m:
        raise RoadError(f"no residual shake in the measurement of {movie}:\n{out}")
    return float(m.group(1)), float(m.group(2))


# ---- the road ----

def lock_folder(folder):
    """Makes `folder` a place where no file can be made, also for the super-user; returns the
    undoing. Immutable where the file system allows it, else without write permission (any other
    user), else (the super-user without the immutable flag) a regular file in its place."""
    try:
        run("chattr", "+i", folder)
        return lambda: run("chattr", "-i", folder)
    except (OSError, subprocess.CalledProcessError):
        pass
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return lambda: os.chmod(folder, 0o755)
    aside = folder + ".aside"
    os.rename(folder, aside)
    open(folder, "w").close()

    def undo():
        os.remove(folder)
        os.rename(aside, folder)
    return undo


def menu_item(program, menu, item):
    wait_for("the main window", lambda: program.window("Quillane Lx"))
    bar = program.one("the menu bar", "menu bar")
    # A click that reaches a window still busy starting (a loaded machine) may open no menu:
    # the menu is opened again until its entry shows.
    entry = None
    for attempt in range(3):
        click(program.one(f"the {menu} menu", "menu item", menu, within=bar))
        if attempt == 2:
            entry = program.one(f"{menu} > {item}", "menu item", item)
            break
        entry = poll_for(lambda: (program.find("menu item", item) or [None])[0], 10)
        if entry is not None:
            break
        keys("Escape")
    if not enabled(entry):
        keys("Escape")
        raise RoadError(f"{menu} > {item} is disabled")
    click(entry)


def walk_the_road(program, args, home, clip, shots):
    """The person's road through the program's windows; the exported movie's path."""
    main = wait_for("the main window", lambda: program.window("Quillane Lx"))
    shots.take("launched")

    # File > Import... through the file dialog.
    menu_item(program, "File", "Import…")
    dialog = wait_for("the Import dialog", lambda: program.window("Import"))
    name_field = program.one("the file name field", "text", within=dialog,
                             pick=lambda found: max(found, key=lambda a: extents(a)[1]))
    click(name_field)
    type_text(clip, name_field)
    shots.take("import-dialog")
    keys("Return")
    wait_for("the Import dialog to close", lambda: program.window("Import") is None)
    # The preview pane's Analyze, in the lower half of the window (the toolbar has one too).
    mx, my, mw, mh = extents(main)
    analyze = program.one("the preview pane's Analyze", "push button", "Analyze this clip", within=main,
                          where=lambda a: extents(a)[1] > my + mh // 2)
    wait_for("Analyze to be enabled", lambda: enabled(analyze))
    program.one("the clip's name in the settings pane", "label", "shaky", within=main)
    shots.take("imported")

    # Analyze in the preview pane; its window closes when the analysis ends.
    stab = program.one("the Stab mode", "radio button", "Stab", within=main)
    if enabled(stab):
        raise RoadError("Stab is enabled before the analysis")
    click(analyze)
    # A short clip on a quick machine may be analysed before its window is seen.
    wait_for("the analysis window or the analysis done", lambda: program.window("Analyze") or enabled(stab), 30,
             step=0.05)
    if program.window("Analyze") is not None:
        shots.take("analysing")
    wait_for("the analysis to end", lambda: program.window("Analyze") is None, args.analysis_timeout, step=0.5)
    wait_for("Stab to be enabled after the analysis", lambda: enabled(stab))
    shots.take("analysed")

    # The stabilised and the split view.
    for mode in ("Stab", "L|R"):
        radio = program.one(f"the {mode} mode", "radio button", mode, within=main)
        click(radio)
        wait_for(f"{mode} to be checked", lambda: checked(radio))
        shots.take("mode-" + mode.replace("|", ""))

    # File > Export Clip... and Export.
    desktop = os.path.join(home, "Desktop")
    before = set(os.listdir(desktop)) if os.path.isdir(desktop) else set()
    menu_item(program, "File", "Export Clip…")
    panel = wait_for("the export panel", lambda: program.window("Export"))
    # The panel takes over the preview's split mode; the movie is to be wholly stabilised.
    stabilised = program.one("the panel's Stabilized mode", ("check box", "toggle button", "push button"), "Stabilized",
                             within=panel)
    click(stabilised)
    wait_for("the panel's Stabilized mode to be chosen", lambda: checked(stabilised))
    shots.take("export-panel")
    export = program.one("the panel's Export button", "push button", "Export", within=panel)

    # First into a folder the program may not write: the panel tells why, in words, and stays.
    target = os.path.join(desktop, "shaky.mp4")
    unlock = lock_folder(desktop)
    try:
        click(export)
        failure = program.one("the failure's text in the export panel", "label", within=panel,
                              where=lambda a: text_of(a).startswith("cannot create " + target))
        shots.take("export-failed")
        print(f"export into a folder it may not write: {text_of(failure)}", flush=True)
        if os.path.exists(target):
            raise RoadError(f"the failed export left {target}")
    finally:
        unlock()

    # Again, with the folder writable.
    wait_for("Export to be enabled again", lambda: enabled(export))
    click(export)
    # Export stays disabled while the movie is written; a short one may be done already.
    wait_for("the export under way", lambda: program.window("Export") is None or not enabled(export), step=0.05)
    shots.take("exporting")
    wait_for("the export to end (the panel closes)", lambda: program.window("Export") is None, args.export_timeout, step=0.5)
    shots.take("exported")
    written = wait_for("the exported movie", lambda: [f for f in os.listdir(desktop) if f.endswith(".mp4") and f not in before],
                       10)
    movie = os.path.join(desktop, written[0])
    shutil.copy(movie, os.path.join(args.artefacts, "exported.mp4"))

    batch_panel(program, main, home, os.path.dirname(clip), shots)
    trim_where_out_was(program, main, shots)
    return movie


# Where a batch row's texts begin: right of its check box and its 96-pixel still.
ROW_TEXTS_FROM = 140


def row_in_red(shots, row, shot_name, what, red_wanted):
    """A screenshot; the batch row's texts (right of its check box and its still, which may hold
    red) are to show red or not."""
    # The row is drawn anew after the change that colours it: the screen is read until it shows
    # the colour asked for; a row that never does fails once the hang guard ends the wait.
    red, shot = None, None

    def painted():
        nonlocal red, shot
        if shot is None:
            shot = shots.take(shot_name)
        else:
            screen().png(shot)
        red = red_pixels(shot, row, ROW_TEXTS_FROM)
        return (red > 0) == red_wanted

    try:
        wait_for(f"{'red in' if red_wanted else 'the red gone from'} the batch row's texts ({what})", painted, step=0.5)
    finally:
        print(f"batch panel: {what}: red pixels of the row's texts: {red}", flush=True)


def answer_file_dialog(program, title, text, before_return=None):
    """Answers the file dialog titled `title` with `text` in its name field (the lowest text
    field), read back before Return; waits for the dialog to close. `before_return()` runs with
    the text typed (a screenshot)."""
    dialog = wait_for(f"the {title} dialog", lambda: program.window(title), 30)
    name_field = program.one("the dialog's name field", "text", within=dialog,
                             pick=lambda found: max(found, key=lambda a: extents(a)[1]))
    click(name_field)
    type_text(text, name_field)
    if before_return:
        before_return()
    keys("Return")
    wait_for(f"the {title} dialog to close", lambda: program.window(title) is None, 30)


def choose_folder(program, folder):
    """Answers the folder dialog of the batch panel with `folder`."""
    answer_file_dialog(program, "Export Path", folder)


def batch_panel(program, main, home, source_folder, shots):
    """File > Export...: the row of a file that exists is red (measured from the screen), a
    refused row is red, the header shows the folder the rows are written to (also when opened
    again) and Export writes there; afterwards Close in the top bar lets the exported clip go."""
    desktop = os.path.join(home, "Desktop")
    existing = os.path.join(desktop, "shaky.mp4")  # Export Clip... wrote it
    if not os.path.exists(existing):
        raise RoadError(f"no {existing} to be replaced")
    menu_item(program, "File", "Export…")
    panel = wait_for("the batch export panel", lambda: program.window("Export"), 30)
    program.one("the panel's folder", "label", desktop, within=panel)
    row = program.one("the clip's row", "list item", within=panel)
    row_in_red(shots, row, "batch-existing-output", f"{existing} exists", True)

    # The clip's own folder: its row would overwrite its source and is refused, in red.
    click(program.one("the Folder… button", "push button", "Folder…", within=panel))
    choose_folder(program, source_folder)
    program.one("the panel's folder", "label", source_folder, within=panel)
    row_in_red(shots, row, "batch-refused-row", "the row that would overwrite its source", True)

    # Another folder, then Close; opened again, the header shows where the rows go.
    out = os.path.join(home, "batch-out")
    os.makedirs(out)
    click(program.one("the Folder… button", "push button", "Folder…", within=panel))
    choose_folder(program, out)
    program.one("the panel's folder", "label", out, within=panel)
    click(program.one("the panel's Close", "push button", "Close", within=panel))
    wait_for("the batch panel to close", lambda: program.window("Export") is None, 30)
    menu_item(program, "File", "Export…")
    panel = wait_for("the batch export panel again", lambda: program.window("Export"), 30)
    program.one("the reopened panel's folder", "label", out, within=panel)
    row = program.one("the clip's row", "list item", within=panel)
    row_in_red(shots, row, "batch-reopened", "reopened, nothing at the row's path", False)
    click(program.one("the panel's Export", "push button", "Export", within=panel))
    done = program.one("Done after the batch", "push button", "Done", within=panel, timeout=300)
    written = os.path.join(out, "shaky.mp4")
    if not os.path.exists(written):
        raise RoadError(f"the batch did not write into the header's folder: no {written}")
    print(f"batch panel: reopened on {out}; Export wrote {written}", flush=True)
    shots.take("batch-done")
    click(done)
    wait_for("the batch panel to close after Done", lambda: program.window("Export") is None, 30)
    mx, my, mw, mh = extents(main)
    close = program.one("the top bar's Close", "push button", "Close", within=main,
                        where=lambda a: extents(a)[1] < my + mh // 4)
    wait_for("Close in the top bar to be enabled after the batch export", lambda: enabled(close), 10)
    shots.take("batch-close-enabled")


# What this machine's environment makes the toolkit print: no sound server, no runtime folder,
# and the toolkit's notes on the questions of the road's own accessibility client.
ENVIRONMENT = re.compile(r"ALSA|[Pp]ulse[Aa]udio|pulse|jack|sound server|audio device|XDG_RUNTIME_DIR|^QAccessible")

TIME_CODE = re.compile(r"^\d\d:\d\d:\d\d[:;]\d\d$")


def clip_ends(program, main):
    """The trimmed clip's start and end as the timeline shows them (the lowest row of time
    codes: the start at its left, the end at its right)."""
    codes = program.find("label", within=main, where=lambda a: TIME_CODE.match(text_of(a) or ""))
    lowest = max(extents(a)[1] for a in codes)
    row = sorted((a for a in codes if extents(a)[1] == lowest), key=lambda a: extents(a)[0])
    if len(row) < 2:
        raise RoadError(f"the timeline shows {len(row)} time codes")
    ends = [settled_text(a, lambda t: t if TIME_CODE.match(t) else None) for a in (row[0], row[-1])]
    if None in ends:
        raise ValueError("the timeline's time codes did not settle")  # a wait asks again
    return ends[0], ends[1]


def trim_where_out_was(program, main, shots):
    """In, then a click where Out is: the trim makes the clip need analysis and Analyze appears
    in the row; the click must still be Out (the end set, the start kept), not Reset."""
    ids = run("xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid), "--name", "^Quillane Lx$").split()
    if ids:
        run("xdotool", "windowactivate", "--sync", ids[0])
    mx, my, mw, mh = extents(main)
    lower = lambda a: extents(a)[1] > my + mh // 2
    in_button = program.one("the In button", "push button", "In", within=main, where=lower)
    out_button = program.one("the Out button", "push button", "Out", within=main, where=lower)
    if program.find("push button", "Analyze this clip", within=main, where=lower):
        raise RoadError("Analyze shows in the preview pane for the analysed clip")
    start_before, end_before = wait_for("the timeline's time codes", lambda: clip_ends(program, main))
    # The play head a second into the clip, from its start by the step button (the keys would go
    # to a focused mode button).
    # The preview bar's (the timeline's transport row below it has buttons of the same names).
    topmost = lambda found: min(found, key=lambda a: extents(a)[1])
    step = program.one("the step forward button", "push button", "Step forward", within=main, where=lower, pick=topmost)

    def play_head():
        y = extents(step)[1]
        codes = program.find("label", within=main, where=lambda a: abs(extents(a)[1] - y) < 20 and TIME_CODE.match(text_of(a) or ""))
        return settled_text(codes[0], count_in) if codes else None

    def steps(n):
        """n steps, done once the play head's time code counts them."""
        start = wait_for("the play head's time code", lambda: (lambda c: (c,) if c is not None else None)(play_head()))[0]
        x, y, w, h = extents(step)
        run("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2))
        run("xdotool", "click", "--repeat", str(n), "--delay", "80", "1")
        wait_for(f"the play head {n} frames on from {start}", lambda: play_head() == start + n)
    click(program.one("the go to start button", "push button", "Go to start", within=main, where=lower, pick=topmost))
    wait_for("the play head at the clip's start", lambda: play_head() == count_in(start_before))
    steps(30)
    wait_for("In to be enabled", lambda: enabled(in_button))
    ox, oy, ow, oh = extents(out_button)
    out_at = (ox + ow // 2, oy + oh // 2)
    shots.take("trim-before-in")
    click(in_button)
    wait_for("Analyze to appear after In", lambda: program.find("push button", "Analyze this clip", within=main, where=lower))
    start_in, _ = wait_for("the start to move", lambda: (lambda s, e: (s, e) if s != start_before else None)(*clip_ends(program, main)))
    shots.take("trim-after-in")
    steps(15)
    # Where Out was before Analyze appeared.
    run("xdotool", "mousemove", "--sync", str(out_at[0]), str(out_at[1]))
    run("xdotool", "click", "1")
    start_after, end_after = wait_for("the end to move",
                                      lambda: (lambda s, e: (s, e) if e != end_before else None)(*clip_ends(program, main)), 10)
    shots.take("trim-after-out")
    print(f"trim: clip {start_before}-{end_before}; after In {start_in}; after a click where Out was "
          f"{start_after}-{end_after}", flush=True)
    if start_after != start_in:
        raise RoadError(f"the click where Out was lost the In point: start {start_in} became {start_after}")
    if not start_after < end_after:
        raise RoadError(f"the trim {start_after}-{end_after} is empty")


def road(args, work, shots):
    clip = make_clip(args.bench, work)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)  # the real X window
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    log = open(os.path.join(args.artefacts, "quillane-lx.log"), "w")
    err = open(os.path.join(args.artefacts, "quillane-lx.stderr"), "w")
    program = Program(args.executable, env, log, err)
    try:
        movie = walk_the_road(program, args, home, clip, shots)
    except Exception:
        try:
            shots.take("failed")
        except Exception:
            pass
        program.dump(os.path.join(args.artefacts, "accessible-tree.txt"))
        raise
    finally:
        program.close()
        try:
            exit_status = program.process.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            exit_status = None
            program.process.terminate()
            try:
                program.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                program.process.kill()
        log.close()
        err.close()

    # The movie: every frame of the clip, its sound, and the shake gone.
    frames_in, duration_in, _ = probe(clip)
    frames_out, duration_out, audio_out = probe(movie)
    print(f"clip   {clip}: {frames_in} frames, {duration_in:.3f} s")
    print(f"export {movie}: {frames_out} frames, {duration_out:.3f} s, sound {'yes' if audio_out else 'no'}")
    failures = []
    # Closing the window quits the program cleanly: a zero status and no observation left behind.
    if exit_status != 0:
        failures.append("the program did not quit when its window closed" if exit_status is None
                        else f"the program quit with status {exit_status}")
    # An ordinary run prints nothing but what the machine's environment makes the toolkit say.
    printed = []
    for name in ("quillane-lx.log", "quillane-lx.stderr"):
        with open(os.path.join(args.artefacts, name), errors="replace") as out:
            printed += [(name, line.rstrip("\n")) for line in out if line.strip()]
    print(f"the program printed {len(printed)} lines:")
    for name, line in printed:
        print(f"  {name}: {line}")
    leftovers = [line for _, line in printed if "still registered" in line]
    if leftovers:
        failures.append(f"at quit: {leftovers[0]}")
    # The one real error of the road: the export into the folder it locked.
    caused = re.compile(r"^outError: cannot create .*/Desktop/shaky\.mp4: ")
    stray = [line for _, line in printed if not ENVIRONMENT.search(line) and not caused.search(line)]
    if stray:
        failures.append(f"{len(stray)} lines printed, the first: {stray[0]}")
    if frames_out != frames_in:
        failures.append(f"the movie has {frames_out} frames, the clip {frames_in}")
    if abs(duration_out - duration_in) > 1.5 / 30:
        failures.append(f"the movie lasts {duration_out:.3f} s, the clip {duration_in:.3f} s")
    if not audio_out:
        failures.append("the movie has no sound")
    shake_in = residual(args.bench, clip)
    shake_out = residual(args.bench, movie)
    print(f"residual shake: input x {shake_in[0]:.3f} px, y {shake_in[1]:.3f} px; "
          f"exported x {shake_out[0]:.3f} px, y {shake_out[1]:.3f} px "
          f"(ratios {shake_out[0] / shake_in[0]:.3f}, {shake_out[1] / shake_in[1]:.3f})")
    for axis in (0, 1):
        if not shake_out[axis] < 0.5 * shake_in[axis]:
            failures.append(f"residual shake {'xy'[axis]} {shake_out[axis]:.3f} px is not below half the input's "
                            f"{shake_in[axis]:.3f} px")
    if failures:
        raise RoadError("; ".join(failures))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--executable", required=True, help="the built quillane-lx")
    parser.add_argument("--bench", required=True, help="quillane_stab_bench (clip generator and measurement)")
    parser.add_argument("--artefacts", required=True, help="folder of the screenshots, the program's log and the movie")
    parser.add_argument("--analysis-timeout", type=float, default=300)
    parser.add_argument("--export-timeout", type=float, default=300)
    args = parser.parse_args()
    shutil.rmtree(args.artefacts, ignore_errors=True)
    os.makedirs(args.artefacts)
    shots = Shots(args.artefacts)
    with tempfile.TemporaryDirectory(prefix="quillane-road.") as work:
        try:
            road(args, work, shots)
        except Exception as e:
            print(f"road: {e}", file=sys.stderr)
            return 1
    print("road: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
