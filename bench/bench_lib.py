"""Shared by the Python benchmarks: the build folder and the check that it holds what a benchmark
runs, and the machine-readable figure line that bench/all collects. Nothing here builds."""
import json
import math
import os
import sys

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
