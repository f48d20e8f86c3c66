#!/usr/bin/env node
// Every include of a package's own code names a package that comes before it
// in the build's package order (or itself), so the structure drawn from the
// includes runs one way. Tests and test programs may reach the shared test
// kit and other packages' test helpers, so only what goes into programs is
// held to the order. Usage: check-layers.mjs <source root>
import fs from "node:fs";
import path from "node:path";

const root = path.resolve(process.argv[2] ?? ".");
const top = fs.readFileSync(path.join(root, "CMakeLists.txt"), "utf8");
const block = top.match(/set\(BREVON_PACKAGES([^)]*)\)/);
if (!block) {
  console.error("check-layers: no BREVON_PACKAGES list in CMakeLists.txt");
  process.exit(2);
}
const packages = block[1].split(/\s+/).filter(Boolean);
const order = new Map(packages.map((p, i) => [p, i]));
// The longest package folder that holds `file`, or undefined.
function owner(file) {
  let best;
  for (const p of packages) {
    if ((file === p || file.startsWith(p + "/")) && (!best || p.length > best.length)) best = p;
  }
  return best;
}
// Test sources, test helpers and the folders that hold only those.
function testOnly(name) {
  return /_test\.cpp$|test_util\.h$|_test_program\.h$|^fake_|^scripted_/.test(name);
}
function* sources(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (["node_modules", "build", "test", "fuzz", "agenttest"].includes(e.name) || e.name.startsWith(".")) continue;
    const full = path.join(dir, e.name);
    if (e.isDirectory()) yield* sources(full);
    else if (/\.(h|cpp)$/.test(e.name) && !testOnly(e.name)) yield full;
  }
}
const wrong = [];
for (const p of packages) {
  const dir = path.join(root, p);
  if (!fs.existsSync(dir)) continue;
  for (const file of sources(dir)) {
    const rel = path.relative(root, file);
    if (owner(rel) !== p) continue; // a nested package's file
    const lines = fs.readFileSync(file, "utf8").split("\n");
    lines.forEach((line, i) => {
      const m = line.match(/^\s*#\s*include\s+"([^"]+)"/);
      if (!m) return;
      const to = owner(m[1]);
      if (to === undefined || to === p) return;
      if (order.get(to) > order.get(p)) wrong.push(`${rel}:${i + 1}: ${p} includes ${m[1]} of ${to}, which comes after it`);
    });
  }
}
if (wrong.length) {
  console.error(wrong.join("\n"));
  process.exit(1);
}
console.log(`check-layers: ${packages.length} packages, every include runs down the package order`);
