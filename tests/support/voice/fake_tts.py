#!/usr/bin/python3
# A stand-in for the speech toolkit's offline speech tool (sherpa-onnx-offline-tts), copied into
# test voice folders under that name. It reads options as the real tool does: every argument
# starting with "--" is an option until a lone "--" or the first other argument; an unknown option
# or a missing text is an error. It checks the files it is given, appends one JSON line (argv,
# working folder, the extra lexicon's lines, start and end times, pid) to the file named by
# TAVRIN_FAKE_VOICE_LOG, and writes real speech with espeak-ng (a short tone when that is missing).
# Marker words in the text: FAILNOW exits 1 with 2 KB of output, NOFILE writes nothing, BADAUDIO
# writes bytes that are not audio, SLEEPNOW sleeps until killed. TAVRIN_FAKE_TTS_WAV names a WAV
# copied as the output instead (benchmarks).
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

OPTIONS = {"kokoro-model", "kokoro-voices", "kokoro-tokens", "kokoro-data-dir", "kokoro-lexicon",
           "kokoro-dict-dir", "num-threads", "sid", "debug", "output-filename", "help"}


def die(msg):
    print(msg, flush=True)
    sys.exit(1)


def log(entry):
    path = os.environ.get("TAVRIN_FAKE_VOICE_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def tone(path):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(24000)
        w.writeframes(b"\x00\x10\x00\xf0" * 2400)


def main():
    start = time.time_ns()
    opts, rest, i = {}, [], 1
    args = sys.argv
    while i < len(args):
        a = args[i]
        if a == "--":
            rest = args[i + 1:]
            break
        if not a.startswith("--"):
            rest = args[i:]
            break
        name, _, value = a[2:].partition("=")
        if name not in OPTIONS:
            die("unknown option: " + a)
        opts[name] = value
        i += 1
    if "help" in opts:
        print("usage: sherpa-onnx-offline-tts [options] text")
        return
    fixed = os.environ.get("TAVRIN_FAKE_TTS_WAV")
    if fixed:
        shutil.copyfile(fixed, opts["output-filename"])
        return
    if not rest:
        die("no text given")
    text = " ".join(rest)
    for key in ("kokoro-model", "kokoro-voices", "kokoro-tokens"):
        if not os.path.isfile(opts.get(key, "")):
            die("missing --%s file: %s" % (key, opts.get(key, "")))
    if not os.path.isdir(opts.get("kokoro-data-dir", "")):
        die("missing --kokoro-data-dir folder")
    if "kokoro-dict-dir" in opts and not os.path.isdir(opts["kokoro-dict-dir"]):
        die("missing --kokoro-dict-dir folder")
    extra = []
    for lex in filter(None, opts.get("kokoro-lexicon", "").split(",")):
        if not os.path.isfile(lex):
            die("missing lexicon: " + lex)
        if os.path.basename(lex).startswith("tavrin-words-"):
            with open(lex, encoding="utf-8") as f:
                extra += f.read().splitlines()
    out = opts.get("output-filename", "")
    if not out:
        die("no --output-filename")
    entry = {"tool": "tts", "argv": args[1:], "cwd": os.getcwd(), "lexicon": extra,
             "pid": os.getpid(), "pgid": os.getpgid(0), "start": start}
    if "SLEEPNOW" in text:
        entry["sleeping"] = True
        log(entry)
        time.sleep(3600)
    if "FAILNOW" in text:
        log(entry)
        sys.stdout.write("a" + "é" * 1023 + "b")
        sys.exit(1)
    if "BADAUDIO" in text:
        with open(out, "wb") as f:
            f.write(b"this is not audio")
    elif "NOFILE" not in text:
        espeak = shutil.which("espeak-ng")
        if espeak:
            # Its sound library keeps a folder under HOME's configuration even when it only
            # writes a file: a home of its own, gone afterwards.
            with tempfile.TemporaryDirectory() as home:
                env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
                subprocess.run([espeak, "-w", out, "--", text], check=True, env=env)
        else:
            tone(out)
    entry["end"] = time.time_ns()
    log(entry)
    print("Saved to %s" % out)


main()
