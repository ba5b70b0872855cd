#!/usr/bin/env node
// Makes the API-only documentation corpus from the documentation comments of the @rbxts/types
// package, for builds without the prepared corpus: one JSON line per class, member and enum whose
// comment links to its Creator Hub page, after a meta line; gzip level 9 with no time stamp, so one
// package version always gives the same bytes.
//
//   node build.js --types <folder of @rbxts/types> --out <folder>
//
// writes <out>/corpus.jsonl.gz and <out>/notices.txt.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");

const LINK = /\[Creator Hub\]\((https:\/\/create\.roblox\.com\/docs\/reference\/engine\/[^)\s]+)\)/;
const CC_BY = "https://creativecommons.org/licenses/by/4.0/";

const MIT_TEXT = `Permission is hereby granted, free of charge, to any person obtaining a copy of this software and associated documentation files (the "Software"), to deal in the Software without restriction, including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.`;

// The parts of one /** ... */ comment.
function parseComment(lines) {
  const c = {
    text: [], tags: "", thread: "", url: "", params: [], returns: "", deprecated: false, hasThis: false,
  };
  let last = null; // the @ block that continuation lines belong to
  for (const raw of lines) {
    const line = raw.replace(/^\s*\/?\*\*?\/?\s?/, "").replace(/\s*\*\/\s*$/, "");
    let m;
    if ((m = line.match(LINK))) {
      c.url = m[1];
      last = null;
    } else if ((m = line.match(/^- \*\*Tags\*\*:\s*(.*)$/))) {
      c.tags = m[1].trim();
    } else if ((m = line.match(/^- \*\*ThreadSafety\*\*:\s*(.*)$/))) {
      c.thread = m[1].trim();
    } else if ((m = line.match(/^@param (\S+)\s*(.*)$/))) {
      last = { name: m[1], desc: m[2].trim() };
      if (m[1] === "this") c.hasThis = true;
      else c.params.push(last);
    } else if ((m = line.match(/^@returns?\s*(.*)$/))) {
      c.returns = m[1].trim();
      last = null;
    } else if (line.startsWith("@deprecated")) {
      c.deprecated = true;
      last = null;
    } else if (line.startsWith("@")) {
      last = null;
    } else if (last && line.trim()) {
      last.desc += " " + line.trim();
    } else {
      c.text.push(line);
    }
  }
  // Blank lines at the ends and runs of blank lines collapse.
  const text = c.text.join("\n").replace(/\n{3,}/g, "\n\n").trim();
  return { ...c, text };
}

// The labelled head lines and the text of a record.
function recordText(title, kindLine, heads, c) {
  const lines = [`${title} (${kindLine})`, ...heads];
  if (c.tags) lines.push(`Tags: ${c.tags}`);
  if (c.thread) lines.push(`Thread safety: ${c.thread}`);
  if (c.deprecated && !/Deprecated/.test(c.tags)) lines.push("Deprecated: yes");
  if (c.params.length) {
    lines.push("Parameters:");
    for (const p of c.params) lines.push(`- ${p.name}: ${p.desc}`.trimEnd());
  }
  if (c.returns) lines.push(`Returns: ${c.returns}`);
  let x = lines.join("\n");
  if (c.text) x += "\n\n" + c.text;
  return x;
}

// Calls onLine(line, comment) for every line outside /** */ comments; `comment` holds the lines of
// the comment just before it, or null when another line came between.
function walk(source, onLine) {
  let comment = null;
  let open = null; // lines of the comment being read
  for (const line of source.split("\n")) {
    if (open) {
      open.push(line);
      if (line.includes("*/")) {
        comment = open;
        open = null;
      }
      continue;
    }
    const t = line.trim();
    if (t.startsWith("/**")) {
      open = [line];
      if (t.includes("*/")) {
        comment = open;
        open = null;
      }
      continue;
    }
    if (!t) continue;
    onLine(line, comment);
    comment = null;
  }
}

