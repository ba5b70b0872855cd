"""Shared by the Python benchmarks: the build folder and the check that it holds what a benchmark
runs, the throwaway homes the benchmark and its programs run in, and the machine-readable figure
line that bench/all collects. Nothing here builds."""
import atexit
import json
import math
import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("TAVRIN_BUILD_DIR", os.path.join(ROOT, "build-release")))


def make_hint(files):
    """The command that makes `files` (paths in the build folder) in the build folder."""
    targets = "".join(" " + os.path.basename(f) for f in files if f != "ui-vendor")
    # ui-vendor/ is copied by the configure step from ui/node_modules.
    npm = f"(cd {ROOT}/ui && npm ci) && " if "ui-vendor" in files else ""
    return (f"{npm}cmake -S {ROOT} -B {BUILD} -G Ninja -DCMAKE_BUILD_TYPE=Release "
            f"-DTAVRIN_SANITIZE=OFF -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=ON && ninja -C {BUILD}{targets}")


def need_built(name, files):
    """Stops with status 2, naming the first of `files` missing from the build folder and the
    command that makes them, unless all are there."""
    for f in files:
        path = os.path.join(BUILD, f)
        if not os.path.exists(path):
            print(f"bench/{name}: no {path}; build it first: {make_hint(files)}", file=sys.stderr)
            sys.exit(2)


def _home_vars(home):
    return {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"), "TAVRIN_HOME": home}


def bench_home(name):
    """Points HOME, the XDG folders and TAVRIN_HOME of this process, and so of all it starts, into
    a fresh folder removed when it ends, and returns the folder: the program puts its workspace
    under ~/Documents and its key and autostart entry under ~/.config, never in the owner's
    folders. TAVRIN_CACHE keeps naming the cache that scripts/llama-server and scripts/tiny-model
    read."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    os.environ.setdefault("TAVRIN_CACHE", os.path.join(cache, "tavrin"))
    home = tempfile.mkdtemp(prefix=f"tavrin-bench-{name}-")
    atexit.register(shutil.rmtree, home, ignore_errors=True)
    os.environ.update(_home_vars(home))
    return home


def home_env(home):
    """The environment of one program run on the data folder `home`: this one's without its
    TAVRIN_ variables, with TAVRIN_HOME, HOME and the XDG folders in `home`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TAVRIN_")}
    env.update(_home_vars(home))
    return env


def _num(v):
    return float(f"{v:.6g}") if isinstance(v, (int, float)) and math.isfinite(v) else None


def result(figure, goal, anchor, anchor_value, ours, unit="ms", ratio="auto", met=None):
    """Prints one figure as the line bench/all reads (an unknown anchor value, ratio or verdict is
    None, printed as null)."""
    if ratio == "auto":
        ratio = ours / anchor_value if _num(anchor_value) and _num(ours) is not None else None
    line = {"figure": figure, "goal": goal, "anchor": anchor, "anchor_value": _num(anchor_value),
            "ours": _num(ours), "unit": unit, "ratio": _num(ratio),
            "met": met if isinstance(met, bool) else None}
    print("RESULT " + json.dumps(line, ensure_ascii=False, separators=(",", ":")), flush=True)
