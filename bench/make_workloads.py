#!/usr/bin/env python3
"""Makes the benchmark's update packages and the installations they are applied to.

Everything is derived from fixed seeds, so two runs with the same scale give the same bytes.
Workloads (sizes and counts at scale 1; HT_BENCH_SCALE or --scale multiplies them):

  app    an application-like tree: 1,500 files in 120 folders, 250 MiB, about 45 % of the
         bytes incompressible binaries and the rest text; Deflate. It is installed over the
         previous version of the same tree (most files changed, some added, some dropped).
  tiny   20,000 text files of 40 bytes to 2 KiB in 200 folders; Deflate. Installed over the
         previous version of the same files.
  huge   one 1 GiB compressible file (Deflate) and one 512 MiB incompressible file (stored),
         installed over an installation that holds small old versions of the two files.
  delta  (needs --htpack) an app-like release 1 installed with its record, and release 2: a tenth
         of the files edited in a few small places each (bytes replaced, inserted and deleted
         through the file), 2 % of the files added, 2 % dropped. Its package.zip is release 2's
         full package with a manifest (`htpack make -new NEW -old OLD -release 2`), delta.zip the
         delta (`-delta -old-release 1 -release 2`); both are applied to the same installation.

With --htpack, every workload also gets a package with a manifest, made by `htpack make` from
the workload's new release (the content of package.zip, with its file modes) with -old the
installed release (the installed folder without its "update" folder) and -release 2, and the
record an installation of the old release holds (what `htpack make` of the installed release
with -release 1 writes as its manifest). The manager application's harlowin.exe is left out of
both releases: the benchmark puts its own stand-in in its place.

Layout under --out:
  <workload>/package.zip                the update package
  <workload>/installed/                 the installation folder before the update (with its "update" folder)
  <workload>/manifest/package.zip       with --htpack: the package with a manifest
  <workload>/manifest/installed.files   with --htpack: the old release's record, for update/installed.files
  delta/package.zip, delta/delta.zip    the delta workload's full package and its delta
  delta/installed/                      release 1 with update/installed.files, its record
  delta/new/                            release 2 as a folder (unchanged files linked to installed/'s)
  manifest.json                         what was made; a later call with the same parameters does nothing
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import zipfile

GENERATOR_VERSION = 3
MiB = 1024 * 1024
DATE = (2024, 3, 18, 14, 5, 8)

# Unix mode bits in the upper half of the external attributes, as Info-ZIP writes them: the
# updater gives such a file the read-only attribute when owner-write is missing.
FILE_ATTRS = (0o100644 << 16)
DIR_ATTRS = (0o040755 << 16) | 0x10


class Text:
    """Compressible text: slices of a fixed pool of word-like lines. Deflate finds matches only
    within 32 KiB, so slices taken at random places in a 4 MiB pool compress like the text
    itself (about 3:1), not like a repeated block."""

    def __init__(self, seed):
        rnd = random.Random(seed)
        letters = "abcdefghijklmnopqrstuvwxyz"
        words = ["".join(rnd.choice(letters) for _ in range(rnd.randint(2, 10))) for _ in range(3000)]
        weights = [1.0 / (i + 1) for i in range(len(words))]  # Zipf-like, as in real text
        lines = []
        size = 0
        while size < 4 * MiB:
            n = rnd.randint(3, 14)
            line = " ".join(rnd.choices(words, weights, k=n))
            if rnd.random() < 0.3:
                line = "    " + line + ";"
            lines.append(line)
            size += len(line) + 1
        self.pool = ("\n".join(lines) + "\n").encode()

    def make(self, rnd, n):
        out = bytearray()
        pool = self.pool
        while len(out) < n:
            take = min(n - len(out), rnd.randint(4096, 65536))
            at = rnd.randrange(0, len(pool) - take)
            out += pool[at:at + take]
        return bytes(out)

    def chunks(self, rnd, n, chunk=8 * MiB):
        left = n
        while left > 0:
            take = min(left, chunk)
            yield self.make(rnd, take)
            left -= take


def random_chunks(rnd, n, chunk=8 * MiB):
    left = n
    while left > 0:
        take = min(left, chunk)
        yield rnd.randbytes(take)
        left -= take


def scaled(value, scale, minimum=1):
    return max(minimum, int(round(value * scale)))


# ----------------------------------------------------------------------------- trees

def app_tree(scale):
    """The folder names and (path, size, kind) of every file of the application tree."""
    rnd = random.Random(7001)
    n_dirs = scaled(120, scale, 4)
    n_files = scaled(1500, scale, 20)
    total = scaled(250 * MiB, scale, 64 * 1024)
    parts = ["bin", "lib", "plugins", "resources", "locales", "data", "docs", "themes", "scripts", "help"]
    dirs = []
    for i in range(n_dirs):
        if i < len(parts) or not dirs:
            d = parts[i % len(parts)]
        else:
            parent = rnd.choice(dirs)
            d = parent + "/" + rnd.choice(["core", "ui", "net", "img", "fonts", "zh-CN", "en-US", "x64", "cache",
                                           "Templates", "icons", "mod"]) + str(i)
        if d in dirs:
            d += str(i)
        dirs.append(d)
    files = []
    # A few large binaries take a good part of the bytes, as libraries do in real applications.
    weights = []
    for i in range(n_files):
        binary = rnd.random() < 0.3
        w = rnd.lognormvariate(9.5, 1.6) * (2.2 if binary else 1.0)
        weights.append((binary, w))
    wsum = sum(w for _, w in weights)
    for i, (binary, w) in enumerate(weights):
        folder = "" if i < 8 else rnd.choice(dirs) + "/"
        ext = rnd.choice([".dll", ".exe", ".bin", ".dat", ".pak"]) if binary else rnd.choice(
            [".json", ".xml", ".txt", ".js", ".css", ".html", ".ini", ".lang"])
        name = "harlowin.exe" if i == 0 else "f%04d%s" % (i, ext)
        files.append((folder + name, max(0, int(total * w / wsum)), "bin" if binary or i == 0 else "text"))
    return dirs, files


def write_tree(root, dirs, files, text, seed, skip=lambda path: False):
    rnd = random.Random(seed)
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path, size, kind in files:
        if skip(path):
            continue
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            gen = random_chunks(rnd, size) if kind == "bin" else text.chunks(rnd, size)
            for chunk in gen:
                f.write(chunk)


def zip_info(name, method, is_dir=False):
    info = zipfile.ZipInfo(name, date_time=DATE)
    info.create_system = 3
    info.external_attr = DIR_ATTRS if is_dir else FILE_ATTRS
    info.compress_type = method
    return info


def write_package(path, dirs, files, text, seed, method_of=lambda path, kind: zipfile.ZIP_DEFLATED):
    """Writes the package entry by entry, the content streamed in chunks (never held whole)."""
    rnd = random.Random(seed)
    with zipfile.ZipFile(path, "w", allowZip64=True) as zf:
        for d in dirs:
            zf.writestr(zip_info(d + "/", zipfile.ZIP_STORED, is_dir=True), b"")
        for name, size, kind in files:
            method = method_of(name, kind)
            info = zip_info(name, method)
            if method == zipfile.ZIP_DEFLATED:
                info._compresslevel = 6
            gen = random_chunks(rnd, size) if kind == "bin" else text.chunks(rnd, size)
            with zf.open(info, "w", force_zip64=size >= (1 << 31) - 1) as out:
                for chunk in gen:
                    out.write(chunk)


def make_installed(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "update"))


# ----------------------------------------------------------------------------- workloads

def make_app(out, scale, text):
    dirs, files = app_tree(scale)
    # The previous version: same folders, the same files minus the last 5 % (the new version
    # adds them) plus a few that the new version dropped; contents differ throughout.
    keep = len(files) - max(1, len(files) // 20)
    old_files = files[:keep] + [(d + "/old%03d.txt" % i, 20000, "text") for i, d in enumerate(dirs[:10])]
    installed = os.path.join(out, "installed")
    make_installed(installed)
    write_tree(installed, dirs, old_files, text, seed=7101)
    write_package(os.path.join(out, "package.zip"), dirs, files, text, seed=7201)
    return {"files": len(files), "folders": len(dirs), "bytes": sum(s for _, s, _ in files)}


def make_tiny(out, scale, text):
    rnd = random.Random(7002)
    n_files = scaled(20000, scale, 20)
    n_dirs = scaled(200, scale, 2)
    dirs = ["d%03d" % i for i in range(n_dirs)]
    files = [("%s/t%05d.txt" % (dirs[i % n_dirs], i), rnd.randint(40, 2048), "text") for i in range(n_files)]
    installed = os.path.join(out, "installed")
    make_installed(installed)
    write_tree(installed, dirs, files, text, seed=7102)
    write_package(os.path.join(out, "package.zip"), dirs, files, text, seed=7202)
    return {"files": len(files), "folders": len(dirs), "bytes": sum(s for _, s, _ in files)}


def make_huge(out, scale, text):
    files = [("data/big.log", scaled(1024 * MiB, scale), "text"), ("data/media.bin", scaled(512 * MiB, scale), "bin")]
    installed = os.path.join(out, "installed")
    make_installed(installed)
    write_tree(installed, ["data"], [(p, MiB, k) for p, _, k in files], text, seed=7103)
    write_package(os.path.join(out, "package.zip"), ["data"], files, text, seed=7203,
                  method_of=lambda path, kind: zipfile.ZIP_STORED if kind == "bin" else zipfile.ZIP_DEFLATED)
    return {"files": len(files), "folders": 1, "bytes": sum(s for _, s, _ in files)}


WORKLOADS = {"app": make_app, "tiny": make_tiny, "huge": make_huge}
NAMES = list(WORKLOADS) + ["delta"]  # delta is made with htpack (make_delta)


# ----------------------------------------------------------------------------- manifest packages

MANIFEST_ENTRY = "update/release.manifest"
# The manager application: the benchmark's stand-in takes its place in the installation.
MANAGER = "harlowin.exe"


def extract_release(package, root):
    """The package's files and folders under root, with the modes of its entries."""
    with zipfile.ZipFile(package) as zf:
        for info in zf.infolist():
            if info.filename == MANAGER:
                continue
            path = os.path.join(root, info.filename)
            mode = (info.external_attr >> 16) & 0o7777
            if info.is_dir():
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with zf.open(info) as src, open(path, "wb") as dst:
                    shutil.copyfileobj(src, dst, 8 * MiB)
            if mode:
                os.chmod(path, mode)


