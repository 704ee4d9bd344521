#!/usr/bin/python3
"""Movies as cameras and phones write them, through the built Quillane Lx from outside its process.

Each movie is made with ffmpeg, then imported (File > Import... or File > Import Files...),
analysed and exported through the program's own windows, as quillane_road.py does for its
clip. Checks, per movie: the export holds as many frames as ffprobe counts in the movie, each
within half a frame of its source frame's time, and sound as long as the movie's (as far as its
pictures go) within half a frame. A movie whose data ends early (MP4 or Matroska), imported by Import Files..., is said so in an
alert.

Then the refusals, in one run of the program: a named pipe given to File > Import... is refused
at once with its cause and a movie imported next by File > Import Files... lands; an export name
longer than the folder takes is refused in Export Clip... as it is typed, before anything is
encoded. The road prints the time from the press (Return in the Import dialog, the key that makes
the name too long) to the refusal on the screen.

Runs inside an X server with a window manager and an accessibility bus (road.sh makes them).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillane_road as road  # noqa: E402
from quillane_road import RoadError, click, enabled, checked, extents, keys, run, text_of, wait_for  # noqa: E402

# The phone's frame steps: ten of 25 ms, then ten of 45 ms (35 ms on average).
PHONE_PTS = "0.7*floor(N/20)+if(lt(mod(N,20),10),0.025*mod(N,20),0.25+0.045*(mod(N,20)-10))"
TONE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3"]
PICTURE = ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30"]

# name, how ffmpeg makes it (after its inputs), the import command, whether its data ends early.
MOVIES = [
    ("msmpeg4v2.avi", PICTURE + TONE + ["-t", "2", "-c:v", "msmpeg4v2", "-c:a", "pcm_s16le"], "Import Files…", False),
    ("mpeg4.avi", PICTURE + TONE + ["-t", "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le"], "Import Files…", False),
    ("mjpeg.avi", PICTURE + TONE + ["-t", "2", "-c:v", "mjpeg", "-c:a", "pcm_s16le"], "Import Files…", False),
    ("phone.mp4", ["-f", "lavfi", "-i", "testsrc2=size=320x176:rate=30"] + TONE +
     ["-vf", f"settb=1/90000,setpts='({PHONE_PTS})/TB'", "-enc_time_base", "1/90000", "-fps_mode", "passthrough",
      "-video_track_timescale", "90000", "-bf", "0", "-t", "2.09", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"],
     "Import…", False),
    ("h264.mkv", PICTURE + TONE + ["-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"], "Import Files…", False),
    ("cut.mp4", None, "Import Files…", True),
    # A Matroska file that ends inside its last frame: said to be cut, as an MP4 is.
    ("cut_last.mkv", "inside its last frame", "Import Files…", True),
]


def make_movie(name, recipe, folder):
    path = os.path.join(folder, name)
    if recipe == "inside its last frame":
        whole = os.path.join(folder, "whole.mkv")
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", *PICTURE, *TONE, "-t", "2", "-c:v", "libx264", "-bf", "0",
            "-pix_fmt", "yuv420p", "-c:a", "aac", whole)
        packets = probe("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pos,size", "-of", "json", whole)
        end = max(int(p["pos"]) + int(p["size"]) // 2 for p in json.loads(packets)["packets"])
        with open(whole, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[:end])
        return path
    if recipe is not None:
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", *recipe, path)
        return path
    # A movie cut short: its index first, then 60 % of its data.
    whole = os.path.join(folder, "whole.mp4")
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", *PICTURE, *TONE, "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-movflags", "+faststart", whole)
    with open(whole, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[: int(len(data) * 0.6)])
    return path


def probe(*cmd):
    """ffprobe's answer alone: a file cut short also makes the demuxer complain on stderr."""
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def frame_times(movie):
    out = probe("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time,best_effort_timestamp_time",
              "-of", "csv=p=0", movie)
    times = []
    for line in out.splitlines():
        for field in line.split(","):
            if field and field != "N/A":
                times.append(float(field))
                break
    return sorted(times)


