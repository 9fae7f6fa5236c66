#!/usr/bin/env python3
"""Power cuts during a real update, simulated at the block level.

An ext4 volume (data=ordered) lives on a loop device whose backing file is served by blocklog,
which logs every write and flush the volume sends to its device. A native update runs on it
while another program appends to a file of its own and fsyncs it every few milliseconds, as
any running program may. Crash images are then built from the log: the volume as it was when
the update started, plus the log up to a cut point, at every flush and between flushes. Each
image is mounted twice, from a fresh copy each time: on the loop device the update ran on, and
on another one, as a reboot that finds the disks in another order (or a disk plugged in
elsewhere) mounts it under another device number. Where exfat-fuse and mkfs.exfat are
installed, the same is done with an exFAT volume mounted through exfat-fuse (FUSE gives inode
numbers per mount, in lookup order, and the volume takes no hard links). On each image:
  - every name of the old installation must hold a whole file, its old content or its new one
    (empty, short, zero-filled, other content and missing names are faults);
  - a name only the package adds must be absent or whole;
  - the next run of the updater with the same package must end with 0 and leave the folder
    exactly as the package makes it.

Needs root, /dev/fuse, loop devices, mkfs.ext4 and blocklog (built by run.sh). Prints one line
per fault and a summary; exits 1 when a fault that matters was found (with --strict-names a
missing name counts too), 0 otherwise, 77 when the machine refuses what it needs.
"""
import argparse
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

SKIP = 77


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def skip(reason):
    print("SKIP: power-cut test: " + reason)
    sys.exit(SKIP)


# --- the installation and the package -------------------------------------------------------

def content(tag, name, size):
    """Distinctive bytes of one version of one file: never zeros, never a prefix of another."""
    seed = f"{tag}:{name}:".encode()
    out = bytearray()
    i = 0
    while len(out) < size:
        out += seed + str(i).encode() + b"\n"
        i += 1
    return bytes(out[:size])


