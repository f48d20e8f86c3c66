// Model text becomes HTML only through here: markdown by marked, then
// DOMPurify, so nothing the model writes can add script, styles that escape
// the message, or elements outside the allowed set.
//
// Each run is cleaned on its own, so raw HTML in one run can never reach
// into the next. Cleaning is costly mostly per call (the sanitiser parses
// every input into a fresh document), and a streamed answer has thousands of
// runs, so runs are cleaned once, remembered, and the new runs of a frame
// that cannot reach into each other are cleaned in one call.
import DOMPurify, { type Config } from "dompurify";
import type { Token } from "marked";
import { markdownRuns, runHtml, type MarkdownRun, type MarkdownRuns } from "./lib/markdown-runs";

const config: Config = {
  ALLOWED_TAGS: [
    "a", "b", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "li",
    "ol", "p", "pre", "s", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul", "input", "span", "sup", "sub",
  ],
  // No "class": model text could otherwise take on the look of the app's own
  // controls (a primary button drawn in an answer).
  ALLOWED_ATTR: ["href", "title", "type", "checked", "disabled", "align", "start"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

function links(node: Element) {
  if (node.tagName === "A") {
    node.setAttribute("rel", "noreferrer noopener");
    node.setAttribute("target", "_blank");
  }
  // A task list's box is the only input an answer may show, and it cannot
  // be changed: any other input becomes such a box.
  if (node.tagName === "INPUT") {
    node.setAttribute("type", "checkbox");
    node.setAttribute("disabled", "");
  }
}

// Two instances with the same rules: one answers with text (a run alone),
// one with the parsed body (several runs, each wrapped in its own span).
// Their settings are read once: reading them again on every call costs as
// much as the work itself.
const single = DOMPurify;
single.addHook("afterSanitizeAttributes", links);
single.setConfig(config);
const several = DOMPurify(window);
several.addHook("afterSanitizeAttributes", links);
several.setConfig({ ...config, RETURN_DOM: true });

// A run's HTML can share a parse with others only when the parse cannot
// carry anything from one run into the next: no raw HTML (its markdown has
// no "<" at all), so the HTML is the markdown library's own balanced
// elements with escaped text, and it begins with an element, as every
// block's HTML does (leading text would be handled apart by the sanitiser).
// The parser also stops nesting at a fixed depth, which the wrapper must not
// change: deep runs go alone.
function sharable(run: MarkdownRun, html: string): boolean {
  return html.startsWith("<") && !run.text.includes("<") && depthOf(run.tokens) <= MAX_SHARED_DEPTH;
}

// A token level gives at most four elements (table, head, row, cell), well
// below the parser's limit of 512 for this depth.
const MAX_SHARED_DEPTH = 100;

function depthOf(tokens: readonly Token[] | undefined, limit = MAX_SHARED_DEPTH + 1): number {
  if (!tokens || limit <= 0) return 0;
  let depth = 0;
  for (const t of tokens) {
    const any = t as { tokens?: Token[]; items?: Token[]; header?: { tokens: Token[] }[]; rows?: { tokens: Token[] }[][] };
    let below = Math.max(depthOf(any.tokens, limit - 1), depthOf(any.items, limit - 1));
    for (const cell of any.header ?? []) below = Math.max(below, depthOf(cell.tokens, limit - 1));
    for (const row of any.rows ?? []) for (const cell of row) below = Math.max(below, depthOf(cell.tokens, limit - 1));
    depth = Math.max(depth, 1 + below);
    if (depth > limit) break;
  }
  return depth;
}

// Cleaned HTML by the HTML it was made from, so that a run lexed again (the
// last runs of every streamed frame, or the whole answer when the transcript
// is loaded again) is not cleaned again. Bounded by characters held; the
// least recently used go first.
const CACHE_CHARS = 4 << 20;
const cleaned = new Map<string, string>();
let cachedChars = 0;

function remember(html: string, clean: string): void {
  cleaned.set(html, clean);
  cachedChars += html.length + clean.length;
  for (const [k, v] of cleaned) {
    if (cachedChars <= CACHE_CHARS) break;
    cleaned.delete(k);
    cachedChars -= k.length + v.length;
  }
}

function recall(html: string): string | undefined {
  const clean = cleaned.get(html);
  if (clean !== undefined) {
    cleaned.delete(html);
    cleaned.set(html, clean);
  }
  return clean;
}

// A run's cleaned HTML, and whether the page may parse it together with
// other such runs: the same reasoning as for cleaning them together holds
// for the cleaned HTML, the library's own balanced elements.
export interface CleanRun {
  html: string;
  together: boolean;
}

// Runs are never changed once made, so a run's cleaned HTML is kept with it.
const byRun = new WeakMap<MarkdownRun, CleanRun>();

// The cleaned HTML of each run, in order.
export function renderRuns(runs: readonly MarkdownRun[]): string[] {
  return cleanRuns(runs).map((r) => r.html);
}

export function cleanRuns(runs: readonly MarkdownRun[]): CleanRun[] {
  const out = new Array<CleanRun>(runs.length);
  const shared: { at: number; html: string }[] = [];
  const alone: { at: number; html: string }[] = [];
  for (let i = 0; i < runs.length; i++) {
    const known = byRun.get(runs[i]);
    if (known !== undefined) {
      out[i] = known;
      continue;
    }
    const html = runHtml(runs[i]);
    const together = sharable(runs[i], html);
    const clean = recall(html);
    if (clean !== undefined) out[i] = { html: clean, together };
    else (together ? shared : alone).push({ at: i, html });
  }
  const lone = shared.length === 1 ? shared.pop()! : undefined;
  if (shared.length > 0 && !cleanTogether(shared, out)) {
    // The parse did not go as reasoned: neither may the page's.
    for (const { at, html } of shared) out[at] = { html: cleanAlone(html), together: false };
  }
  if (lone) out[lone.at] = { html: cleanAlone(lone.html), together: true };
  for (const { at, html } of alone) out[at] = { html: cleanAlone(html), together: false };
  for (let i = 0; i < runs.length; i++) byRun.set(runs[i], out[i]);
  return out;
}

function cleanAlone(html: string): string {
  const clean = single.sanitize(html);
  remember(html, clean);
  return clean;
}

function cleanTogether(items: { at: number; html: string }[], out: CleanRun[]): boolean {
  // Set up above to answer with the parsed body, which its types cannot tell.
  const body = several.sanitize(items.map((it) => `<span>${it.html}</span>`).join("")) as unknown as HTMLElement;
  const spans = body.childNodes;
  // Anything but one span per run means the parse did not go as reasoned
  // above: then every run is cleaned alone.
  if (spans.length !== items.length) return false;
  for (let i = 0; i < spans.length; i++) if (spans[i].nodeName !== "SPAN") return false;
  items.forEach(({ at, html }, i) => {
    out[at] = { html: (spans[i] as Element).innerHTML, together: true };
    remember(html, out[at].html);
  });
  return true;
}

// The page's elements for cleaned runs, each a div.md-run holding one run.
// Setting each run's HTML on its own element costs a parse per run, several
// times the work of one parse of them all, and a fast stream brings tens of
// runs at a time; runs that may share a parse do, the others go alone.
export function runElements(runs: readonly CleanRun[]): HTMLElement[] {
  const out: HTMLElement[] = [];
  for (let i = 0; i < runs.length; ) {
    let end = i + 1;
    if (runs[i].together) while (end < runs.length && runs[end].together) end++;
    out.push(...parseRuns(runs.slice(i, end)));
    i = end;
  }
  return out;
}

function parseRuns(runs: readonly CleanRun[]): HTMLElement[] {
  if (runs.length > 1) {
    const t = document.createElement("template");
    t.innerHTML = runs.map((r) => `<div class="md-run">${r.html}</div>`).join("");
    const nodes = t.content.childNodes;
    // As for cleaning: anything but one wrapper per run, and each run goes
    // alone.
    let fits = nodes.length === runs.length;
    for (let i = 0; fits && i < nodes.length; i++) fits = nodes[i].nodeName === "DIV";
    if (fits) return Array.from(nodes) as HTMLElement[];
  }
  return runs.map((r) => {
    const el = document.createElement("div");
    el.className = "md-run";
    el.innerHTML = r.html;
    return el;
  });
}

// The blocks and spans answers are made of, including raw HTML, which the
// sanitiser handles apart.
const WARM_TEXT =
  "# Title\n\nSome *text* with `code`, **bold**, ~~gone~~ and a [link](https://example.com/).\n\n" +
  "- one\n- two\n  - nested\n\n1. first\n2. second\n\n> quoted\n\n```ts\nconst a = 1;\n```\n\n" +
  "| a | b |\n|---|:-:|\n| 1 | 2 |\n\nA <b>tag</b> and the end.\n";

// The first use of the markdown library and the sanitiser compiles their
// code and patterns, and the code runs slowly until it has run often: paid
// inside the first frames of a streamed answer it holds the page. Rendering
// a text as a stream would, while the page is idle, pays it before. Each
// step takes a few milliseconds, so that idle time can be used a step at a
// time.
export function* markdownWarmup(): Generator<void, void, void> {
  // Texts that differ, so that every pass cleans new runs as a stream does.
  const text = Array.from({ length: WARM_ROUNDS }, (_, i) => WARM_TEXT.replace(/\b(Title|text|one|two|nested|first|second|quoted|tag)\b/g, `$1 ${i}`)).join("\n");
  let split: MarkdownRuns | undefined;
  for (let end = 0; end < text.length; end += WARM_STEP) {
    split = markdownRuns(text.slice(0, end + WARM_STEP), split);
    cleanRuns(split.runs);
    yield;
  }
  layOut(cleanRuns(markdownRuns(WARM_TEXT).runs));
}

const WARM_ROUNDS = 8;
const WARM_STEP = 60;

// Laid out once off screen: the answer's fonts load before the first answer
// needs them.
function layOut(runs: CleanRun[]): void {
  const box = document.createElement("div");
  box.className = "md";
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position:fixed;left:-10000px;top:0;width:760px;visibility:hidden;pointer-events:none";
  box.append(...runElements(runs));
  document.body.appendChild(box);
  void box.offsetHeight;
  box.remove();
}