def sound_length(movie):
    out = probe("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of", "csv=p=0", movie)
    values = [float(v) for v in out.split() if v and v != "N/A"]
    if values:
        return values[0]
    # No stated length (sound in an AVI): where its last packet ends.
    out = probe("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time",
              "-of", "csv=p=0", movie)
    ends = []
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) >= 2 and "N/A" not in fields[:2] and fields[0] and fields[1]:
            ends.append(float(fields[0]) + float(fields[1]))
    return max(ends) if ends else None


def movie_start(movie):
    """Where the movie's time starts: the earliest first time of its streams."""
    out = probe("ffprobe", "-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", movie)
    values = [float(v) for v in out.split() if v and v != "N/A"]
    return values[0] if values else 0.0


def counted_frames(movie):
    out = probe("ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
              "-of", "csv=p=0", movie)
    return int(out.split()[0])


def import_movie(program, command, path, shots, label):
    road.menu_item(program, "File", command)
    road.answer_file_dialog(program, "Import", path, lambda: shots.take(label + "-import-dialog"))


def analyse_and_export(program, args, home, shots, label):
    main = wait_for("the main window", lambda: program.window("Quillane Lx"), 60)
    mx, my, mw, mh = extents(main)
    analyze = program.one("the preview pane's Analyze", "push button", "Analyze this clip", within=main,
                          where=lambda a: extents(a)[1] > my + mh // 2, timeout=60)
    wait_for("Analyze to be enabled", lambda: enabled(analyze), 60)
    shots.take(label + "-imported")
    stab = program.one("the Stab mode", "radio button", "Stab", within=main)
    click(analyze)
    wait_for("the analysis to end", lambda: program.window("Analyze") is None and enabled(stab), args.analysis_timeout,
             step=0.5)
    shots.take(label + "-analysed")
    desktop = os.path.join(home, "Desktop")
    before = set(os.listdir(desktop)) if os.path.isdir(desktop) else set()
    road.menu_item(program, "File", "Export Clip…")
    panel = wait_for("the export panel", lambda: program.window("Export"), 30)
    stabilised = program.one("the panel's Stabilized mode", ("check box", "toggle button", "push button"), "Stabilized",
                             within=panel)
    click(stabilised)
    wait_for("the panel's Stabilized mode to be chosen", lambda: checked(stabilised), 10)
    click(program.one("the panel's Export button", "push button", "Export", within=panel))
    wait_for("the export to end (the panel closes)", lambda: program.window("Export") is None, args.export_timeout, step=0.5)
    shots.take(label + "-exported")
    written = wait_for("the exported movie",
                       lambda: [f for f in os.listdir(desktop) if f.endswith((".mp4", ".mov", ".m4v")) and f not in before], 10)
    return os.path.join(desktop, written[0])


def one_movie(args, work, shots, name, recipe, command, cut):
    label = os.path.splitext(name)[0]
    folder = os.path.join(work, label)
    os.makedirs(folder)
    movie = make_movie(name, recipe, folder)
    home = os.path.join(folder, "home")
    os.makedirs(home)
    program, log = road.start_program(args.executable, home, os.path.join(args.artefacts, label + "-quillane-lx.log"))
    exported = None
    try:
        import_movie(program, command, movie, shots, label)
        if cut:
            alert = wait_for("the alert that the movie data ends early", lambda: program.window("The Movie Data Ends Early"), 30)
            shots.take(label + "-alert")
            text = " ".join(a.name or "" for a in road.walk(alert))
            if name not in text:
                raise RoadError(f"the alert does not name {name}: {text!r}")
            keys("Return")
        else:
            exported = analyse_and_export(program, args, home, shots, label)
            shutil.copy(exported, os.path.join(args.artefacts, label + "-exported" + os.path.splitext(exported)[1]))
    except Exception:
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
    if cut:
        print(f"{name}: Import Files… told that the movie data ends early", flush=True)
        return []

    failures = []
    source_times, export_times = frame_times(movie), frame_times(exported)
    count = counted_frames(movie)
    steps = [b - a for a, b in zip(source_times, source_times[1:])]
    half = 0.5 * (sorted(steps)[len(steps) // 2] if steps else 1 / 30)
    print(f"{name}: {count} frames counted, exported {len(export_times)}", flush=True)
    if len(export_times) != count:
        failures.append(f"{name}: the export has {len(export_times)} frames, the movie {count}")
    else:
        base = source_times[0]
        worst = max(abs((e - export_times[0]) - (s - base)) for s, e in zip(source_times, export_times))
        print(f"{name}: frame times off by at most {worst * 1000:.1f} ms (half a frame {half * 1000:.1f} ms)", flush=True)
        if worst > half:
            failures.append(f"{name}: an exported frame lies {worst * 1000:.1f} ms from its source frame's time")
    # The sound from the movie's start as far as the pictures go (the last frame's end; pictures
    # that start after the sound keep that offset): a container may state a little more (the
    # encoder's padding), which no export of the pictures' length holds.
    sound_in, sound_out = sound_length(movie), sound_length(exported)
    picture_end = source_times[-1] + (steps[-1] if steps else 1 / 30) - movie_start(movie) if source_times else 0.0
    print(f"{name}: sound {sound_in} s (pictures end at {picture_end:.3f} s), exported {sound_out} s", flush=True)
    if sound_in is not None:
        expected = min(sound_in, picture_end)
        if sound_out is None or abs(sound_out - expected) > half:
            failures.append(f"{name}: the export's sound lasts {sound_out} s, the movie's {expected:.3f} s")
    return failures


# The refusals' run: a named pipe, then a movie; the movie's export under a name too long.
REFUSALS = "refusals"
PIPE = "pipe.mp4"
AFTER_PIPE = "after_pipe.mp4"
NAME_BYTES = 300


def wait_quickly(what, predicate):
    """wait_for, asking often: the refusals' times are read from it."""
    return wait_for(what, predicate, step=0.02)


def refusals(args, work, shots):
    """File > Import... of a named pipe nobody writes to, then File > Import Files... of a movie;
    then Export Clip... with a name of NAME_BYTES bytes, typed. Prints the time from each press
    to the refusal."""
    folder = os.path.join(work, REFUSALS)
    os.makedirs(folder)
    pipe = os.path.join(folder, PIPE)
    os.mkfifo(pipe)
    movie = make_movie(AFTER_PIPE, PICTURE + TONE + ["-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"], folder)
    home = os.path.join(folder, "home")
    os.makedirs(home)
    program, log = road.start_program(args.executable, home, os.path.join(args.artefacts, REFUSALS + "-quillane-lx.log"))
    try:
        # The pipe: refused with its cause, at once after Return in the Import dialog.
        road.menu_item(program, "File", "Import…")
        dialog = wait_for("the Import dialog", lambda: program.window("Import"), 30)
        field = program.one("the dialog's name field", "text", within=dialog,
                            pick=lambda found: max(found, key=lambda a: extents(a)[1]))
        click(field)
        road.type_text(pipe, field)
        shots.take(REFUSALS + "-pipe-import-dialog")
        pressed = time.monotonic()
        keys("Return")
        alert = wait_quickly("the import alert naming the pipe", lambda: program.window("Import Media Completion"))
        refused = time.monotonic()
        shots.take(REFUSALS + "-pipe-refused")
        text = " ".join(text_of(a) or "" for a in road.walk(alert))
        cause = PIPE + ": not a regular file but a named pipe (FIFO)"
        if cause not in text:
            raise RoadError(f"the alert does not say {cause!r}: {text!r}")
        print(f"{PIPE}: refused {refused - pressed:.3f} s after Return in the Import dialog: {cause}", flush=True)
        keys("Return")
        wait_for("the import alert to close", lambda: program.window("Import Media Completion") is None, 30)

        # The movie chosen next: imported.
        import_movie(program, "Import Files…", movie, shots, REFUSALS + "-after-pipe")
        main = wait_for("the main window", lambda: program.window("Quillane Lx"), 60)
        program.one("the movie's clip name in the settings pane", "label", os.path.splitext(AFTER_PIPE)[0], within=main, timeout=60)
        print(f"{AFTER_PIPE}: imported after the pipe", flush=True)

        # Export Clip... of the analysed clip, its name typed up to the longest the Desktop takes,
        # then one key more: refused at once, Export disabled; so it stays up to NAME_BYTES bytes.
        longest_name(program, args, home, shots, main)
    except Exception:
        road.keep_failed_state(program, shots, args.artefacts, REFUSALS)
        raise
    finally:
        road.end_program(program, log)


def longest_name(program, args, home, shots, main):
    mx, my, mw, mh = extents(main)
    analyze = program.one("the preview pane's Analyze", "push button", "Analyze this clip", within=main,
                          where=lambda a: extents(a)[1] > my + mh // 2, timeout=60)
    wait_for("Analyze to be enabled", lambda: enabled(analyze), 60)
    stab = program.one("the Stab mode", "radio button", "Stab", within=main)
    click(analyze)
    wait_for("the analysis to end", lambda: program.window("Analyze") is None and enabled(stab), args.analysis_timeout,
             step=0.5)
    desktop = os.path.join(home, "Desktop")
    os.makedirs(desktop, exist_ok=True)
    name_max = os.pathconf(desktop, "PC_NAME_MAX")
    before = sorted(os.listdir(desktop))
    road.menu_item(program, "File", "Export Clip…")
    panel = wait_for("the export panel", lambda: program.window("Export"), 30)
    export = program.one("the panel's Export button", "push button", "Export", within=panel)
    field = program.one("the panel's name field", "text", within=panel)
    click(field)
    ext = ".mp4"
    fits = "n" * (name_max - len(ext))
    road.type_text(fits, field)
    target = os.path.join(desktop, fits + ext)
    program.one("the path of the longest name", "label", within=panel, where=lambda a: text_of(a) == target, timeout=30)
    wait_for("Export to be enabled for the longest name", lambda: enabled(export), 30)
    shots.take(REFUSALS + "-longest-name")
    pressed = time.monotonic()
    run("xdotool", "type", "n")
    reason = wait_quickly("the refusal of the name in the export panel",
                          lambda: program.find("label", within=panel, where=lambda a: (text_of(a) or "").startswith("Name too long: ")))
    refused = time.monotonic()
    shots.take(REFUSALS + "-name-refused")
    said = road.settled_text(reason[0])
    print(f"export name of {name_max + 1} bytes: refused {refused - pressed:.3f} s after its last key: {said}", flush=True)
    expected = f"Name too long: the file name is {name_max + 1} bytes long; this folder takes at most {name_max}"
    if said != expected:
        raise RoadError(f"the panel says {said!r}, not {expected!r}")
    wait_for("Export to be disabled", lambda: not enabled(export), 10)
    # On to NAME_BYTES bytes, and Return (the panel's Export): nothing starts.
    run("xdotool", "type", "--delay", "15", "n" * (NAME_BYTES - len(ext) - len(fits) - 1))
    wait_for(f"the name of {NAME_BYTES} bytes in its field", lambda: len(text_of(field) or "") == NAME_BYTES - len(ext), 30)
    expected = f"Name too long: the file name is {NAME_BYTES} bytes long; this folder takes at most {name_max}"
    program.one(f"the refusal of the name of {NAME_BYTES} bytes", "label", within=panel, where=lambda a: text_of(a) == expected)
    if enabled(export):
        raise RoadError(f"Export is enabled for a name of {NAME_BYTES} bytes")
    keys("Return")
    shots.take(REFUSALS + "-name-300")
    written = sorted(os.listdir(desktop))
    if written != before or program.window("Export") is None:
        raise RoadError(f"Return with a name of {NAME_BYTES} bytes wrote {written} or closed the panel")
    print(f"export name of {NAME_BYTES} bytes: refused, Export disabled, nothing written", flush=True)
    click(program.one("the panel's Cancel", "push button", "Cancel", within=panel))
    wait_for("the export panel to close", lambda: program.window("Export") is None, 30)


def main():
    args, shots = road.movie_road_arguments(__doc__)
    failures = []
    with tempfile.TemporaryDirectory(prefix="quillane-road-movies.") as work:
        for name, recipe, command, cut in MOVIES:
            if args.only and name not in args.only.split(","):
                continue
            try:
                failures += one_movie(args, work, shots, name, recipe, command, cut)
            except Exception as e:
                failures.append(f"{name}: {e}")
        if not args.only or REFUSALS in args.only.split(","):
            try:
                refusals(args, work, shots)
            except Exception as e:
                failures.append(f"{REFUSALS}: {e}")
    if failures:
        print("road: " + "; ".join(failures), file=sys.stderr)
        return 1
    print("road: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
