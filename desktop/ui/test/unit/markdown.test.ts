import assert from "node:assert/strict";
import { test } from "node:test";
import { marked, markdownRuns, runHtml } from "../../src/lib/markdown-runs";

// Texts whose parts read differently alone than in the whole.
const cases: [string, string, (html: string) => void][] = [
  [
    "a reference link defined after a blank line",
    "See [the docs][d] first.\n\n[d]: https://example.com/docs\n",
    (html) => assert.match(html, /<a href="https:\/\/example.com\/docs">the docs<\/a>/),
  ],
  [
    "a definition streamed in before the text that uses it",
    "[d]: https://example.com/\n\nSee [d].\n",
    (html) => assert.match(html, /<a href="https:\/\/example.com\/">d<\/a>/),
  ],
  [
    "one numbered list with a blank line between its items",
    "1. a\n\n2. b\n",
    (html) => {
      assert.equal(html.match(/<ol>/g)?.length, 1);
      assert.equal(html.match(/<li>/g)?.length, 2);
    },
  ],
  [
    "a four-backtick fence holding a three-backtick line",
    "````\n```\nstill code\n\n```\n````\n\nafter\n",
    (html) => assert.match(html, /<pre><code>```\nstill code\n\n```\n<\/code><\/pre>/),
  ],
  [
    "an unfinished fence while it streams",
    "text\n\n```js\nlet a = 1;\n\nlet b",
    (html) => assert.match(html, /<code class="language-js">let a = 1;\n\nlet b\n<\/code>/),
  ],
  [
    "a loose bullet list, a table, a quote and a setext heading",
    "# Title\n\n- a\n\n  more of a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n> quoted\nlazily\n\nHeading\n---\n\nLast",
    (html) => {
      assert.equal(html.match(/<ul>/g)?.length, 1);
      assert.match(html, /<table>/);
      assert.match(html, /<h2>Heading<\/h2>/);
    },
  ],
  ["blank lines first", "\n\n  \nleading", (html) => assert.equal(html, "<p>leading</p>\n")],
  [
    "line ends of either kind, and a definition after many blocks",
    "# A\r\n\r\none\r\n\r\ntwo\n\n- x\n- y\n\nthree [r]\n\nfour\n\n[r]: https://example.com/r\n\nfive",
    (html) => assert.match(html, /<a href="https:\/\/example.com\/r">r<\/a>/),
  ],
  ["nothing", "", (html) => assert.equal(html, "")],
];

test("markdown runs: the runs rendered one by one read as the whole text", () => {
  for (const [name, text, check] of cases) {
    const whole = marked.parse(text) as string;
    const { runs } = markdownRuns(text);
    assert.equal(runs.map((r) => r.text).join(""), text.replace(/\r\n|\r/g, "\n"), name);
    assert.equal(runs.map(runHtml).join(""), whole, name);
    check(whole);
    // Every prefix of the text, as it streams in, splits the same way,
    // lexed whole or grown from the split before it.
    let grown = markdownRuns("");
    for (let cut = 0; cut <= text.length; cut++) {
      const part = text.slice(0, cut);
      grown = markdownRuns(part, grown);
      const fresh = markdownRuns(part);
      assert.equal(fresh.runs.map(runHtml).join(""), marked.parse(part), `${name} cut at ${cut}`);
      assert.deepEqual(grown.runs.map((r) => r.text), fresh.runs.map((r) => r.text), `${name} grown to ${cut}`);
      assert.equal(grown.runs.map(runHtml).join(""), marked.parse(part), `${name} grown to ${cut}`);
    }
  }
});

test("markdown runs: a long answer has a run per top-level block", () => {
  const text = "# Title\n\nFirst para\nstill first.\n\n- a\n\n  more of a\n- b\n\n```\ncode\n\nstill code\n```\n\nLast";
  assert.deepEqual(
    markdownRuns(text).runs.map((r) => r.text),
    ["# Title\n\n", "First para\nstill first.\n\n", "- a\n\n  more of a\n- b\n\n", "```\ncode\n\nstill code\n```\n\n", "Last"],
  );
  // A new definition changes the key under which every run is kept.
  assert.notEqual(markdownRuns("[a]\n\n").links, markdownRuns("[a]\n\n[a]: https://x\n").links);
});
