#!/usr/bin/env python3
"""Times a full update by `updater` beside the same work done by the tools a user would pick.

For every workload made by make_workloads.py, each round resets the installation folder to
its old version and then runs, in an order that rotates from round to round:

  ours      updater -zip <package> -dir <installed> -restart 1   (taskkill stand-in first on PATH)
  ours-manifest  the same with the workload's package made by `htpack make` (with its manifest;
            make_workloads.py --htpack) on the installation with the old release's record in
            update/installed.files, so the run also removes the files the new release dropped
  unzip+cp  cp -a (backup) ; unzip -qo ; taskkill ; cp -a (install) ; restart ; rm -rf (clean-up)
  bsdtar+cp cp -a (backup) ; bsdtar -xf ; taskkill ; cp -a (install) ; restart ; rm -rf (clean-up)

On the delta workload (make_workloads.py's "delta") the rounds run instead

  ours-delta     updater on the workload's delta.zip (release 2 as patches against release 1)
  ours-manifest  updater on its package.zip (release 2's full package with a manifest)
  unzip+cp, bsdtar+cp  on package.zip, for reference

all on the same installation of release 1 with its record, and every run's peak private memory
is sampled as well (MemorySampler); it has tables of its own and no phases.

Each run goes through GNU time, which reports user and system CPU and the peak resident
memory of the largest process of the run; the wall time is taken around it. The taskkill
stand-in on the search path notes the time it starts, and the manager application's stand-in
(<installed>/harlowin.exe, a script; where the package brings its own harlowin.exe, a copy of
the package with that entry renamed is used, for every tool) notes when it is started, so
every run has its downtime: from taskkill until the manager application runs again, what a
user waits through; and the time from taskkill to the end of the run. The peers restart right after their install and clean up afterwards. Medians over the
rounds are printed as a table beside the ratio ours/peer, and written to the results folder
(results.json, results.md and ratios.svg).

The phases are timed on their own as well: bench_phases makes the update run's calls phase by
phase (backup, extraction, install, clean-up; no log, no taskkill), and each peer's steps run
one by one, each through GNU time.

The extraction alone is measured too: bench_extract (the update run's extraction step) beside
bench_inflate_baseline (zlib's raw inflate plus CRC-32 of the same package, nothing written).
"""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

GNU_TIME = "/usr/bin/time"

PEER_SCRIPT = r"""
set -e
shopt -s dotglob extglob nullglob
I="$1"; Z="$2"; U="$I/update/unzip"; B="$I/update/backup"
rm -rf "$B"; mkdir -p "$B"
entries=("$I"/!(update))
if [ ${#entries[@]} -gt 0 ]; then cp -a "${entries[@]}" "$B"/; fi
rm -rf "$U"; mkdir -p "$U"
%s
taskkill /F /IM harlowin.exe > "$I/update/taskkill.out" 2>/dev/null || true
cp -a "$U"/. "$I"/
"$I/harlowin.exe"
rm -rf "$U" "$B"
"""

TOOLS = {
    "ours": None,
    "unzip+cp": PEER_SCRIPT % 'unzip -qo "$Z" -d "$U"',
    "bsdtar+cp": PEER_SCRIPT % 'bsdtar -xf "$Z" -C "$U"',
}


