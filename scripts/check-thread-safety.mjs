#!/usr/bin/env node
// Runs clang's thread-safety analysis over every unit the build compiles
// into a library or program (tests left out), so that the GUARDED_BY and
// REQUIRES annotations are checked rather than read. g++ builds the real
// program; this pass only parses, against libc++, whose std::mutex and
// lock_guard carry the capability attributes that libstdc++'s lack.
// Usage: check-thread-safety.mjs <compile_commands.json> [part of a path...]
// (with paths, only the units whose file or sources name one of them).
// Exits 77 (skipped) when clang 19 or later with its libc++ is not installed.
// BREVON_TSA_JOBS sets how many clang runs go at once (all cores by
// default), BREVON_TSA_TIMES=1 prints each unit's time, BREVON_CLANGXX
// names the clang to use.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";

const commands = process.argv[2];
const only = process.argv.slice(3);
if (!commands || !fs.existsSync(commands)) {
  console.error("check-thread-safety: usage: check-thread-safety.mjs <compile_commands.json>");
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const base = [
  "-std=c++2b",
  "-stdlib=libc++",
  // libc++ 19 keeps std::jthread and std::stop_token behind this switch.
  "-fexperimental-library",
  "-fsyntax-only",
  "-D_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS",
  "-include",
  path.join(here, "thread-safety", "libcxx_gaps.h"),
  "-Wthread-safety",
  "-Werror=thread-safety",
];

// The first clang whose libc++ has what our code uses (std::expected,
// std::jthread); none is a skip, not a fault.
const probeSource = "#include <expected>\n#include <thread>\nstd::expected<int, int> e;\nstd::jthread t;\n";
const candidates = process.env.BREVON_CLANGXX ? [process.env.BREVON_CLANGXX] : ["clang++-19", "clang++-20", "clang++-21", "clang++-22"];
let clang;
const refusals = [];
for (const c of candidates) {
  const probe = spawnSync(c, [...base, "-x", "c++", "-"], { input: probeSource, encoding: "utf8" });
  if (!probe.error && probe.status === 0) {
    clang = c;
    break;
  }
  refusals.push(`${c}: ${probe.error ? probe.error.message : probe.stderr.trim()}`);
}
if (!clang) {
  console.log("check-thread-safety: skipped, no clang with a recent enough libc++");
  console.log(refusals.join("\n"));
  process.exit(77);
}

// The pass must be able to fail: a member read outside its lock, under
// the project's own macros and lock types, has to be refused, or the
// annotations have stopped meaning anything to the compiler.
const root = path.resolve(here, "..");
const unguarded = `#include "platform/lock.h"
#include <mutex>
struct Counter {
  std::mutex mu;
  int n GUARDED_BY(mu) = 0;
  int Scoped() { std::scoped_lock l(mu); return n; }
  int Unique() { brevon::platform::UniqueLock l(mu); l.unlock(); return n; }
  int Held() { brevon::platform::UniqueLock l(mu); return n; }
};
`;
const selfTest = spawnSync(clang, [...base, "-I", root, "-x", "c++", "-"], { input: unguarded, encoding: "utf8" });
// Line 7 reads after unlocking and must be refused; lines 6 and 8 hold the lock.
if (!/<stdin>:7:\d+: error: reading variable 'n' requires holding mutex 'mu'/.test(selfTest.stderr) ||
    /<stdin>:[68]:\d+: error/.test(selfTest.stderr)) {
  console.error("check-thread-safety: the analysis does not tell a guarded read from an unguarded one");
  console.error(selfTest.stderr || selfTest.error?.message);
  process.exit(1);
}

// Splits a command line the way the shell that CMake wrote it for would:
// quotes group, backslashes escape.
function split(line) {
  const out = [];
  let cur = "";
  let have = false;
  let quote = null;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quote) {
      if (c === quote) quote = null;
      else if (c === "\\" && quote === '"' && i + 1 < line.length) cur += line[++i];
      else cur += c;
    } else if (c === '"' || c === "'") {
      quote = c;
      have = true;
    } else if (c === "\\" && i + 1 < line.length) {
      cur += line[++i];
      have = true;
    } else if (/\s/.test(c)) {
      if (have) out.push(cur);
      cur = "";
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push(cur);
  return out;
}

// Only what names headers and macros carries over; g++'s own options, the
// sanitizers and its precompiled header mean nothing to this pass.
function carried(args) {
  const out = [];
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === "-I" || a === "-isystem" || a === "-D" || a === "-U") out.push(a, args[++i]);
    else if (/^-[IDU]./.test(a) || a.startsWith("-isystem")) out.push(a);
  }
  return out;
}

// A batch unit names its sources as includes; any other unit is its source.
function unitSources(file) {
  if (!/\/Unity\/unity_[^/]*$/.test(file)) return [file];
  return [...fs.readFileSync(file, "utf8").matchAll(/^#include "([^"]+)"/gm)].map((m) => m[1]);
}

const units = [];
for (const e of JSON.parse(fs.readFileSync(commands, "utf8"))) {
  const file = path.resolve(e.directory, e.file);
  // Test executables, generated data and the precompiled header's own unit.
  if (/_test\.dir\//.test(file) || /_test\.cpp$/.test(file)) continue;
  if (/\/embedded_[^/]*\.cpp$/.test(file) || /cmake_pch|\/cmake\/pch\.cpp$/.test(file)) continue;
  if (only.length && !only.some((p) => file.includes(p) || unitSources(file).some((s) => s.includes(p)))) continue;
  const args = e.arguments ?? split(e.command);
  units.push({ file, directory: e.directory, args: [...base, ...carried(args), file] });
}
if (units.length === 0) {
  console.error(`check-thread-safety: no units to check in ${commands}`);
  process.exit(2);
}

const jobs = Math.max(1, Number(process.env.BREVON_TSA_JOBS) || os.availableParallelism());
const failed = [];
let next = 0;
function run() {
  if (next >= units.length) return Promise.resolve();
  const u = units[next++];
  return new Promise((resolve) => {
    const began = Date.now();
    const child = spawn(clang, u.args, { cwd: u.directory });
    let text = "";
    child.stdout.on("data", (d) => (text += d));
    child.stderr.on("data", (d) => (text += d));
    child.on("close", (code) => {
      if (code !== 0) failed.push({ file: u.file, text });
      if (process.env.BREVON_TSA_TIMES) console.log(`${((Date.now() - began) / 1000).toFixed(1)}s ${u.file}`);
      resolve();
    });
  }).then(run);
}
const start = Date.now();
await Promise.all(Array.from({ length: Math.min(jobs, units.length) }, run));
for (const f of failed) console.error(`--- ${f.file}\n${f.text}`);
const secs = ((Date.now() - start) / 1000).toFixed(1);
if (failed.length) {
  console.error(`check-thread-safety: ${failed.length} of ${units.length} units fail (${secs}s)`);
  process.exit(1);
}
console.log(`check-thread-safety: ${units.length} units pass the thread-safety analysis (${secs}s, ${jobs} jobs)`);
