#!/usr/bin/python3
"""The rows of the analysis queue and the batch export, read as a screen reader reads them.

Starts the built Quillane Lx, adds two clips with File > Import Files..., and reads through the
desktop's accessibility bus (never from the screen):
- File > Analyze...: the queue's rows, a list item per clip named by the clip and described by
  its size, rate, in and out points and length, each with its check box; the second row is
  unticked through its box, Analyze runs the first, which leaves the list; the second stays,
  unticked, and Done closes the panel. Analyze... again analyses the second.
- File > Export... into a deep folder where a folder already has the second clip's output
  name: each row's name, output file (the whole path), state and the refused row's reason
  whole; Export, then the button reads "Done" with the refused row still ticked, the first row
  reads "Exported" and its movie is written.
- The main window's buttons: the transport's (shown as symbols, in the preview's bar and in the
  timeline's row) read what they do, in order "Go to start", "Step back", "Play", "Stop",
  "Step forward", "Go to end"; the preview's Analyze
  reads "Analyze this clip" and the top bar's "Analyze every clip", with descriptions apart.
- Cancel on a waiting row: two more clips (a long one first), Analyze in the queue; while the
  first runs the second row reads "Waiting" with its Cancel available; Cancel there makes it read
  "Cancelled", unticked; the first goes on to its end, the second is never analysed: the queue
  ends with Done and, opened again, still lists it.
Screenshots of every step go to the artefacts folder, with the batch panel alone
(batch-panel-refused-row.png) and the preview's bar alone (preview-bar.png).

Runs inside an X server with a window manager and an accessibility bus (road.sh makes them).
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillane_road as road  # noqa: E402
from quillane_road import RoadError, checked, click, enabled, extents, run, text_of, wait_for  # noqa: E402

CLIPS = ("calm-pan", "max-heromode")
# The queue's run with a waiting row: the first clip is long enough to be running while the road
# reads the rows and presses the second row's Cancel.
LONG, WAITING = "long-walk", "left-waiting"
TRANSPORT = ("Go to start", "Step back", "Play", "Stop", "Step forward", "Go to end")
REFUSED = "A folder has this name"
# A folder deep enough that its path does not fit a row at the panel's width.
DEEP = ("exports for the family archive, summer holidays", "second week on the coast, camera b",
        "stabilised with quillane lx, take-b")


def make_clip(folder, name, seconds=2):
    path = os.path.join(folder, name + ".mp4")
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30",
        "-t", str(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", path)
    return path


# ---- reading a clip list through the bus ----

def clip_list(program, panel):
    return program.one("the panel's clip list", "list", within=panel)


def rows_of(clips):
    """The list's items, checked to be its children in order."""
    rows = []
    for i in range(clips.childCount):
        row = clips.getChildAtIndex(i)
        if row is None:
            raise RoadError(f"the clip list has no item {i}")
        if row.getRoleName() != "list item":
            raise RoadError(f"item {i} of the clip list is a {row.getRoleName()}")
        if row.getIndexInParent() != i:
            raise RoadError(f"item {i} of the clip list says it is item {row.getIndexInParent()}")
        rows.append(row)
    return rows


def reading(row):
    """What the bus gives of a row: its name, its description, the texts of its shown labels,
    its check box's name and state, its text field's name and text."""
    labels, box, field = [], None, None
    for a in road.walk(row):
        if a == row:
            continue
        role = a.getRoleName()
        if role == "label" and road.showing(a):
            text = text_of(a)
            if text:
                labels.append(text)
        elif role == "check box":
            box = (a.name, checked(a))
        elif role == "text":
            field = (a.name, text_of(a))
    return {"name": row.name, "description": row.description, "labels": labels, "box": box, "field": field}


def show(what, r):
    print(f"{what}: name {r['name']!r}; description {r['description']!r}; labels {r['labels']}; "
          f"check box {r['box']}; field {r['field']}", flush=True)