// Records of one class file (None.d.ts or PluginSecurity.d.ts).
function classRecords(source, security, out) {
  let owner = null; // { name, callbackParams }
  walk(source, (line, comment) => {
    let m;
    if ((m = line.match(/^interface (\w+)(<(.*?)>)?(?: extends ([\w, <>]+?))? \{/))) {
      const callbackParams = new Set();
      for (const g of (m[3] || "").split(",")) {
        const gm = g.trim().match(/^(\w+) extends Callback\b/);
        if (gm) callbackParams.add(gm[1]);
      }
      owner = { name: m[1], callbackParams };
      const c = comment && parseComment(comment);
      if (c && c.url && c.url.includes(`/classes/${m[1]}`)) {
        const heads = [];
        const base = (m[4] || "").split(",")[0].trim();
        if (base && base !== "RBXObject") heads.push(`Base class: ${base}`);
        out.push({ t: m[1], k: "class", u: c.url, x: recordText(m[1], "class", heads, c) });
      }
      return;
    }
    if (line.startsWith("}")) {
      owner = null;
      return;
    }
    if (owner && comment && /^ {4}\S/.test(line)) {
      const c = parseComment(comment);
      if (!c.url) return;
      let name;
      let kind;
      if ((m = line.match(/^ {4}(\w+)(<.*?>)?\(/))) {
        name = m[1];
        kind = "method";
      } else if ((m = line.match(/^ {4}(readonly )?(\w+)\??: (.*?);?$/))) {
        name = m[2];
        const type = m[3];
        const generic = type.match(/^(\w+) \| undefined$/);
        // A method that subclasses declare again is typed "unknown" here; its comment still
        // documents the "this" parameter.
        if (c.hasThis) kind = "method";
        else if (type.startsWith("RBXScriptSignal")) kind = "event";
        else if (type.includes("=>") || (generic && owner.callbackParams.has(generic[1])))
          kind = "callback";
        else kind = "property";
      } else {
        return;
      }
      const title = owner.name + (kind === "method" ? ":" : ".") + name;
      const heads = [];
      if (security) heads.push(`Security: ${security}`);
      out.push({ t: title, k: kind, u: c.url, x: recordText(title, `${kind} of ${owner.name}`, heads, c) });
    }
  });
}

// Records of enums.d.ts: one per enum, its items listed in its text.
function enumRecords(source, out) {
  let current = null; // { title, u, c, items }
  let item = null;
  const finish = () => {
    if (!current) return;
    let x = recordText(current.title, "enum", [], current.c);
    if (current.items.length) {
      x += "\n\nItems:";
      for (const it of current.items) {
        x += `\n- \`${it.name}\` = ${it.value}` + (it.desc ? `: ${it.desc}` : "");
      }
    }
    out.push({ t: current.title, k: "enum", u: current.u, x });
    current = null;
  };
  walk(source, (line, comment) => {
    let m;
    if ((m = line.match(/^ {4}export namespace (\w+) \{/))) {
      finish();
      const c = comment && parseComment(comment);
      if (c && c.url && c.url.includes(`/enums/${m[1]}`)) {
        current = { title: `Enum.${m[1]}`, u: c.url, c, items: [] };
      }
      return;
    }
    if (current && (m = line.match(/^ {8}export interface (\w+) extends globalThis\.EnumItem \{/))) {
      const c = comment && parseComment(comment);
      item = { name: m[1], value: "", desc: c ? c.text.replace(/\s*\n\s*/g, " ") : "" };
      return;
    }
    if (item && (m = line.match(/^ {12}Value: (-?\d+);/))) {
      item.value = m[1];
      current.items.push(item);
      item = null;
      return;
    }
    if (line.match(/^ {4}\}/)) finish();
  });
  finish();
}

function buildCorpus(typesDir) {
  const pkg = JSON.parse(fs.readFileSync(path.join(typesDir, "package.json"), "utf8"));
  const gen = path.join(typesDir, "include", "generated");
  const records = [];
  classRecords(fs.readFileSync(path.join(gen, "None.d.ts"), "utf8"), "", records);
  classRecords(fs.readFileSync(path.join(gen, "PluginSecurity.d.ts"), "utf8"), "PluginSecurity", records);
  enumRecords(fs.readFileSync(path.join(gen, "enums.d.ts"), "utf8"), records);

  // The security file declares some classes again: the first record of a title and address stays.
  const seen = new Set();
  const unique = records.filter((r) => {
    const key = r.t + "\n" + r.u;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });

  const repo = String((pkg.repository && pkg.repository.url) || "")
    .replace(/^git\+/, "")
    .replace(/\.git$/, "");
  const meta =
    `Roblox engine API reference (classes, members and enums; no guides) from the npm package ` +
    `${pkg.name} ${pkg.version} (${repo}), MIT License; descriptions from the Roblox creator ` +
    `documentation, © Roblox Corporation, under CC BY 4.0 (${CC_BY}), adapted: taken from the ` +
    `package's documentation comments and cut into records.`;
  const lines = [{ t: "__meta__", k: "meta", u: repo, x: meta }, ...unique].map(
    (r) => JSON.stringify({ t: r.t, k: r.k, u: r.u, x: r.x }) + "\n"
  );
  const notices =
    `Offline Roblox documentation corpus (API only)\n\n${meta}\n\n` +
    `The descriptions are the Roblox Corporation's, licensed under the Creative Commons ` +
    `Attribution 4.0 International Public License (${CC_BY}); they were modified: taken from ` +
    `the type package's comments, relabelled and cut into records.\n\n` +
    `${pkg.name} ${pkg.version} by ${pkg.author || "its authors"} (${repo}) is licensed under the ` +
    `MIT License, as its package.json states (the package carries no licence file). The MIT ` +
    `License:\n\n${MIT_TEXT}\n`;
  return { text: lines.join(""), notices, count: unique.length };
}

function main(argv) {
  const arg = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 && i + 1 < argv.length ? argv[i + 1] : null;
  };
  const types = arg("--types");
  const outDir = arg("--out");
  if (!types || !outDir) {
    process.stderr.write("usage: build.js --types <@rbxts/types folder> --out <folder>\n");
    return 2;
  }
  const { text, notices } = buildCorpus(types);
  fs.mkdirSync(outDir, { recursive: true });
  // gzip level 9; Node writes no time stamp or file name in the header.
  const gz = zlib.gzipSync(Buffer.from(text, "utf8"), { level: 9 });
  for (const [name, bytes] of [["corpus.jsonl.gz", gz], ["notices.txt", Buffer.from(notices, "utf8")]]) {
    const tmp = path.join(outDir, `${name}.tmp-${process.pid}`);
    fs.writeFileSync(tmp, bytes);
    fs.renameSync(tmp, path.join(outDir, name));
  }
  return 0;
}

module.exports = { buildCorpus, parseComment };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