def htpack_make(htpack, *args):
    """Runs `htpack make` with args; its one line of output."""
    return subprocess.run([htpack, "make"] + list(args), check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def make_manifest_package(wdir, htpack):
    """Makes <wdir>/manifest/ (see the top) unless it is there; what htpack printed, or None."""
    out = os.path.join(wdir, "manifest")
    package = os.path.join(out, "package.zip")
    if os.path.exists(package):
        return None
    shutil.rmtree(out, ignore_errors=True)
    new, old = os.path.join(out, "new"), os.path.join(out, "old")
    extract_release(os.path.join(wdir, "package.zip"), new)
    # The old release: the installed folder linked (htpack only reads it), without the working
    # folder and the manager application.
    subprocess.run(["cp", "-al", os.path.join(wdir, "installed"), old], check=True)
    shutil.rmtree(os.path.join(old, "update"), ignore_errors=True)
    if os.path.lexists(os.path.join(old, MANAGER)):
        os.remove(os.path.join(old, MANAGER))
    old_package = os.path.join(out, "old.zip")
    htpack_make(htpack, "-new", old, "-out", old_package, "-release", "1")
    with zipfile.ZipFile(old_package) as zf:
        record = zf.read(MANIFEST_ENTRY)
    with open(os.path.join(out, "installed.files"), "wb") as f:
        f.write(record)
    made = htpack_make(htpack, "-new", new, "-old", old, "-out", os.path.join(out, "making.zip"), "-release", "2")
    os.rename(os.path.join(out, "making.zip"), package)  # last: its presence means all is made
    for leftover in (new, old):
        shutil.rmtree(leftover)
    os.remove(old_package)
    return made


# ----------------------------------------------------------------------------- the delta workload

def edited(data, rnd, kind, text):
    """data with a few small edits spread through it: each in its own stretch of the file, bytes
    replaced, inserted or deleted (so what follows moves), 1 to 256 bytes at a time."""
    n = rnd.randint(3, 8)
    stretch = max(1, len(data) // n)
    edits = sorted(((rnd.randint(min(len(data), i * stretch), min(len(data), (i + 1) * stretch)),
                     rnd.choice("rid"), rnd.randint(1, 256)) for i in range(n)), reverse=True)
    out = bytearray(data)
    for at, how, length in edits:  # from the end, so the earlier places stay where they were
        fresh = rnd.randbytes(length) if kind == "bin" else text.make(rnd, length)
        if how == "r":
            out[at:at + length] = fresh
        elif how == "i":
            out[at:at] = fresh
        else:
            del out[at:at + length]
    return bytes(out)


def make_delta(out, scale, text, htpack):
    """The delta workload (see the top): release 1 installed with its record, release 2 beside it,
    and both packages of release 2."""
    dirs, files = app_tree(scale)
    files = [f for f in files if f[0] != MANAGER]
    rnd = random.Random(7301)
    n = len(files)
    picked = rnd.sample(range(n), max(1, round(n * 0.10)) + max(1, round(n * 0.02)))
    changed, removed = picked[:max(1, round(n * 0.10))], picked[max(1, round(n * 0.10)):]
    added = []
    for i in range(max(1, round(n * 0.02))):
        _, size, kind = files[rnd.randrange(n)]
        ext = ".dll" if kind == "bin" else ".json"
        added.append((rnd.choice(dirs) + "/added%03d%s" % (i, ext), size, kind))

    installed, new, old = (os.path.join(out, d) for d in ("installed", "new", "old"))
    make_installed(installed)
    write_tree(installed, dirs, files, text, seed=7104)
    subprocess.run(["cp", "-al", installed, new], check=True)
    shutil.rmtree(os.path.join(new, "update"))
    for i in changed:
        path, _, kind = files[i]
        full = os.path.join(new, path)
        with open(full, "rb") as f:
            data = f.read()
        os.remove(full)  # a link to the installed file: the new content goes to a file of its own
        with open(full, "wb") as f:
            f.write(edited(data, rnd, kind, text))
    for i in removed:
        os.remove(os.path.join(new, files[i][0]))
    write_tree(new, [], added, text, seed=7204)

    # Release 1's record, as `htpack make` writes it for the installed folder (linked, htpack only
    # reads it, without its working folder).
    subprocess.run(["cp", "-al", installed, old], check=True)
    shutil.rmtree(os.path.join(old, "update"))
    old_package = os.path.join(out, "old.zip")
    htpack_make(htpack, "-new", old, "-out", old_package, "-release", "1")
    with zipfile.ZipFile(old_package) as zf:
        record = zf.read(MANIFEST_ENTRY)
    with open(os.path.join(installed, "update", "installed.files"), "wb") as f:
        f.write(record)
    made_delta = htpack_make(htpack, "-new", new, "-old", old, "-out", os.path.join(out, "delta.zip"), "-delta",
                             "-old-release", "1", "-release", "2")
    with zipfile.ZipFile(os.path.join(out, "delta.zip")) as zf:
        patches = sum(line.startswith("patch ") for line in zf.read(MANIFEST_ENTRY).decode().splitlines())
    if not patches:
        raise RuntimeError("the delta patches no file: it would not measure patching")
    made = htpack_make(htpack, "-new", new, "-old", old, "-out", os.path.join(out, "making.zip"), "-release", "2")
    os.rename(os.path.join(out, "making.zip"), os.path.join(out, "package.zip"))  # last: all is made
    shutil.rmtree(old)
    os.remove(old_package)
    new_files = [f for i, f in enumerate(files) if i not in set(removed)] + added
    return {"files": len(new_files), "folders": len(dirs), "bytes": sum(s for _, s, _ in new_files),
            "changed": len(changed), "added": len(added), "removed": len(removed), "patches": patches,
            "delta_bytes": os.path.getsize(os.path.join(out, "delta.zip")), "delta_package": made_delta,
            "manifest_package": made}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--scale", type=float, default=float(os.environ.get("HT_BENCH_SCALE", "1")))
    ap.add_argument("--only", default=",".join(NAMES))
    ap.add_argument("--htpack", help="htpack, to make each workload's package with a manifest too")
    args = ap.parse_args()
    if "delta" in args.only.split(",") and not args.htpack:
        ap.error("the delta workload is made by htpack: --htpack is needed")
    os.makedirs(args.out, exist_ok=True)
    manifest_path = os.path.join(args.out, "manifest.json")
    try:
        with open(manifest_path) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        manifest = {}
    if manifest.get("version") != GENERATOR_VERSION or manifest.get("scale") != args.scale:
        manifest = {"version": GENERATOR_VERSION, "scale": args.scale, "workloads": {}}
    text = None
    for name in args.only.split(","):
        wdir = os.path.join(args.out, name)
        if name not in manifest["workloads"] or not os.path.exists(os.path.join(wdir, "package.zip")):
            text = text or Text(7000)
            print("making workload %s (scale %g) ..." % (name, args.scale), file=sys.stderr, flush=True)
            shutil.rmtree(wdir, ignore_errors=True)
            os.makedirs(wdir)
            if name == "delta":
                manifest["workloads"][name] = make_delta(wdir, args.scale, text, args.htpack)
            else:
                manifest["workloads"][name] = WORKLOADS[name](wdir, args.scale, text)
            manifest["workloads"][name]["package_bytes"] = os.path.getsize(os.path.join(wdir, "package.zip"))
        if args.htpack and name != "delta":  # the delta workload's package has its manifest already
            made = make_manifest_package(wdir, args.htpack)
            if made:
                print("workload %s with a manifest: %s" % (name, made), file=sys.stderr, flush=True)
                manifest["workloads"][name]["manifest_package"] = made
        with open(manifest_path, "w") as f:
            json.dump(manifest, f, indent=1)
    print(json.dumps(manifest, indent=1))


if __name__ == "__main__":
    main()