def read_rows(program, panel, what):
    rows = rows_of(clip_list(program, panel))
    readings = [reading(r) for r in rows]
    for r in readings:
        show(what, r)
    return rows, readings


def expect(condition, text):
    if not condition:
        raise RoadError(text)


# ---- the analysis queue ----

def analysis_queue(program, shots):
    road.menu_item(program, "File", "Analyze…")
    panel = wait_for("the analysis queue", lambda: program.window("Analyze"), 30)
    clips = clip_list(program, panel)
    wait_for("both clips in the queue", lambda: clips.childCount == 2)
    rows, readings = read_rows(program, panel, "queue row")
    shots.take("queue-opened")
    expect([r["name"] for r in readings] == list(CLIPS), f"the queue's rows read {[r['name'] for r in readings]}")
    for r in readings:
        d = r["description"]
        for part in ("Size 320X180", "Frame rate 30.000 fps", "In point 00:00:00", "Out point 00:00:02",
                     "Length 0m 02.00s"):
            expect(part in d, f"the queue row {r['name']} does not say {part!r}: {d!r}")
        expect(r["box"] == ("Analyze this clip", True), f"the queue row {r['name']}'s box reads {r['box']}")

    # The second row unticked through its box: Analyze runs the first only.
    box = program.one("the second row's box", "check box", "Analyze this clip", within=rows[1])
    click(box)
    wait_for("the second row unticked", lambda: not checked(box))
    seen = []

    def watch():
        try:
            for r in rows_of(clip_list(program, panel)):
                d = r.description or ""
                if "Analyzing" in d and d not in seen:
                    seen.append(d)
        except Exception:
            pass
        return None
    click(program.one("the queue's Analyze", "push button", "Analyze", within=panel))
    wait_for("the first clip analysed (it leaves the queue) and Done",
             lambda: watch() or (clips.childCount == 1 and program.find("push button", "Done", within=panel)), step=0.05)
    for d in seen:
        print(f"queue row while it ran: {d!r}", flush=True)
    rows, readings = read_rows(program, panel, "queue row after the run")
    shots.take("queue-done")
    expect([r["name"] for r in readings] == [CLIPS[1]], f"after the run the queue reads {[r['name'] for r in readings]}")
    expect(readings[0]["box"] == ("Analyze this clip", False), f"the unticked row's box reads {readings[0]['box']}")
    click(program.one("the queue's Done", "push button", "Done", within=panel))
    wait_for("the queue to close after Done", lambda: program.window("Analyze") is None, 30)

    # Again for the second clip: the queue closes itself when it is analysed.
    road.menu_item(program, "File", "Analyze…")
    panel = wait_for("the analysis queue again", lambda: program.window("Analyze"), 30)
    rows, readings = read_rows(program, panel, "queue row reopened")
    expect([r["name"] for r in readings] == [CLIPS[1]], f"reopened, the queue reads {[r['name'] for r in readings]}")
    click(program.one("the queue's Analyze", "push button", "Analyze", within=panel))
    wait_for("the queue to close after the last clip", lambda: program.window("Analyze") is None, step=0.5)


# ---- the batch export ----

