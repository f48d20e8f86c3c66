// Runs in Chromium (bundled by markdown.mjs): the transcript's way of
// rendering markdown, runs remembered and cleaned several at a time, must
// give exactly the HTML of every run cleaned alone from a fresh split.
import DOMPurify from "dompurify";
import { markdownRuns, runHtml, type MarkdownRun, type MarkdownRuns } from "../../src/lib/markdown-runs";
import { cleanRuns, renderRuns, runElements } from "../../src/markdown";

// Each run of a fresh split, cleaned on its own.
function alone(text: string): string[] {
  return markdownRuns(text).runs.map((r) => DOMPurify.sanitize(runHtml(r)));
}

// The runs as the page shows them, several parsed at a time, against each
// cleaned run set on an element of its own: nothing may reach from one run
// into the next.
function shownDifference(runs: MarkdownRun[]): string | null {
  const clean = cleanRuns(runs);
  const got = runElements(clean).map((el) => (el.className === "md-run" ? el.innerHTML : `not a run: ${el.outerHTML}`));
  const want = clean.map((r) => {
    const el = document.createElement("div");
    el.innerHTML = r.html;
    return el.innerHTML;
  });
  const d = firstDifference(got, want);
  return d && `shown: ${d}`;
}

function firstDifference(got: string[], want: string[]): string | null {
  for (let i = 0; i < Math.max(got.length, want.length); i++) {
    if (got[i] !== want[i]) return `run ${i}: ${JSON.stringify(got[i])} instead of ${JSON.stringify(want[i])}`;
  }
  return null;
}

// Blocks of every kind the library writes, and raw HTML that must stay
// within its own run.
const blocks = [
  "# Heading with `code` and **bold**",
  "Setext heading\n===",
  "A paragraph with *em*, ~~del~~, a [link](https://example.com \"title\"), [bad](javascript:alert(1)) and www.example.com.",
  "Entities &amp; &copy; &#x3C;b&#x3E; &lt;script&gt;alert(1)&lt;/script&gt; and a hard  \nbreak.",
  "![an image](https://example.com/x.png) beside text",
  "- [x] done\n- [ ] open\n  - nested *item*",
  "1) one\n\n2) two",
  "> quoted\n> > nested quote with `code`",
  "| left | right |\n|:---|---:|\n| `a` | **b** |",
  "```js\nconst a = \"<script>\";\n\nlet b = 1;\n```",
  "    indented code & more",
  "***",
  "Reference [r] used before its definition.",
  "[r]: https://example.com/r \"Ref\"",
  "<b>unclosed bold\n\nstill a paragraph",
  "<!-- a comment that never ends",
  "<table><tr><td>cell",
  "<div onclick=\"x()\">\n\n*markdown inside*\n\n</div>",
  "<img src=x onerror=alert(1)> and <a href=\"javascript:x\">x</a>",
  "<https://auto.example.com> and <mail@example.com>",
  "Text after raw HTML: it must not be bold or hidden.",
];

// Deeper than the parser nests elements: it must stop at the same place.
const deep = "> ".repeat(520) + "deep";

export function check(): string[] {
  const failures: string[] = [];
  const nonce = `n${Date.now()}`;

  // All at once, as a transcript opened or loaded again shows it: every run
  // new, so they are cleaned together where they can be.
  const whole = blocks.map((b, i) => `${b} ${nonce}${i}`).join("\n\n");
  const wholeRuns = markdownRuns(whole).runs;
  const diff = firstDifference(renderRuns(wholeRuns), alone(whole)) ?? shownDifference(wholeRuns);
  if (diff) failures.push(`whole text: ${diff}`);
  // Each block between others, so that what one block could carry into the
  // next is not hidden by another block that upsets the whole parse.
  [...blocks, deep].forEach((b, i) => {
    const text = `Before ${nonce}a${i}\n\n${b} ${nonce}b${i}\n\nAfter *it* ${nonce}c${i}\n\n- and ${nonce}d${i}`;
    const runs = markdownRuns(text).runs;
    const d = firstDifference(renderRuns(runs), alone(text)) ?? shownDifference(runs);
    if (d) failures.push(`block ${i} between others: ${d}`);
  });

  // As it streams, one character at a time, through the split grown from
  // the one before and the runs remembered along the way.
  const streamed = blocks.join("\n\n");
  let grown: MarkdownRuns | undefined;
  for (let cut = 0; cut <= streamed.length; cut++) {
    const part = streamed.slice(0, cut);
    grown = markdownRuns(part, grown);
    const d = firstDifference(renderRuns(grown.runs), alone(part));
    if (d) {
      failures.push(`streamed, cut at ${cut}: ${d}`);
      break;
    }
  }

  // In bursts, as a fast stream reaches the screen: several new runs at a
  // time.
  const burst = blocks.map((b, i) => `${b} ${nonce}burst${i}`).join("\n\n");
  grown = undefined;
  for (let cut = 0; cut <= burst.length + 97; cut += 97) {
    const part = burst.slice(0, cut);
    grown = markdownRuns(part, grown);
    const d = firstDifference(renderRuns(grown.runs), alone(part)) ?? shownDifference(grown.runs);
    if (d) {
      failures.push(`burst at ${cut}: ${d}`);
      break;
    }
  }
  // Model text cannot draw the app's own controls: no class survives, and
  // the only input is a task list's box that cannot be changed.
  const drawn = renderRuns(
    markdownRuns(
      '<button class="primary">Pay</button> <span class="btn primary">Pay</span>\n\n' +
        '<input type="text" value="card"> <input type="checkbox" checked>\n\n- [x] done',
    ).runs,
  ).join("");
  if (/class=/i.test(drawn)) failures.push(`a class survived: ${drawn}`);
  const probe = document.createElement("div");
  probe.innerHTML = drawn;
  const inputs = Array.from(probe.querySelectorAll("input"));
  if (inputs.length !== 3) failures.push(`inputs: ${drawn}`);
  for (const input of inputs) {
    if (input.type !== "checkbox" || !input.disabled) failures.push(`an input can be used: ${input.outerHTML}`);
  }
  return failures;
}