def measure(cmd, env=None, sample=False):
    """Runs `cmd` under GNU time; returns wall, user, sys seconds and peak RSS in KiB. With
    `sample`, also the peak private memory of the largest process of the run (see MemorySampler)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        start = time.perf_counter()
        proc = subprocess.Popen([GNU_TIME, "-o", tf.name, "-f", "%U %S %M"] + cmd, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        sampler = MemorySampler(proc.pid) if sample else None
        stderr = proc.communicate()[1]
        wall = time.perf_counter() - start
        ended = time.time()
        peaks = sampler.stop() if sampler else {}
        line = tf.read().strip().splitlines()[-1]
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], proc.returncode, stderr.decode()[-2000:]))
    user, sys_, rss = line.split()
    return dict({"wall": wall, "user": float(user), "sys": float(sys_), "cpu": float(user) + float(sys_),
                 "rss_kib": int(rss), "ended": ended}, **peaks)


class MemorySampler:
    """Samples, every 2 ms in a thread of its own, every process below `pid` (GNU time's
    children and theirs) for the two measures of private memory, and keeps the peak of each
    over the processes and the samples:

      anon_kib           RssAnon of /proc/<pid>/status: the resident anonymous pages (heap,
                         stacks, the decoders' buffers). Pages of mapped files never count, the
                         dirty pages of a writable file mapping neither. This is "private" in
                         the tables.
      private_dirty_kib  Private_Dirty of /proc/<pid>/smaps_rollup: dirty pages only this process
                         maps, which takes in the written pages of a writable file mapping until
                         the kernel writes them back, so it also grows with the output.

    A peak shorter than the interval can be missed; RSS from GNU time is its exact peak."""

    INTERVAL = 0.002

    def __init__(self, pid):
        self.pid, self.peaks, self.done = pid, {"anon_kib": 0, "private_dirty_kib": 0}, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peaks

    def below(self, pid):
        out = []
        try:
            for tid in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                    out += [int(c) for c in f.read().split()]
        except OSError:
            return out
        return out + [d for c in out for d in self.below(c)]

    @staticmethod
    def field(path, name):
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
        return 0

    def run(self):
        while not self.done.wait(self.INTERVAL):
            for pid in self.below(self.pid):
                try:
                    anon = self.field("/proc/%d/status" % pid, "RssAnon:")
                    dirty = self.field("/proc/%d/smaps_rollup" % pid, "Private_Dirty:")
                except (OSError, ValueError):
                    continue  # ended between the listing and the reading
                self.peaks["anon_kib"] = max(self.peaks["anon_kib"], anon)
                self.peaks["private_dirty_kib"] = max(self.peaks["private_dirty_kib"], dirty)


def reset(installed_src, target, record=None):
    """The installation before the update; with `record`, its update/installed.files from there."""
    subprocess.run(["rm", "-rf", target], check=True)
    subprocess.run(["cp", "-a", installed_src, target], check=True)
    place_stand_in(target)
    if record:
        shutil.copyfile(record, os.path.join(target, "update", "installed.files"))
    subprocess.run(["sync"], check=True)


def check_installed(package, target, tool, skip=frozenset()):
    """The package's files (but those in `skip`) must all be in place with their sizes, and the
    working folders gone."""
    with zipfile.ZipFile(package) as zf:
        for info in zf.infolist():
            if info.filename in skip:
                continue
            path = os.path.join(target, info.filename)
            if info.is_dir():
                ok = os.path.isdir(path)
            else:
                ok = os.path.isfile(path) and os.path.getsize(path) == info.file_size
            if not ok:
                raise RuntimeError("%s: %s missing or wrong after the update" % (tool, info.filename))
    check_no_working_folders(target, tool)


def check_no_working_folders(target, tool):
    for leftover in ("update/unzip", "update/backup", "update/retired"):
        if os.path.exists(os.path.join(target, leftover)):
            raise RuntimeError("%s left %s behind" % (tool, leftover))


MANIFEST_ENTRY = "update/release.manifest"


def release_files(root):
    """The files below root (its working folder and the manager application left out), relative."""
    out = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if d != "update"]
        out += [f if rel == "." else rel + "/" + f for f in files if not (rel == "." and f == "harlowin.exe")]
    return out


def check_manifest_installed(wdir, target, tool):
    """After a manifest install: every file of the new release (package.zip's, without the
    manager application) in place with its size, the manifest itself not installed, the record
    of the new release (its manifest without the removals) in update/installed.files, the old
    release's files that the new one lacks gone, and the working folders gone."""
    check_installed(os.path.join(wdir, "package.zip"), target, tool, skip={"harlowin.exe"})
    if os.path.lexists(os.path.join(target, MANIFEST_ENTRY)):
        raise RuntimeError("%s installed the manifest as a file" % tool)
    with zipfile.ZipFile(os.path.join(wdir, "manifest", "package.zip")) as zf:
        manifest = zf.read(MANIFEST_ENTRY).decode()
        names = {n.rstrip("/").lower() for n in zf.namelist()}
    want = "".join(line for line in manifest.splitlines(keepends=True) if not line.startswith("remove "))
    try:
        with open(os.path.join(target, "update", "installed.files")) as f:
            got = f.read()
    except OSError as e:
        raise RuntimeError("%s left no update/installed.files: %s" % (tool, e))
    if got != want:
        raise RuntimeError("%s: update/installed.files is not the new release's record" % tool)
    check_record_served(target, tool)
    return check_dropped_gone(wdir, target, tool, names)


def check_record_served(target, tool):
    """The record of the old release must have been read, and its hashes match what is installed."""
    with open(os.path.join(target, "update", "update.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    for line in ("已安装文件列表不可用:", "保留已修改的文件:"):
        if line in log:
            raise RuntimeError("%s logged %s...: the old release's record did not serve" % (tool, line))


def check_dropped_gone(wdir, target, tool, names):
    """The installed release's files that the new release (`names`, in lower case) lacks must be
    gone; returns them."""
    dropped = [p for p in release_files(os.path.join(wdir, "installed")) if p.lower() not in names]
    for path in dropped:
        if os.path.lexists(os.path.join(target, path)):
            raise RuntimeError("%s kept %s, which the new release dropped" % (tool, path))
    return dropped


# The manager application's stand-in: notes when it starts and ends at once.
RESTART_STAND_IN = '#!/bin/bash\nprintf "%s\\n" "$EPOCHREALTIME" > "$HT_BENCH_RESTART"\n'


def place_stand_in(target):
    path = os.path.join(target, "harlowin.exe")
    with open(path, "w") as f:
        f.write(RESTART_STAND_IN)
    os.chmod(path, 0o755)


def bench_package(package, scratch, name):
    """The package, or where it brings its own harlowin.exe (which would replace the stand-in,
    and which the updater installs without the permission to run, as on Windows), a copy in
    which that entry is renamed harlowin.exf in its local header and in the central directory:
    the same bytes to extract and install, for every tool."""
    with zipfile.ZipFile(package) as zf:
        if "harlowin.exe" not in zf.namelist():
            return package
        infos = [i for i in zf.infolist() if i.filename == "harlowin.exe"]
        start_dir = zf.start_dir
    copy = os.path.join(scratch, name + "-package.zip")
    shutil.copyfile(package, copy)
    with open(copy, "r+b") as f:
        for info in infos:
            f.seek(info.header_offset + 30)
            if f.read(12) != b"harlowin.exe":
                raise RuntimeError("unexpected local header of harlowin.exe in " + package)
            f.seek(info.header_offset + 30)
            f.write(b"harlowin.exf")
        f.seek(start_dir)
        directory = f.read()
        at = directory.find(b"harlowin.exe")
        while at >= 0:
            f.seek(start_dir + at)
            f.write(b"harlowin.exf")
            at = directory.find(b"harlowin.exe", at + 12)
    with zipfile.ZipFile(copy) as zf:
        if "harlowin.exe" in zf.namelist() or "harlowin.exf" not in zf.namelist():
            raise RuntimeError("could not rename harlowin.exe in " + copy)
    return copy


def run_tool(tool, build, package, target, env, sample=False):
    if tool == "ours":
        cmd = [os.path.join(build, "Updater", "updater"), "-zip", package, "-dir", target, "-restart", "1"]
    elif tool in ("ours-manifest", "ours-delta"):
        zip_ = MANIFEST["package"] if tool == "ours-manifest" else MANIFEST["delta"]
        cmd = [os.path.join(build, "Updater", "updater"), "-zip", zip_, "-dir", target, "-restart", "1"]
    elif tool == "ours-signed":
        # The build with a key, on the same package signed: the signature check is the difference.
        cmd = [os.path.join(SIGNED["build"], "Updater", "updater"), "-zip", package + ".signed", "-dir", target,
               "-restart", "1"]
    else:
        cmd = ["bash", "-c", TOOLS[tool], "peer", target, package]
    stamps = (env["HT_BENCH_STAMP"], env["HT_BENCH_RESTART"])
    for stamp in stamps:
        if os.path.exists(stamp):
            os.remove(stamp)
    m = measure(cmd, env, sample)
    with open(stamps[0]) as f:
        killed = float(f.read().strip())
    with open(stamps[1]) as f:
        m["downtime"] = float(f.read().strip()) - killed
    m["to_end"] = m.pop("ended") - killed
    return m


# The peers' steps one by one, as in PEER_SCRIPT (taskkill left out).
PEER_PHASES = [
    ("backup", r"""shopt -s dotglob extglob nullglob; I="$1"; B="$I/update/backup"
rm -rf "$B"; mkdir -p "$B"; entries=("$I"/!(update))
if [ ${#entries[@]} -gt 0 ]; then cp -a "${entries[@]}" "$B"/; fi"""),
    ("extraction", r"""set -e; I="$1"; Z="$2"; U="$I/update/unzip"; rm -rf "$U"; mkdir -p "$U"; %s"""),
    ("install", r"""set -e; I="$1"; cp -a "$I/update/unzip"/. "$I"/"""),
    ("cleanup", r"""set -e; I="$1"; rm -rf "$I/update/unzip" "$I/update/backup" """),
]
PEER_EXTRACT = {"unzip+cp": 'unzip -qo "$Z" -d "$U"', "bsdtar+cp": 'bsdtar -xf "$Z" -C "$U"'}
PHASES = [p for p, _ in PEER_PHASES]


def run_phases(tool, build, package, target):
    """Wall and CPU seconds of each phase of one full update."""
    if tool == "ours":
        out = subprocess.run([os.path.join(build, "bench", "bench_phases"), package, target],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        phases = {}
        for line in out.splitlines():
            name, wall, user, sys_ = line.split()
            phases[name] = {"wall": float(wall), "cpu": float(user) + float(sys_), "sys": float(sys_)}
        return phases
    phases = {}
    for name, script in PEER_PHASES:
        if name == "extraction":
            script = script % PEER_EXTRACT[tool]
        m = measure(["bash", "-c", script, "peer", target, package])
        phases[name] = {"wall": m["wall"], "cpu": m["cpu"], "sys": m["sys"]}
    return phases


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def summarize(runs_by_tool):
    out = {}
    for tool, runs in runs_by_tool.items():
        keys = [k for k in ("wall", "user", "sys", "cpu", "rss_kib", "anon_kib", "private_dirty_kib", "downtime",
                            "to_end") if k in runs[0]]
        out[tool] = {k: median(runs, k) for k in keys}
        out[tool]["runs"] = len(runs)
    return out


# With --signed-build: the build with a key and its private key (see main).
SIGNED = {}
# The workload's package with a manifest and the old release's record, while it is timed; on the
# delta workload also its delta ("delta").
MANIFEST = {}


def pair_ratios(runs_by_tool):
    """For each peer, the median over the rounds of ours/peer within the same round: a pair is
    timed back to back, so the ratio holds when the machine's speed drifts between rounds."""
    out = {}
    for tool, runs in runs_by_tool.items():
        if tool.startswith("ours"):
            continue
        for mine in [t for t in runs_by_tool if t.startswith("ours")]:
            key = tool if mine == "ours" else mine + "/" + tool
            out[key] = {k: statistics.median(o[k] / p[k] for o, p in zip(runs_by_tool[mine], runs) if p[k] > 0)
                        for k in ("wall", "cpu", "downtime")}
    return out


def summarize_phases(phase_runs):
    if not any(phase_runs.values()):
        return {}
    return {tool: {p: {k: statistics.median(r[p][k] for r in runs) for k in ("wall", "cpu", "sys")} for p in PHASES}
            for tool, runs in phase_runs.items()}


def bench_workload(name, args, env, bindir):
    wdir = os.path.join(args.work, name)
    package = bench_package(os.path.join(wdir, "package.zip"), args.scratch, name)
    installed_src = os.path.join(wdir, "installed")
    target = os.path.join(args.scratch, name)
    tools = list(TOOLS)
    if SIGNED:
        subprocess.run([os.path.join(SIGNED["build"], "packsign", "packsign"), "-key", SIGNED["key"], "-release", "1",
                        "-in", package, "-out", package + ".signed"], check=True)
        tools.insert(1, "ours-signed")
    MANIFEST.clear()
    if os.path.exists(os.path.join(wdir, "manifest", "package.zip")):
        MANIFEST.update(package=os.path.join(wdir, "manifest", "package.zip"),
                        record=os.path.join(wdir, "manifest", "installed.files"))
        tools.insert(tools.index("ours") + 1 + bool(SIGNED), "ours-manifest")
    else:
        print("  %s: no package with a manifest (make_workloads.py --htpack): ours-manifest left out" % name,
              file=sys.stderr, flush=True)
    runs = {t: [] for t in tools}
    for r in range(args.runs):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            reset(installed_src, target, MANIFEST["record"] if tool == "ours-manifest" else None)
            m = run_tool(tool, args.build, package, target, env)
            if r == 0 and tool == "ours-manifest":
                dropped = check_manifest_installed(wdir, target, tool)
                print("  %-6s %s removed the %d files the new release dropped" % (name, tool, len(dropped)),
                      file=sys.stderr, flush=True)
            elif r == 0:
                check_installed(package, target, tool)
                if tool == "ours-signed" and not os.path.exists(os.path.join(target, "update", "installed.release")):
                    raise RuntimeError("the build with a key kept no release record: was the package checked?")
            runs[tool].append(m)
            print("  %-6s round %d %-13s wall %6.2fs  cpu %6.2fs  rss %6.1f MiB  downtime %6.2fs" %
                  (name, r + 1, tool, m["wall"], m["cpu"], m["rss_kib"] / 1024, m["downtime"]),
                  file=sys.stderr, flush=True)

    # Phase by phase.
    tools = [t for t in tools if t not in ("ours-signed", "ours-manifest")]
    phase_runs = {t: [] for t in tools}
    for r in range(args.phase_runs):
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            reset(installed_src, target)
            phase_runs[tool].append(run_phases(tool, args.build, package, target))
            print("  %-6s phases %d %-13s %s" % (name, r + 1, tool, "  ".join(
                "%s %.2fs" % (p, phase_runs[tool][-1][p]["wall"]) for p in PHASES)), file=sys.stderr, flush=True)
    subprocess.run(["rm", "-rf", target], check=True)

    # The extraction alone, beside zlib's floor for the same package.
    extract = {"ours_extract": [], "zlib_floor": []}
    dest = os.path.join(args.scratch, name + "-extract")
    for r in range(args.runs):
        subprocess.run(["rm", "-rf", dest], check=True)
        subprocess.run(["sync"], check=True)
        extract["ours_extract"].append(measure([os.path.join(bindir, "bench_extract"), package, dest]))
        extract["zlib_floor"].append(measure([os.path.join(bindir, "bench_inflate_baseline"), package]))
    subprocess.run(["rm", "-rf", dest], check=True)
    if package != os.path.join(wdir, "package.zip"):
        os.remove(package)
    if SIGNED:
        os.remove(package + ".signed")
    return {"update": summarize(runs), "pairs": pair_ratios(runs), "extract": summarize(extract),
            "phases": summarize_phases(phase_runs), "raw": {"update": runs, "extract": extract, "phases": phase_runs}}


# ----------------------------------------------------------------------------- the delta workload

DELTA_TOOLS = ["ours-delta", "ours-manifest", "unzip+cp", "bsdtar+cp"]


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def manifest_lines(package, kind):
    with zipfile.ZipFile(package) as zf:
        return [line for line in zf.read(MANIFEST_ENTRY).decode().splitlines() if line.startswith(kind + " ")]


def check_release_installed(wdir, target, tool):
    """After an update of the delta workload by ours: every file of release 2 (the workload's
    new/ folder) in place with its size and SHA-256, the files it dropped gone, neither the
    manifest nor a patch installed as a file, release 2's files in update/installed.files, the
    record of release 1 served, and the working folders gone. The number of files dropped."""
    new = os.path.join(wdir, "new")
    for path in release_files(new):
        got = os.path.join(target, path)
        if not os.path.isfile(got) or os.path.getsize(got) != os.path.getsize(os.path.join(new, path)):
            raise RuntimeError("%s: %s missing or of another size after the update" % (tool, path))
        if sha256_of(got) != sha256_of(os.path.join(new, path)):
            raise RuntimeError("%s: %s differs from the new release's after the update" % (tool, path))
    dropped = check_dropped_gone(wdir, target, tool, {p.lower() for p in release_files(new)})
    for leftover in (MANIFEST_ENTRY, "update/patch"):
        if os.path.lexists(os.path.join(target, leftover)):
            raise RuntimeError("%s installed %s" % (tool, leftover))
    with open(os.path.join(target, "update", "installed.files")) as f:
        recorded = [line for line in f.read().splitlines() if line.startswith("file ")]
    if recorded != manifest_lines(os.path.join(wdir, "package.zip"), "file"):
        raise RuntimeError("%s: update/installed.files does not list the new release's files" % tool)
    check_record_served(target, tool)
    check_no_working_folders(target, tool)
    return dropped


def bench_delta(name, args, env):
    """The delta workload: ours-delta (its delta.zip) and ours-manifest (its package.zip, release
    2's full package) on the same installation of release 1 with its record, the peers on the
    full package for reference; every run's private memory sampled."""
    wdir = os.path.join(args.work, name)
    full = os.path.join(wdir, "package.zip")
    installed_src, target = os.path.join(wdir, "installed"), os.path.join(args.scratch, name)
    MANIFEST.clear()
    MANIFEST.update(package=full, delta=os.path.join(wdir, "delta.zip"))
    if not manifest_lines(MANIFEST["delta"], "patch"):
        raise RuntimeError("%s: the delta patches no file" % MANIFEST["delta"])
    runs = {t: [] for t in DELTA_TOOLS}
    for r in range(args.runs):
        order = DELTA_TOOLS[r % len(DELTA_TOOLS):] + DELTA_TOOLS[:r % len(DELTA_TOOLS)]
        for tool in order:
            reset(installed_src, target)
            m = run_tool(tool, args.build, full, target, env, sample=True)
            # Every run is checked (the checks are not timed): a delta that applies only sometimes
            # would otherwise pass.
            if tool.startswith("ours"):
                dropped = check_release_installed(wdir, target, tool)
                if r == 0:
                    print("  %-6s %s: release 2 in place (SHA-256 of every file), the %d files it dropped gone" %
                          (name, tool, len(dropped)), file=sys.stderr, flush=True)
            else:
                check_installed(full, target, tool)
            runs[tool].append(m)
            print("  %-6s round %d %-13s wall %6.2fs  cpu %6.2fs  rss %6.1f MiB  private %6.1f MiB  downtime %6.2fs" %
                  (name, r + 1, tool, m["wall"], m["cpu"], m["rss_kib"] / 1024, m["anon_kib"] / 1024,
                   m["downtime"]), file=sys.stderr, flush=True)
    subprocess.run(["rm", "-rf", target], check=True)
    update = summarize(runs)
    pairs = pair_ratios(runs)
    best = min(["unzip+cp", "bsdtar+cp"], key=lambda t: update[t]["downtime"])
    figures = {
        "delta_bytes": os.path.getsize(MANIFEST["delta"]), "full_bytes": os.path.getsize(full),
        "wall_delta_manifest": statistics.median(d["wall"] / m["wall"]
                                                 for d, m in zip(runs["ours-delta"], runs["ours-manifest"])),
        "best_peer": best, "downtime_delta_peer": pairs["ours-delta/" + best]["downtime"],
        "peak_private_kib": max(m["anon_kib"] for m in runs["ours-delta"]),
        "peak_private_dirty_kib": max(m["private_dirty_kib"] for m in runs["ours-delta"]),
    }
    figures["size_ratio"] = figures["delta_bytes"] / figures["full_bytes"]
    return {"update": update, "pairs": pairs, "figures": figures, "raw": {"update": runs}}


# ----------------------------------------------------------------------------- reporting

def table(results, meta):
    delta = {n: res for n, res in results.items() if "figures" in res}  # the delta workload's own tables
    results = {n: res for n, res in results.items() if "figures" not in res}
    lines = []
    lines.append("Measured %s on %s (%s cores, %s GiB RAM), scale %g, median of %d runs." %
                 (meta["date"], meta["machine"], meta["cores"], meta["ram_gib"], meta["scale"], meta["runs"]))
    if not results:
        return "\n".join(lines + delta_tables(delta)) + "\n"
    lines.append("")
    lines.append("| Workload | Tool | Wall s | CPU s (user+sys) | Peak RSS MiB | Downtime s | taskkill to end s "
                 "| Wall ours/peer | CPU ours/peer | Downtime ours/peer |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, res in results.items():
        u = res["update"]
        ours = u["ours"]
        for tool, m in u.items():
            if tool.startswith("ours"):
                rw = rc = rd = "—"
            else:
                pr = res["pairs"][tool]
                rw, rc, rd = ("%.2f" % pr["wall"]), ("%.2f" % pr["cpu"]), ("%.2f" % pr["downtime"])
            lines.append("| %s | %s | %.2f | %.2f | %.1f | %.2f | %s | %s | %s | %s |" %
                         (name, tool, m["wall"], m["cpu"], m["rss_kib"] / 1024, m["downtime"],
                          "%.2f" % m["to_end"] if "to_end" in m else "—", rw, rc, rd))
    lines.append("")
    lines.append("Downtime: from taskkill until the manager application is started again (ours: the install;")
    lines.append("the peers: `cp -a` of the extracted files). Both remove the old files after the restart.")
    lines.append("Ratios ours/peer: the median of the ratios of the rounds' pairs (each round runs every tool once).")
    signed = [n for n, res in results.items() if "ours-signed" in res["update"]]
    if signed:
        lines.append("")
        lines.append("With verification (ours-signed: a build with a key, the package signed), wall ratio against")
        lines.append("the same peer and its rise over the build without keys (median of the rounds' pairs):")
        lines.append("")
        lines.append("| Workload | Peer | ours/peer | ours-signed/peer | Rise |")
        lines.append("|---|---|---:|---:|---:|")
        for name in signed:
            pairs = results[name]["pairs"]
            for tool in [t for t in results[name]["update"] if not t.startswith("ours")]:
                a, b = pairs[tool]["wall"], pairs["ours-signed/" + tool]["wall"]
                lines.append("| %s | %s | %.2f | %.2f | %+.2f |" % (name, tool, a, b, b - a))
    lines += manifest_table(results)
    lines.append("")
    lines.append("Phase by phase (wall s / CPU s; bench_phases for ours, each peer step on its own):")
    lines.append("")
    lines.append("| Workload | Tool | " + " | ".join(PHASES) + " |")
    lines.append("|---|---|" + "---:|" * len(PHASES))
    for name, res in results.items():
        for tool, ph in res["phases"].items():
            lines.append("| %s | %s | %s |" % (name, tool, " | ".join(
                "%.2f / %.2f" % (ph[p]["wall"], ph[p]["cpu"]) for p in PHASES)))
    lines.append("")
    lines.append("Extraction alone (CPU s, user+sys), beside zlib's raw inflate + CRC-32 of the same package:")
    lines.append("")
    lines.append("| Workload | Extraction CPU s | of which user | zlib floor CPU s | Ratio | Ratio, user only |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    for name, res in results.items():
        e = res["extract"]
        ours, floor = e["ours_extract"], e["zlib_floor"]
        ratio = "%.2f" % (ours["cpu"] / floor["cpu"]) if floor["cpu"] > 0 else "—"
        ratio_user = "%.2f" % (ours["user"] / floor["cpu"]) if floor["cpu"] > 0 else "—"
        lines.append("| %s | %.2f | %.2f | %.2f | %s | %s |" %
                     (name, ours["cpu"], ours["user"], floor["cpu"], ratio, ratio_user))
    return "\n".join(lines + delta_tables(delta)) + "\n"


def delta_tables(results):
    """The lines of the delta workload's tables: each tool's medians, and the figures against
    their targets."""
    lines = []
    for name, res in results.items():
        update, pairs, fig = res["update"], res["pairs"], res["figures"]
        lines += ["",
                  "Delta (%s): ours-delta (the delta package) and ours-manifest (the full package with a manifest)" % name,
                  "on the same installation of release 1 with its record; the peers on the full package. Private:",
                  "the peak RssAnon of the largest process (anonymous pages only; mapped files' pages never count);",
                  "Private_Dirty also counts a writable file mapping's pages not yet written back.",
                  "",
                  "| Tool | Wall s | CPU s (user+sys) | Peak RSS MiB | Private MiB | Private_Dirty MiB | Downtime s "
                  "| taskkill to end s | Wall ours-delta/this | Downtime ours-delta/this |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for tool, m in update.items():
            if tool == "ours-delta":
                rw = rd = "—"
            elif tool == "ours-manifest":
                rw, rd = "%.2f" % fig["wall_delta_manifest"], "—"
            else:
                rw, rd = "%.2f" % pairs["ours-delta/" + tool]["wall"], "%.2f" % pairs["ours-delta/" + tool]["downtime"]
            lines.append("| %s | %.2f | %.2f | %.1f | %.1f | %.1f | %.2f | %.2f | %s | %s |" %
                         (tool, m["wall"], m["cpu"], m["rss_kib"] / 1024, m["anon_kib"] / 1024,
                          m["private_dirty_kib"] / 1024, m["downtime"], m["to_end"], rw, rd))
        lines += ["",
                  "| Figure | Value | Target |",
                  "|---|---:|---:|",
                  "| delta bytes / full package bytes (%d / %d) | %.3f | ≤ 0.15 |" %
                  (fig["delta_bytes"], fig["full_bytes"], fig["size_ratio"]),
                  "| wall ours-delta / ours-manifest | %.2f | ≤ 0.6 |" % fig["wall_delta_manifest"],
                  "| downtime ours-delta / best peer (%s) | %.2f | ≤ 0.3 |" % (fig["best_peer"], fig["downtime_delta_peer"]),
                  "| peak private memory of ours-delta, MiB (largest over the rounds; Private_Dirty %.1f) | %.1f | < 16 |" %
                  (fig["peak_private_dirty_kib"] / 1024, fig["peak_private_kib"] / 1024),
                  "",
                  "Ratios: medians of the rounds' pairs; the best peer is the one of the lower median downtime."]
    return lines


def manifest_table(results):
    """The lines of the table of ours-manifest against the peers, or none without it."""
    names = [n for n, res in results.items() if "ours-manifest" in res["update"]]
    if not names:
        return []
    lines = ["",
             "With a manifest (ours-manifest: the package made by `htpack make`, on the installation with the",
             "old release's record, so the run also removes the files the new release dropped), ratios",
             "against each peer (median of the rounds' pairs; the faster peer, by median wall time, marked)",
             "and the wall ratio's rise over ours:",
             "",
             "| Workload | Peer | Wall ours/peer | Wall ours-manifest/peer | Rise | CPU ours-manifest/peer "
             "| Downtime ours-manifest/peer |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for name in names:
        update, pairs = results[name]["update"], results[name]["pairs"]
        peers = [t for t in update if not t.startswith("ours")]
        faster = min(peers, key=lambda t: update[t]["wall"])
        for tool in peers:
            a, m = pairs[tool]["wall"], pairs["ours-manifest/" + tool]
            lines.append("| %s | %s | %.2f | %.2f | %+.2f | %.2f | %.2f |" %
                         (name, tool + (" (faster)" if tool == faster else ""), a, m["wall"], m["wall"] - a,
                          m["cpu"], m["downtime"]))
    return lines


def svg_chart(results, meta):
    """Bar charts of the ratios ours/peer per workload (and ours-manifest/peer where it was timed),
    for the wall time of the whole update and for the downtime (taskkill to the end), with the 1.0
    line and the targets (0.8 wall, 0.3 downtime)."""
    peers = ["unzip+cp", "bsdtar+cp"]
    names = [n for n in results if "figures" not in results[n]]  # the delta workload has tables only
    mine = ["ours"] + (["ours-manifest"] if all("ours-manifest" in results[n]["update"] for n in names) else [])
    series = [(o, p) for o in mine for p in peers]
    colors = {("ours", "unzip+cp"): "#8da0cb", ("ours", "bsdtar+cp"): "#fc8d62",
              ("ours-manifest", "unzip+cp"): "#4b5f99", ("ours-manifest", "bsdtar+cp"): "#c4552a"}
    panels = [("wall", "Whole update, wall time"), ("downtime", "Downtime (taskkill to restart)")]
    ratios = {(key, n, s): results[n]["pairs"][s[1] if s[0] == "ours" else s[0] + "/" + s[1]][key]
              for key, _ in panels for n in names for s in series}
    targets = {"wall": 0.8, "downtime": 0.3}
    top = max([1.2] + [v * 1.1 for v in ratios.values()])
    panel_w, h, left, bottom, topm = 210 * len(series), 380, 60, 60, 70
    w = left + len(panels) * panel_w
    plot_h = h - bottom - topm

    def y(v):
        return topm + plot_h - v / top * plot_h

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">' % (w, h),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="14" font-weight="bold">Full update, ours / peer (lower is better)</text>' % left,
           '<text x="%d" y="36" fill="#555">%s, %s cores, scale %g, median of %d runs</text>' %
           (left, meta["date"], meta["cores"], meta["scale"], meta["runs"])]
    for k, (key, title) in enumerate(panels):
        x_left = left + k * panel_w
        x_right = x_left + panel_w - 30
        group_w = (x_right - x_left) / max(1, len(names))
        bar_w = group_w / (len(series) + 1)
        out.append('<text x="%d" y="58" font-weight="bold">%s</text>' % (x_left, title))
        for tick in [0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0]:
            if tick > top:
                break
            out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>' % (x_left, x_right, y(tick), y(tick)))
            out.append('<text x="%d" y="%.1f" text-anchor="end">%.2f</text>' % (x_left - 6, y(tick) + 4, tick))
        for i, n in enumerate(names):
            x0 = x_left + i * group_w + bar_w / 2
            for j, s in enumerate(series):
                v = ratios[(key, n, s)]
                x = x0 + j * bar_w
                out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s"/>' %
                           (x, y(v), bar_w - 4, y(0) - y(v), colors[s]))
                out.append('<text x="%.1f" y="%.1f" text-anchor="middle">%.2f</text>' % (x + (bar_w - 4) / 2, y(v) - 4, v))
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' %
                       (x_left + i * group_w + group_w / 2, h - bottom + 18, n))
        for v, dash, label in [(1.0, "", "1.0"), (targets[key], "4,3", "%.1f (target)" % targets[key])]:
            out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#c00" stroke-dasharray="%s"/>' %
                       (x_left, x_right, y(v), y(v), dash))
            out.append('<text x="%d" y="%.1f" fill="#c00" text-anchor="end">%s</text>' % (x_right - 2, y(v) - 3, label))
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#333"/>' % (x_left, x_right, y(0), y(0)))
    lx = left
    for s in series:
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (lx, h - 24, colors[s]))
        out.append('<text x="%d" y="%d">%s / %s</text>' % (lx + 16, h - 14, s[0], s[1]))
        lx += 150 if s[0] == "ours" else 200
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_results(results, meta, folder):
    text = table(results, meta)
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=1)
    with open(os.path.join(folder, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "ratios.svg"), "w") as f:
        f.write(svg_chart(results, meta))
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", help="the Release build folder")
    ap.add_argument("--work", help="the folder make_workloads.py filled")
    ap.add_argument("--scratch", help="where installations are updated")
    ap.add_argument("--results", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--phase-runs", type=int, default=3, help="rounds of the phase-by-phase timing")
    ap.add_argument("--only", default="app,tiny,huge,delta")
    ap.add_argument("--signed-build", help="a Release build with a key: also times it on the packages signed")
    ap.add_argument("--key", help="the private key that signs the packages for --signed-build")
    ap.add_argument("--render", action="store_true",
                    help="only rewrite results.md and ratios.svg from the results folder's results.json")
    args = ap.parse_args()

    if args.render:
        with open(os.path.join(args.results, "results.json")) as f:
            saved = json.load(f)
        print(write_results(saved["results"], saved["meta"], args.results))
        return
    if not (args.build and args.work and args.scratch):
        ap.error("--build, --work and --scratch are needed to run the benchmark")

    if args.signed_build:
        SIGNED.update(build=os.path.abspath(args.signed_build), key=os.path.abspath(args.key))
    with open(os.path.join(args.work, "manifest.json")) as f:
        manifest = json.load(f)
    # The taskkill stand-in, found first on the search path by the updater and the peers alike.
    bindir = os.path.join(args.build, "bench")
    pathdir = os.path.abspath(os.path.join(args.scratch, "path"))
    os.makedirs(pathdir, exist_ok=True)
    # A script that notes when it starts (the start of the downtime) and runs the stand-in.
    wrapper = os.path.join(pathdir, "taskkill")
    if os.path.lexists(wrapper):
        os.remove(wrapper)
    with open(wrapper, "w") as f:
        f.write('#!/bin/bash\nprintf "%%s\\n" "$EPOCHREALTIME" > "$HT_BENCH_STAMP"\nexec %s "$@"\n' %
                os.path.abspath(os.path.join(args.build, "tests", "taskkill")))
    os.chmod(wrapper, 0o755)
    env = dict(os.environ, PATH=pathdir + os.pathsep + os.environ.get("PATH", ""),
               HT_BENCH_STAMP=os.path.join(pathdir, "taskkill.stamp"),
               HT_BENCH_RESTART=os.path.join(pathdir, "restart.stamp"))

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": os.uname().machine + " Linux " + os.uname().release,
        "cores": os.cpu_count(),
        "ram_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30),
        "scale": manifest["scale"],
        "runs": args.runs,
        "workloads": manifest["workloads"],
    }
    results = {}
    for name in args.only.split(","):
        print("workload %s" % name, file=sys.stderr, flush=True)
        results[name] = (bench_delta(name, args, env) if name == "delta" else
                         bench_workload(name, args, env, bindir))

    os.makedirs(args.results, exist_ok=True)
    text = write_results(results, meta, args.results)
    shutil.rmtree(pathdir, ignore_errors=True)
    print(text)


if __name__ == "__main__":
    main()