def batch_export(program, home, shots, artefacts):
    out = os.path.join(home, *DEEP)
    os.makedirs(os.path.join(out, CLIPS[1] + ".mp4"))  # the second clip's output is a folder
    road.menu_item(program, "File", "Export…")
    panel = wait_for("the batch export panel", lambda: program.window("Export"), 30)
    click(program.one("the Folder… button", "push button", "Folder…", within=panel))
    road.choose_folder(program, out)
    program.one("the panel's folder", "label", out, within=panel)
    paths = [os.path.join(out, c + ".mp4") for c in CLIPS]
    clips = clip_list(program, panel)

    def refused_read():
        rows = rows_of(clips)
        return len(rows) == 2 and (rows[1].description or "").endswith(REFUSED) and rows
    rows = wait_for("the refused row's reason on the bus", refused_read)
    readings = [reading(r) for r in rows]
    for r in readings:
        show("batch row", r)
    expect([r["name"] for r in readings] == list(CLIPS), f"the batch rows read {[r['name'] for r in readings]}")
    expect(readings[0]["description"] == paths[0], f"the first row's description: {readings[0]['description']!r}")
    expect(readings[1]["description"] == f"{paths[1]}; {REFUSED}",
           f"the refused row's description: {readings[1]['description']!r}")
    for r, path in zip(readings, paths):
        expect(path in r["labels"], f"the row {r['name']} does not read its whole path {path}: {r['labels']}")
        expect(r["box"] == ("Export this clip", True), f"the batch row {r['name']}'s box reads {r['box']}")
        expect(r["field"] == ("Output name", r["name"]), f"the batch row {r['name']}'s name field reads {r['field']}")
    expect(REFUSED in readings[1]["labels"], f"the refused row does not read its reason whole: {readings[1]['labels']}")
    # The reason lies inside its row, and the row inside the panel.
    reason = program.one("the refused row's reason", "label", REFUSED, within=rows[1])
    rx, ry, rw, rh = extents(reason)
    ox, oy, ow, oh = extents(rows[1])
    px, py, pw, ph = extents(panel)
    print(f"batch panel {pw}x{ph}; refused row {ow}x{oh} at ({ox}, {oy}); its reason {rw}x{rh} at ({rx}, {ry})", flush=True)
    expect(ox <= rx and rx + rw <= ox + ow and oy <= ry and ry + rh <= oy + oh, "the reason lies outside its row")
    expect(px <= ox and ox + ow <= px + pw, "the refused row lies outside the panel")
    shot = shots.take("batch-refused-row")
    run("convert", shot, "-crop", f"{pw}x{ph}+{px}+{py}", "+repage", os.path.join(artefacts, "batch-panel-refused-row.png"))

    # Export: the first row is written, the refused one stays ticked, the button reads Done.
    seen = []

    def done():
        try:
            d = rows_of(clips)[0].description or ""
            if "Reached:" in d and d not in seen:
                seen.append(d)
        except Exception:
            pass
        return program.find("push button", "Done", within=panel)
    click(program.one("the panel's Export", "push button", "Export", within=panel))
    done_button = wait_for("Done after the batch", done, step=0.05)[0]
    for d in seen[:3]:
        print(f"batch row while it ran: {d!r}", flush=True)
    rows = rows_of(clips)
    readings = [reading(r) for r in rows]
    for r in readings:
        show("batch row after the run", r)
    shots.take("batch-done")
    expect(readings[0]["description"] == f"{paths[0]}; Exported", f"after the run the first row reads {readings[0]['description']!r}")
    expect("Exported" in readings[0]["labels"], f"the first row's state: {readings[0]['labels']}")
    expect(readings[1]["description"] == f"{paths[1]}; {REFUSED}", f"after the run the refused row reads {readings[1]['description']!r}")
    expect(readings[1]["box"] == ("Export this clip", True), "the refused row is no longer ticked")
    expect(os.path.isfile(paths[0]), f"no movie at {paths[0]}")
    expect(os.path.isdir(paths[1]), f"the folder {paths[1]} is gone")
    click(done_button)
    wait_for("the batch panel to close after Done", lambda: program.window("Export") is None, 30)


# ---- the main window's buttons ----

