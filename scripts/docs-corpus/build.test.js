// Tests of the API-only corpus builder on a small fixture package (fixture/).
"use strict";

const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { execFileSync } = require("node:child_process");
const { buildCorpus } = require("./build.js");

const FIXTURE = path.join(__dirname, "fixture");
const BASE = "https://create.roblox.com/docs/reference/engine/";

function records() {
  return buildCorpus(FIXTURE)
    .text.trimEnd()
    .split("\n")
    .map((l) => JSON.parse(l));
}

test("one record per linked class, member and enum, titled and kinded", () => {
  const got = records().map((r) => [r.t, r.k, r.u]);
  assert.deepStrictEqual(got.slice(1), [
    ["TweenService", "class", BASE + "classes/TweenService"],
    ["TweenService:Create", "method", BASE + "classes/TweenService#Create"],
    ["TweenService.Done", "event", BASE + "classes/TweenService#Done"],
    ["TweenService.Speed", "property", BASE + "classes/TweenService#Speed"],
    ["TweenService.OnDecide", "callback", BASE + "classes/TweenService#OnDecide"],
    ["TweenService:Change", "method", BASE + "classes/TweenService#Change"],
    ["BindableFunction", "class", BASE + "classes/BindableFunction"],
    ["BindableFunction.OnInvoke", "callback", BASE + "classes/BindableFunction#OnInvoke"],
    ["TweenService:Secret", "method", BASE + "classes/TweenService#Secret"],
    ["Enum.Direction", "enum", BASE + "enums/Direction"],
  ]);
});

test("texts carry the title line, labelled lines and the comment", () => {
  const byTitle = Object.fromEntries(records().map((r) => [r.t, r.x]));
  assert.strictEqual(
    byTitle["TweenService:Create"],
    "TweenService:Create (method of TweenService)\nThread safety: Unsafe\nParameters:\n" +
      "- instance: The `Instance` to tween, over two lines.\nReturns: The new `Tween`.\n\n" +
      "Creates a new `Tween`.\n\nSecond paragraph."
  );
  assert.strictEqual(
    byTitle["TweenService"],
    "TweenService (class)\nBase class: Instance\nTags: NotCreatable, Service\n\nUsed to create `Tweens`."
  );
  assert.strictEqual(
    byTitle["TweenService:Secret"],
    "TweenService:Secret (method of TweenService)\nSecurity: PluginSecurity\n\nOnly plugins may call this."
  );
  assert.match(byTitle["BindableFunction.OnInvoke"], /\nDeprecated: yes\n/);
  assert.strictEqual(
    byTitle["TweenService:Change"],
    "TweenService:Change (method of TweenService)\n\nChanges a value; subclasses declare it again with their own types."
  );
  assert.strictEqual(
    byTitle["Enum.Direction"],
    "Enum.Direction (enum)\n\nWhich way it goes.\n\nItems:\n- `In` = 0: Forwards.\n- `Out` = 1"
  );
});

test("the meta line names the package, its version and both licences", () => {
  const meta = records()[0];
  assert.strictEqual(meta.t, "__meta__");
  assert.strictEqual(meta.k, "meta");
  for (const part of ["@rbxts/types 0.0.1-fixture", "MIT License", "CC BY 4.0",
                      "https://creativecommons.org/licenses/by/4.0/", "© Roblox Corporation"]) {
    assert.ok(meta.x.includes(part), part);
  }
});

test("two runs write the same bytes, which inflate to the records", () => {
  const outs = [1, 2].map(() => fs.mkdtempSync(path.join(os.tmpdir(), "docs-corpus-")));
  try {
    for (const out of outs) {
      execFileSync(process.execPath, [path.join(__dirname, "build.js"), "--types", FIXTURE, "--out", out]);
    }
    const [a, b] = outs.map((o) => fs.readFileSync(path.join(o, "corpus.jsonl.gz")));
    assert.ok(a.equals(b));
    assert.strictEqual(zlib.gunzipSync(a).toString("utf8"), buildCorpus(FIXTURE).text);
    assert.match(fs.readFileSync(path.join(outs[0], "notices.txt"), "utf8"), /Permission is hereby granted/);
  } finally {
    for (const o of outs) fs.rmSync(o, { recursive: true, force: true });
  }
});