def make_versions(rng, files):
    old = {}
    for i in range(files):
        name = f"dir{i % 6}/sub{i % 3}/file{i:03d}.bin" if i % 4 else f"top{i:03d}.dat"
        old[name] = content("old", name, rng.choice([0, 1, 700, 4096, 5000, 20000, 70000, 300000]) or 1)
    new = {}
    replaced = [n for i, n in enumerate(sorted(old)) if i % 2 == 0]
    for name in replaced:
        new[name] = content("new", name, rng.choice([1, 900, 4096, 9000, 40000, 150000, 600000]))
    for i in range(files // 3):
        name = f"added{i % 4}/deep/new{i:03d}.bin" if i % 2 else f"dir{i % 6}/new{i:03d}.txt"
        new[name] = content("new", name, rng.choice([1, 3000, 12000, 90000]))
    return old, new


def write_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def write_package(path, new):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(new):
            z.writestr(name, new[name])


def tree_state(root):
    """Every file and folder below root, the updater's own folder left out: path -> bytes or None."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            dirnames[:] = [d for d in dirnames if d != "update"]
        for d in dirnames:
            state[os.path.normpath(os.path.join(rel, d))] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                state[os.path.normpath(os.path.join(rel, f))] = fh.read()
    return state


def folders_of(names):
    out = set()
    for n in names:
        parts = n.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            out.add("/".join(parts[:i]))
    return out


# --- the volume -----------------------------------------------------------------------------

# The file systems measured: how to make one, how the system checks one that was not unmounted
# cleanly before it mounts it (ext4 replays its journal at the mount; exFAT keeps none, and a
# volume left dirty is checked and repaired first, as Windows and fstab's fsck pass do), and how
# to mount one.
FILE_SYSTEMS = {
    "ext4": {"mkfs": ["mkfs.ext4", "-q", "-F"], "check": None,
             "mount": ["mount", "-t", "ext4", "-o", "data=ordered"]},
    "exfat": {"mkfs": ["mkfs.exfat"], "check": ["fsck.exfat", "-y"], "mount": ["mount.exfat-fuse"]},
}


def check_image(fs, image):
    """The system's check of a crash image before its mount; True when it repaired something."""
    check = FILE_SYSTEMS[fs]["check"]
    if check is None:
        return False
    done = subprocess.run(check + [image], capture_output=True, text=True)
    if done.returncode not in (0, 1):
        raise RuntimeError("crash image can't be repaired: " + (done.stdout + done.stderr).strip())
    return done.returncode == 1


def mount_cmd(fs, device, mnt):
    return FILE_SYSTEMS[fs]["mount"] + [device, mnt]


class Volume:
    """blocklog over `image`, a loop device over its file, the file system `fs` mounted at `mnt`."""

    def __init__(self, blocklog, image, log, work, fs):
        self.fuse = os.path.join(work, "fuse")
        self.mnt = os.path.join(work, "mnt")
        os.makedirs(self.fuse, exist_ok=True)
        os.makedirs(self.mnt, exist_ok=True)
        self.proc = subprocess.Popen([blocklog, image, log, self.fuse], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        disk = os.path.join(self.fuse, "disk")
        for _ in range(200):
            if os.path.exists(disk):
                break
            if self.proc.poll() is not None:
                skip("FUSE refused: " + self.proc.stderr.read().decode().strip())
            time.sleep(0.02)
        else:
            self.proc.kill()
            skip("FUSE file never appeared")
        try:
            self.loop = run(["losetup", "-f", "--show", disk]).stdout.strip()
        except subprocess.CalledProcessError as e:
            self.close_fuse()
            skip("loop device over a FUSE file refused: " + e.stderr.strip())
        try:
            run(mount_cmd(fs, self.loop, self.mnt))
        except subprocess.CalledProcessError as e:
            run(["losetup", "-d", self.loop])
            self.close_fuse()
            skip("mount refused: " + e.stderr.strip())

    def close_fuse(self):
        subprocess.run(["fusermount3", "-u", self.fuse], capture_output=True)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def close(self):
        subprocess.run(["umount", self.mnt], capture_output=True)
        try:
            detach(self.loop)
        finally:
            self.close_fuse()


def attach(image, device=None):
    """A loop device over `image`: `device` when it is free, else the first free one."""
    if device:
        if subprocess.run(["losetup", device, image], capture_output=True).returncode == 0:
            return device
    return run(["losetup", "-f", "--show", image]).stdout.strip()


def attach_elsewhere(image, avoid, work):
    """A loop device over `image` that is not `avoid`: that one is held by a placeholder
    while the first free one is taken, if it would be the first free one."""
    holder = None
    if run(["losetup", "-f"]).stdout.strip() == avoid:
        placeholder = os.path.join(work, "placeholder.img")
        with open(placeholder, "wb") as f:
            f.truncate(1 << 20)
        holder = attach(placeholder, avoid)
    try:
        return run(["losetup", "-f", "--show", image]).stdout.strip()
    finally:
        if holder:
            run(["losetup", "-d", holder])


def mount_image(fs, image, mnt, device=None, avoid=None, work=None):
    loop = attach_elsewhere(image, avoid, work) if avoid else attach(image, device)
    try:
        run(mount_cmd(fs, loop, mnt))
    except subprocess.CalledProcessError as e:
        run(["losetup", "-d", loop])
        raise RuntimeError("crash image does not mount: " + e.stderr.strip())
    return loop


def detach(loop):
    """Detaches `loop` and waits until it is free: a FUSE file system's daemon (exfat-fuse) may
    hold the device a moment after its unmount."""
    for _ in range(400):
        subprocess.run(["losetup", "-d", loop], capture_output=True)
        if subprocess.run(["losetup", loop], capture_output=True).returncode != 0:
            return
        time.sleep(0.05)
    raise RuntimeError(loop + " stays attached")


def unmount_image(loop, mnt):
    run(["umount", mnt])
    detach(loop)


# --- the log --------------------------------------------------------------------------------

def read_log(path):
    """[(kind, offset, data_offset_in_log, length)] in order."""
    records = []
    with open(path, "rb") as f:
        raw = f.read()
    pos = 0
    while pos + 13 <= len(raw):
        kind = raw[pos:pos + 1]
        offset, length = struct.unpack_from("<QI", raw, pos + 1)
        pos += 13
        if pos + length > len(raw):
            break
        records.append((kind, offset, pos, length))
        pos += length
    return raw, records


JOURNAL_TRAILER = re.compile(rb"\x00E[0-9]+ [0-9a-f]{8}\n")


def journal_written(raw, records, start, end):
    """The first record at or after `start` that writes the install journal's trailer: from
    there on the journal can be on the disk."""
    for i in range(start, end):
        kind, _, at, length = records[i]
        if kind == b"W" and JOURNAL_TRAILER.search(raw, at, at + length):
            return i
    return None


def spread(lo, hi, count):
    """`count` cut points evenly from lo to hi (both included)."""
    if hi <= lo or count <= 1:
        return {hi}
    return {lo + (hi - lo) * k // (count - 1) for k in range(count)}


def choose_cuts(records, start, journal, end, wanted, before):
    """Cut points (how many records of the log an image holds): `before` of them from the start
    of the update to the journal; from the journal to the end, right after every flush and
    evenly between, `wanted` in all there."""
    cuts = spread(start, journal, before) if before else set()
    after = {i + 1 for i in range(journal, end) if records[i][0] == b"F"} | {journal, end}
    extra = wanted - len(after)
    if extra > 0:
        after |= spread(journal, end, extra + 2)
    return sorted(cuts | after), len(after)


# --- the checks -----------------------------------------------------------------------------

def classify(data, whole):
    """How `data` falls short of every content in `whole` (None: it is one of them)."""
    if any(data == w for w in whole):
        return None
    if len(data) == 0:
        return "empty"
    if data.count(0) == len(data):
        return "zero-filled"
    if any(len(data) < len(w) and w.startswith(data) for w in whole):
        return "short"
    if b"\0" * 512 in data:
        return "zero-filled"
    return "other content"


def check_cut(inst, old, new):
    faults = []
    for name, data in sorted(old.items()):
        path = os.path.join(inst, name)
        whole = [data] + ([new[name]] if name in new else [])
        if not os.path.lexists(path):
            faults.append(("missing", name))
            continue
        if not os.path.isfile(path):
            faults.append(("not a file", name))
            continue
        with open(path, "rb") as f:
            kind = classify(f.read(), whole)
        if kind:
            faults.append((kind, name))
    for name, data in sorted(new.items()):
        if name in old:
            continue
        path = os.path.join(inst, name)
        if not os.path.lexists(path):
            continue
        with open(path, "rb") as f:
            kind = classify(f.read(), [data])
        if kind:
            faults.append((kind + " (added)", name))
    return faults


def first_error(log):
    """The first error line of the next run's log, for the report."""
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return "(no update.log)"
    start = max((i for i, line in enumerate(lines) if "Success init log file" in line), default=0)
    errors = [line.split("msg=", 1)[-1] for line in lines[start:] if "level=error" in line]
    return " | ".join(errors[:4]) if errors else "(no error logged)"


def expected_after(old, new):
    state = {name: data for name, data in old.items()}
    state.update(new)
    for folder in folders_of(state):
        state[folder] = None
    return state


# --- the whole test -------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fs", choices=["ext4", "exfat", "all"], default="all",
                    help="the file systems measured (all: ext4, and exFAT where exfat-fuse is installed)")
    ap.add_argument("--updater", required=True)
    ap.add_argument("--blocklog", required=True)
    ap.add_argument("--files", type=int, default=150)
    ap.add_argument("--cuts", type=int, default=60, help="cut points from the journal to the exit")
    ap.add_argument("--cuts-before", type=int, default=6, help="cut points before the journal")
    ap.add_argument("--flush-ms", type=float, default=3.0)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--strict-names", action="store_true", help="a missing name fails the test too")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()

    if os.geteuid() != 0:
        skip("needs root (loop devices, FUSE, mounts)")
    for tool in ("losetup", "mkfs.ext4", "mount", "umount", "fusermount3"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")

    systems = ["ext4", "exfat"] if args.fs == "all" else [args.fs]
    if "exfat" in systems and any(shutil.which(t) is None for t in ("mount.exfat-fuse", "mkfs.exfat", "fsck.exfat")):
        if args.fs == "exfat":
            skip("exfat-fuse or mkfs.exfat is not installed")
        print("SKIP: power-cut test on exFAT: exfat-fuse or mkfs.exfat is not installed (scripts/setup.sh installs them)")
        systems.remove("exfat")
    status = None
    for fs in systems:
        print(f"== {fs}")
        work = tempfile.mkdtemp(prefix="ht-powercut-")
        try:
            status = max(status or 0, measure(args, work, fs))
        except SystemExit as e:
            # A file system the machine refuses (its SKIP line is printed) takes nothing from
            # the others' outcome.
            if e.code != SKIP:
                raise
        finally:
            if args.keep:
                print("kept: " + work)
            else:
                shutil.rmtree(work, ignore_errors=True)
    return SKIP if status is None else status


def measure(args, work, fs):
    rng = random.Random(args.seed)
    old, new = make_versions(rng, args.files)
    package = os.path.join(work, "package.zip")
    write_package(package, new)
    image = os.path.join(work, "disk.img")
    # Room for the installation, its backup, the extracted package and the package's margins.
    payload = sum(len(d) for d in old.values()) + sum(len(d) for d in new.values())
    with open(image, "wb") as f:
        f.truncate(max(128 << 20, 4 * payload + (64 << 20)))
    run(FILE_SYSTEMS[fs]["mkfs"] + [image])
    pristine = os.path.join(work, "pristine.img")
    shutil.copyfile(image, pristine)
    log = os.path.join(work, "blocks.log")

    vol = Volume(args.blocklog, image, log, work, fs)
    recorded_on = vol.loop
    inst = os.path.join(vol.mnt, "inst")
    flusher = None
    try:
        write_tree(inst, old)
        os.makedirs(os.path.join(vol.mnt, "other"))
        run(["sync", "-f", vol.mnt])
        start = os.path.getsize(log)
        # Another program on the same volume flushes a file of its own every few milliseconds.
        flusher = subprocess.Popen([sys.executable, "-c", FLUSHER, os.path.join(vol.mnt, "other", "app.log"),
                                    str(args.flush_ms / 1000.0)])
        time.sleep(0.05)
        env = {"PATH": "/nonexistent", "HOME": work}
        t0 = time.monotonic()
        done = subprocess.run([args.updater, "-zip", package, "-dir", inst], capture_output=True, text=True,
                              env=env, cwd=work)
        took = time.monotonic() - t0
        end = os.path.getsize(log)
        flusher.send_signal(signal.SIGTERM)
        flusher.wait()
        flusher = None
        if done.returncode != 0:
            print(done.stderr)
            print("FAIL: the recorded update ended with status %d" % done.returncode)
            return 1
        recorded = tree_state(inst)
    finally:
        if flusher:
            flusher.kill()
        vol.close()

    if recorded != expected_after(old, new):
        print("FAIL: the recorded update did not install the package exactly")
        return 1

    raw, records = read_log(log)
    first = next(i for i, r in enumerate(records) if r[2] - 13 >= start) if start < len(raw) else len(records)
    last = next((i for i, r in enumerate(records) if r[2] - 13 >= end), len(records))
    journal = journal_written(raw, records, first, last)
    if journal is None:
        print("FAIL: the install journal never reached the disk")
        return 1
    cuts, from_journal = choose_cuts(records, first, journal, last, args.cuts, args.cuts_before)
    flushes = sum(1 for r in records[first:last] if r[0] == b"F")
    print(f"recorded: {last - first} requests ({flushes} flushes) during the update ({took:.2f} s); "
          f"the journal written at request {journal - first}; {len(cuts)} cut points, {from_journal} "
          f"from the journal to the exit")

    # The working image: the volume before logging started, then the log applied record by record.
    working = os.path.join(work, "working.img")
    shutil.copyfile(pristine, working)
    cutimg = os.path.join(work, "cut.img")
    cmnt = os.path.join(work, "cutmnt")
    os.makedirs(cmnt)
    expected = expected_after(old, new)
    totals = {}
    phases = {"old": 0, "journal": 0, "installed": 0}
    failing = 0
    repaired = 0
    applied = 0
    with open(working, "r+b") as w:
        for cut in cuts:
            while applied < cut:
                kind, offset, at, length = records[applied]
                if kind == b"W":
                    w.seek(offset)
                    w.write(raw[at:at + length])
                applied += 1
            w.flush()
            # The same crash image on the device the update ran on, then on another one.
            for where in ("same device", "another device"):
                run(["cp", "--sparse=always", working, cutimg])
                if check_image(fs, cutimg) and where == "same device":
                    repaired += 1
                if where == "same device":
                    loop = mount_image(fs, cutimg, cmnt, device=recorded_on)
                else:
                    loop = mount_image(fs, cutimg, cmnt, avoid=recorded_on, work=work)
                try:
                    if where == "another device" and loop == recorded_on:
                        raise RuntimeError("no other loop device to be had")
                    cinst = os.path.join(cmnt, "inst")
                    journal = os.path.exists(os.path.join(cinst, "update", "install.journal"))
                    state = tree_state(cinst)
                    phase = "journal" if journal else ("installed" if state == expected else "old")
                    if where == "same device":
                        phases[phase] += 1
                    faults = check_cut(cinst, old, new)
                    nxt = subprocess.run([args.updater, "-zip", package, "-dir", cinst], capture_output=True,
                                         text=True, env={"PATH": "/nonexistent", "HOME": work}, cwd=work)
                    after = tree_state(cinst)
                    if nxt.returncode != 0:
                        faults.append(("next run ended with %d" % nxt.returncode,
                                       nxt.stderr.strip() or first_error(os.path.join(cinst, "update", "update.log"))))
                    elif after != expected:
                        diff = sorted(set(after) ^ set(expected)) or sorted(
                            n for n in after if after[n] != expected.get(n))
                        faults.append(("next run not exact", ", ".join(diff[:5])))
                finally:
                    unmount_image(loop, cmnt)
                matters = [f for f in faults if args.strict_names or f[0] != "missing"]
                if matters:
                    failing += 1
                for kind, name in faults:
                    totals[kind] = totals.get(kind, 0) + 1
                if faults:
                    kinds = {}
                    for kind, _ in faults:
                        kinds[kind] = kinds.get(kind, 0) + 1
                    print(f"cut {cut - first}/{last - first} ({phase}, {where}): " +
                          ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())) + "; e.g. " + faults[0][1])
    print(f"cuts: {len(cuts)} ({phases['old']} before the install's first change, {phases['journal']} with the "
          f"journal, {phases['installed']} installed), each replayed on {recorded_on} and on another loop device" +
          (f"; {repaired} repaired by {FILE_SYSTEMS[fs]['check'][0]} first" if FILE_SYSTEMS[fs]["check"] else ""))
    print("faults: " + (", ".join(f"{n} {k}" for k, n in sorted(totals.items())) if totals else "none"))
    if failing:
        print(f"FAIL: {failing} of {2 * len(cuts)} replays of {len(cuts)} cuts left a fault that matters")
        return 1
    print("PASS")
    return 0


FLUSHER = r"""
import os, sys, time
path, pause = sys.argv[1], float(sys.argv[2])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
n = 0
while True:
    os.write(fd, b"%d\n" % n)
    os.fsync(fd)
    n += 1
    time.sleep(pause)
"""

if __name__ == "__main__":
    sys.exit(main())
