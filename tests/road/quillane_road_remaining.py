#!/usr/bin/python3
"""The remaining time of the first analysis after the program starts, as a person reads it.

Starts the built Quillane Lx, imports a shaky clip through File > Import..., ticks Rolling
Shutter and presses the preview pane's Analyze: the first analysis since start, with the
rolling-shutter passes before the motion scan. Every second, until the analysis window closes,
it reads the window's remaining time, pass and the frame "Reached", each label read whole and
twice alike (a text it cannot read is read again, never taken as a number), and afterwards sets
each reading against the time that was really left. Prints that table (with the machine's
one-minute load), the first figure against the truth, the errors at 10, 25, 50, 75 and 90 % of
the run, and the largest climb.

Fails when the window shows no pass, shows 0 seconds while the analysis still runs, shows
"Reached" going back within a pass, or shows a figure in the first pass while "Reached" lies
within the first tenth of the clip's frames: before the running stage's pace rests on a tenth
of its frames the time is "calculating...". These verdicts follow what the window shows, not
the machine's speed. The forecast's quality depends on the machine's other work, so its bounds
(off by more than 25 % or 3 s of the time really left after the first tenth of the run, a climb
of more than 2 s while the load stays steady, a first figure that the next reading doubles or
halves) are printed, and decide the verdict only with --bounds (a measurement on a machine doing
nothing else).

--clip uses an existing movie (read only) instead of the generated one.
Runs inside an X server with a window manager and an accessibility bus (road.sh makes them).
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillane_road as road  # noqa: E402
from quillane_road import RoadError, checked, click, enabled, extents, run, text_of, wait_for  # noqa: E402

PASS = re.compile(r"^(rows|motion|stream) \((\d+) of (\d+)\)$")
UNITS = {"hour": 3600, "hours": 3600, "minute": 60, "minutes": 60, "second": 1, "seconds": 1}


REMAINING = re.compile(r"^Remaining time: (calculating\.\.\.|\d+ (hours?|minutes?|seconds?)(, \d+ (hours?|minutes?|seconds?))?) ?$")


def remaining_of(text):
    """What "Remaining time: 1 minute, 15 seconds " tells: ("figure", 75), or ("calculating",
    None); None for a text that is neither (empty, cut, another text): it is read again."""
    if text is None or not REMAINING.match(text):
        return None
    value = text[len("Remaining time:"):].strip()
    if value.startswith("calculating"):
        return ("calculating", None)
    return ("figure", sum(int(n) * UNITS[u] for n, u in re.findall(r"(\d+) (\w+)", value)))


def seconds_of(reading):
    """The seconds of a reading of remaining_of(), None for "calculating..."."""
    return reading[1]


def make_clip(bench, folder, size):
    """A shaky clip of `size` (WxH), 10 s at 30 fps; its path."""
    clip = os.path.join(folder, "shaky.mp4")
    run(bench, "--generate", clip, "--size", size, "--frames", "300", "--fps", "30")
    return clip


TIME_CODE = re.compile(r"^\d\d:\d\d:\d\d[:;]\d\d$")


def read_window(program, window):
    """The remaining time (as remaining_of() reads it), the pass text and the time code beside
    "Reached:" that the analysis window shows now, or None when they could not be read. Each
    label is read whole by one question on the bus, and a text that does not parse is read
    again; the window changes them between questions, so the pass is read before and after the
    others, and a reading across a change of pass (a time code of one pass beside the name of
    the next) is read again. "Reached" is read after the remaining time: it shows at least the
    frame the time was told at."""
    remain_label = pass_label = caption_y = None
    codes = []
    for a in road.walk(window):
        try:
            if a.getRoleName() != "label":
                continue
            text = text_of(a)
        except Exception:
            continue
        if text.startswith("Remaining time:"):
            remain_label = a
        elif PASS.match(text):
            pass_label = a
        elif text == "Reached:":
            caption_y = extents(a)[1]
        elif TIME_CODE.match(text or ""):
            codes.append(a)
    reached_label = None
    if caption_y is not None:
        for a in codes:
            if abs(extents(a)[1] - caption_y) <= 4:
                reached_label = a
    if remain_label is None:
        return None
    time_code = lambda t: t if TIME_CODE.match(t) else None
    a_pass = lambda t: t  # any text: the run clears it at its end
    for _ in range(20):
        before = road.whole_text(pass_label, a_pass) if pass_label is not None else None
        remain = road.whole_text(remain_label, remaining_of)
        reached = road.whole_text(reached_label, time_code) if reached_label is not None else None
        passed = road.whole_text(pass_label, a_pass) if pass_label is not None else None
        if remain is not None and passed == before and (reached_label is None or reached is not None):
            return remain, passed, reached
    return None


def frame_of(code, rate):
    """The frame a time code "hh:mm:ss:ff" counts at a rate of `rate` frames a second."""
    h, m, sec, f = (int(g) for g in re.split(r"[:;]", code))
    return ((h * 60 + m) * 60 + sec) * rate + f


def first_analysis(program, args, clip, shots):
    main = wait_for("the main window", lambda: program.window("Quillane Lx"), 60)
    road.menu_item(program, "File", "Import…")
    road.answer_file_dialog(program, "Import", clip)
    mx, my, mw, mh = extents(main)
    analyze = program.one("the preview pane's Analyze", "push button", "Analyze this clip", within=main,
                          where=lambda a: extents(a)[1] > my + mh // 2, timeout=60)
    wait_for("Analyze to be enabled", lambda: enabled(analyze), 60)
    rolling = program.one("the Rolling Shutter switch", "check box", "Rolling Shutter", within=main)
    if not checked(rolling):
        click(rolling)
    wait_for("Rolling Shutter to be on", lambda: checked(rolling), 10)
    shots.take("rolling-shutter-on")

    click(analyze)
    started = time.monotonic()
    window = wait_for("the analysis window", lambda: program.window("Analyze"), 30, step=0.05)
    readings = []
    shot = False
    next_read = started
    def shows():
        """Whether the analysis window shows; a question the busy bus did not answer counts as
        yes (the next look asks again)."""
        try:
            return program.window("Analyze") is not None
        except Exception:
            return True

    def gone():
        """When the analysis window closed, or None while it shows. On a loaded machine the
        accessibility bus may miss a window for a moment: it is gone when its analysis is done
        (Stab enabled) or it stays missing for a few looks."""
        missing = time.monotonic()
        for _ in range(20):
            if shows():
                return None
            try:
                if enabled(stab):
                    return missing
            except Exception:
                pass
            time.sleep(0.05)
        return missing

    stab = program.one("the Stab mode", "radio button", "Stab", within=main)
    while True:
        closed = None if shows() else gone()
        if closed is not None:
            break
        now = time.monotonic()
        if now < next_read:
            # Look for the window's close often, so the run's end is timed within a tenth.
            time.sleep(min(0.1, next_read - now))
            continue
        next_read = max(next_read + 1.0, now + 0.5)  # a slow reading is not made up by readings in a row
        try:
            read = read_window(program, window)
        except Exception:
            continue
        at = time.monotonic() - started
        if read is None:
            continue
        remain, passed, reached = read
        readings.append((at, remain, passed, reached, os.getloadavg()[0]))
        if not shot and passed and passed.startswith("motion"):
            shots.take("analysing-motion")
            shot = True
        if time.monotonic() - started > args.analysis_timeout:
            raise RoadError("the analysis did not end")
    ended = closed - started
    # The window closed because the analysis ended (not a failure or a lost window).
    wait_for("Stab to be enabled after the analysis", lambda: enabled(stab), 30)
    return readings, ended


def report(readings, ended, size, frames, rate):
    print(f"first Rolling Shutter analysis of a {size} clip ({frames} frames): {ended:.1f} s on "
          f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores")
    print("   at   shown   true   error  pass             reached      load")
    worst = 0.0
    failures, outside = [], []
    for at, remain, passed, reached, load in readings:
        shown = seconds_of(remain)
        left = ended - at
        error = None if shown is None else shown - left
        shown_text = "calc." if shown is None else f"{shown:5d}"
        error_text = "" if error is None else f"{error:+6.1f}"
        print(f"{at:5.1f}  {shown_text:>6} {left:6.1f}  {error_text:>6}  {passed or '-':16} {reached or '-':12} "
              f"{load:5.2f}", flush=True)
        if error is not None and at >= 0.1 * ended:
            worst = max(worst, abs(error))
            if abs(error) > max(0.25 * left, 3.0):
                outside.append(f"{shown} s shown at {at:.1f} s with {left:.1f} s left")
        if shown == 0 and left > 1.0:
            failures.append(f"0 seconds shown at {at:.1f} s with {left:.1f} s left")
        if passed is None:
            failures.append(f"no pass shown at {at:.1f} s")
    print(f"largest error after the first 10 % of the run: {worst:.1f} s of {ended:.1f} s")
    # No figure before there is a pace: in the first pass "Reached" (read after the time, so at
    # least the frame the time was told at) lies past the first tenth of the frames.
    tenth = frames // 10
    for at, remain, passed, reached, _ in readings:
        m = PASS.match(passed or "")
        if seconds_of(remain) is None or not m or m.group(2) != "1":
            continue
        if reached is None or frame_of(reached, rate) < tenth:
            failures.append(f"{seconds_of(remain)} s shown at {at:.1f} s in {passed} with Reached {reached or 'empty'}, "
                            f"before the first tenth of the frames ({tenth})")
    figures = [(at, seconds_of(remain), reached) for at, remain, _, reached, _ in readings if seconds_of(remain) is not None]
    if figures:
        at, first, reached = figures[0]
        after = [f for a, f, _ in figures if a >= at + 0.9]
        following = after[0] if after else None
        print(f"first figure: {first} s at {at:.1f} s (Reached {reached}), truth {ended - at:.1f} s "
              f"({first / max(ended - at, 0.1):.2f} of it); the next reading {following} s")
        if following is not None and not 0.5 * first < following < 2.0 * first:
            outside.append(f"the first figure {first} s became {following} s a second later")
    # The error at each share of the run: the first reading from it on.
    errors = []
    for share in (0.10, 0.25, 0.50, 0.75, 0.90):
        at, remain = next(((a, r) for a, r, _, _, _ in readings if a >= share * ended), (None, None))
        shown = seconds_of(remain) if remain is not None else None
        errors.append("-" if at is None else "calc." if shown is None else f"{shown - (ended - at):+.1f}")
    print("errors at 10/25/50/75/90 % of the run: " + " / ".join(f"{e} s" for e in errors))
    any_climb = max((b - a for i, (_, a, _) in enumerate(figures) for _, b, _ in figures[i + 1:]), default=0)
    print(f"largest climb: {max(0, any_climb)} s")
    # A climb: the time shown higher than at an earlier reading, while the one-minute load stayed
    # within a quarter of itself.
    climb = 0.0
    shown_at = [(at, seconds_of(remain), load) for at, remain, _, _, load in readings]
    for i, (at_i, shown_i, load_i) in enumerate(shown_at):
        if shown_i is None:
            continue
        for at_j, shown_j, load_j in shown_at[i + 1:]:
            if shown_j is None:
                continue
            loads = [l for a, _, l in shown_at if at_i <= a <= at_j]
            if max(loads) > 1.25 * max(min(loads), 0.5):
                break
            if shown_j - shown_i > climb:
                climb = shown_j - shown_i
            if shown_j - shown_i > 2:
                outside.append(f"the time climbed from {shown_i} s at {at_i:.1f} s to {shown_j} s at {at_j:.1f} s")
    print(f"largest climb at a steady load: {climb:.0f} s")
    # "Reached" never goes back within a pass.
    for (at_a, _, pass_a, reached_a, _), (at_b, _, pass_b, reached_b, _) in zip(readings, readings[1:]):
        if pass_a == pass_b and reached_a and reached_b and reached_b < reached_a:
            failures.append(f"Reached went back from {reached_a} at {at_a:.1f} s to {reached_b} at {at_b:.1f} s")
    if len(readings) < 3:
        failures.append(f"only {len(readings)} readings in {ended:.1f} s")
    for line in outside:
        print(f"outside the forecast's bounds: {line}", flush=True)
    return failures, outside


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--executable", required=True, help="the built quillane-lx")
    parser.add_argument("--bench", help="quillane_stab_bench (makes the clip when no --clip is given)")
    parser.add_argument("--clip", help="an existing movie to analyse instead (read only)")
    parser.add_argument("--size", default="1280x720", help="the generated clip's size, WxH")
    parser.add_argument("--artefacts", required=True, help="folder of the screenshots and the program's log")
    parser.add_argument("--analysis-timeout", type=float, default=600)
    parser.add_argument("--bounds", action="store_true",
                        help="fail when the forecast leaves its bounds (on a machine doing nothing else)")
    args = parser.parse_args()
    shutil.rmtree(args.artefacts, ignore_errors=True)
    os.makedirs(args.artefacts)
    shots = road.Shots(args.artefacts)
    with tempfile.TemporaryDirectory(prefix="quillane-road.") as work:
        try:
            clip = args.clip or make_clip(args.bench, work, args.size)
            frames, duration, _ = road.probe(clip)
            rate = round(frames / duration) if frames and duration else 30
            home = os.path.join(work, "home")
            os.makedirs(home)
            env = dict(os.environ)
            env.pop("QT_QPA_PLATFORM", None)
            env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"), QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            with open(os.path.join(args.artefacts, "quillane-lx.log"), "w") as log:
                program = road.Program(args.executable, env, log)
                try:
                    readings, ended = first_analysis(program, args, clip, shots)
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
                        program.process.wait(timeout=30)
                    except Exception:
                        program.process.kill()
            failures, outside = report(readings, ended, args.size if not args.clip else os.path.basename(clip), frames, rate)
            if args.bounds:
                failures += outside
            if failures:
                raise RoadError("; ".join(failures[:5]))
        except Exception as e:
            print(f"road: {e}", file=sys.stderr)
            return 1
    print("road: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