def window_buttons(program, shots, artefacts):
    main = program.window("Quillane Lx")
    mx, my, mw, mh = extents(main)
    # The preview bar's row, and the timeline's transport row below it.
    steps = sorted(program.find("push button", "Step forward", within=main), key=lambda a: extents(a)[1])
    expect(len(steps) == 2, f"{len(steps)} buttons read \"Step forward\"")
    rows = []
    for where, step in zip(("the preview bar", "the timeline's transport row"), steps):
        sy = extents(step)[1]
        # Play stays down while the clip plays: a check box to assistive technology.
        row = sorted(program.find(("push button", "toggle button", "check box"), within=main,
                                  where=lambda a: abs(extents(a)[1] - sy) < 10), key=lambda a: extents(a)[0])
        names = [a.name for a in row]
        print(f"{where}'s buttons, left to right: {list(zip(names, (a.getRoleName() for a in row)))}", flush=True)
        expect(tuple(names[:len(TRANSPORT)]) == TRANSPORT, f"{where}'s transport buttons read {names[:len(TRANSPORT)]}")
        rows.append(row)
    bar = rows[0]
    one = program.one("the preview's Analyze", "push button", "Analyze this clip", within=main)
    every = program.one("the top bar's Analyze", "push button", "Analyze every clip", within=main)
    for what, a in (("the preview's", one), ("the top bar's", every)):
        print(f"{what} Analyze: name {a.name!r}, description {a.description!r}, at {extents(a)}", flush=True)
    expect(extents(every)[1] < my + mh // 4 < extents(one)[1], "the two Analyze buttons are not where they belong")
    expect(one.description and one.description != every.description, "the two Analyze buttons' descriptions are not apart")
    plain = program.find("push button", "Analyze", within=main)
    expect(not plain, f"{len(plain)} buttons of the main window still read only \"Analyze\"")
    shot = shots.take("window-buttons")
    both = bar + rows[1]
    x0, y0 = min(extents(a)[0] for a in both), extents(bar[0])[1]
    x1 = max(extents(a)[0] + extents(a)[2] for a in both)
    y1 = max(extents(a)[1] + extents(a)[3] for a in rows[1])
    run("convert", shot, "-crop", f"{x1 - x0 + 8}x{y1 - y0 + 8}+{x0 - 4}+{y0 - 4}", "+repage",
        os.path.join(artefacts, "preview-bar.png"))


# ---- Cancel on a waiting row ----

def waiting_row_cancel(program, work, shots):
    for name, seconds in ((LONG, 60), (WAITING, 2)):
        road.menu_item(program, "File", "Import Files…")
        road.answer_file_dialog(program, "Import", make_clip(work, name, seconds))
    road.menu_item(program, "File", "Analyze…")
    panel = wait_for("the analysis queue", lambda: program.window("Analyze"), 30)
    clips = clip_list(program, panel)
    wait_for("both new clips in the queue", lambda: clips.childCount == 2)
    rows, readings = read_rows(program, panel, "queue row before the run")
    expect([r["name"] for r in readings] == [LONG, WAITING], f"the queue's rows read {[r['name'] for r in readings]}")
    cancels = [program.one(f"row {i}'s Cancel", "push button", "Cancel", within=rows[i]) for i in range(2)]
    print(f"before the run the rows' Cancel buttons are {['enabled' if enabled(c) else 'disabled' for c in cancels]}", flush=True)

    click(program.one("the queue's Analyze", "push button", "Analyze", within=panel))

    def running():
        r = rows_of(clips)
        return len(r) == 2 and "Analyzing" in (r[0].description or "") and "Waiting" in (r[1].description or "") and r
    rows = wait_for("the first row running and the second waiting", running, step=0.05)
    readings = [reading(r) for r in rows]
    for r in readings:
        show("queue row while the first runs", r)
    expect("Waiting" in readings[1]["labels"], f"the waiting row does not show \"Waiting\": {readings[1]['labels']}")
    cancel = program.one("the waiting row's Cancel", "push button", "Cancel", within=rows[1])
    expect(enabled(cancel), "the waiting row's Cancel is not available")
    shots.take("queue-waiting")
    click(cancel)
    wait_for("the waiting row cancelled",
             lambda: "Cancelled" in (rows_of(clips)[-1].description or "") and not checked(
                 program.one("the cancelled row's box", "check box", "Analyze this clip", within=rows_of(clips)[-1])))
    rows, readings = read_rows(program, panel, "queue row after Cancel on the waiting row")
    shots.take("queue-waiting-cancelled")
    expect(readings[-1]["name"] == WAITING and readings[-1]["box"] == ("Analyze this clip", False),
           f"after Cancel the waiting row reads {readings[-1]}")
    expect("Cancelled" in readings[-1]["labels"], f"the cancelled row does not show \"Cancelled\": {readings[-1]['labels']}")
    expect(not enabled(program.one("the cancelled row's Cancel", "push button", "Cancel", within=rows[-1])),
           "the cancelled row's Cancel is still available")
    if len(readings) == 2:
        expect("Analyzing" in readings[0]["description"], f"the running row reads {readings[0]['description']!r}")

    # The first clip runs to its end; the cancelled one never starts.
    states = []

    def done():
        try:
            d = rows_of(clips)[-1].description or ""
            if not states or states[-1] != d:
                states.append(d)
        except Exception:
            pass
        return clips.childCount == 1 and program.find("push button", "Done", within=panel)
    wait_for("the first clip analysed and Done", done, step=0.1)
    rows, readings = read_rows(program, panel, "queue row after the run")
    shots.take("queue-after-the-run")
    expect([r["name"] for r in readings] == [WAITING], f"after the run the queue reads {[r['name'] for r in readings]}")
    expect("Cancelled" in readings[0]["description"], f"after the run the cancelled row reads {readings[0]['description']!r}")
    expect(not any("Analyzing" in d for d in states), f"the cancelled row was analysed: {states}")
    click(program.one("the queue's Done", "push button", "Done", within=panel))
    wait_for("the queue to close after Done", lambda: program.window("Analyze") is None, 30)
    # Still unanalysed: the queue lists it again.
    road.menu_item(program, "File", "Analyze…")
    panel = wait_for("the analysis queue again", lambda: program.window("Analyze"), 30)
    rows, readings = read_rows(program, panel, "queue row reopened")
    expect([r["name"] for r in readings] == [WAITING], f"reopened, the queue reads {[r['name'] for r in readings]}")
    print(f"Cancel on the waiting row: {WAITING} stays unanalysed (listed again), {LONG} analysed", flush=True)
    ids = run("xdotool", "search", "--onlyvisible", "--pid", str(program.process.pid), "--name", "^Analyze$").split()
    if ids:
        run("xdotool", "windowactivate", "--sync", ids[0], "key", "Escape")
    wait_for("the reopened queue to close", lambda: program.window("Analyze") is None, 30)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--executable", required=True, help="the built quillane-lx")
    parser.add_argument("--artefacts", required=True, help="folder of the screenshots and the program's log")
    args = parser.parse_args()
    shutil.rmtree(args.artefacts, ignore_errors=True)
    os.makedirs(args.artefacts)
    shots = road.Shots(args.artefacts)
    with tempfile.TemporaryDirectory(prefix="quillane-road-rows.") as work:
        home = os.path.join(work, "home")
        os.makedirs(home)
        movies = [make_clip(work, name) for name in CLIPS]
        program, log = road.start_program(args.executable, home, os.path.join(args.artefacts, "quillane-lx.log"))
        try:
            wait_for("the main window", lambda: program.window("Quillane Lx"))
            for movie in movies:
                road.menu_item(program, "File", "Import Files…")
                road.answer_file_dialog(program, "Import", movie)
            window_buttons(program, shots, args.artefacts)
            analysis_queue(program, shots)
            batch_export(program, home, shots, args.artefacts)
            waiting_row_cancel(program, work, shots)
        except Exception as e:
            road.keep_failed_state(program, shots, args.artefacts, "rows")
            print(f"road: {e}", file=sys.stderr)
            return 1
        finally:
            road.end_program(program, log)
    print("road: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
