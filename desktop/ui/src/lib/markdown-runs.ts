// A streamed answer is rendered run by run, so that each frame re-renders
// only its last, growing run. The runs are the top-level blocks of the
// markdown library's own lexer over the whole text, and each run is
// rendered from those very tokens, whose links are already resolved
// against every definition in the text: the runs' HTML joined is exactly
// the HTML of the whole text, however the text is cut.
import { Lexer, Marked, type Token, type Tokens } from "marked";

export const marked = new Marked({ gfm: true, breaks: false, async: false });

export interface MarkdownRun {
  // One top-level block and the blank lines after it, as written.
  text: string;
  tokens: Token[];
}

type Links = Record<string, { href: string | null; title?: string | null }>;

export interface MarkdownRuns {
  runs: MarkdownRun[];
  // The text's link definitions: when they change, a run whose text did not
  // can still render differently.
  links: string;
  // What was split (line ends as the lexer reads them) and its definitions.
  source: string;
  linkMap: Links;
  // Where each run ends in the source, and the definitions in the order
  // they were written with the run that holds each: a text that grows keeps
  // its first runs without walking them again.
  ends: number[];
  defs: { run: number; def: Tokens.Def }[];
}

// How many runs at the end of a split are lexed again when the text grows:
// appending can change the last block (a list gains an item, a paragraph
// becomes a heading), never the blocks before the one before it.
const RELEX_RUNS = 2;

// Appends the runs of `tokens` to a split; the split's arrays are its own.
function split(tokens: Token[], into: Omit<MarkdownRuns, "links" | "source" | "linkMap">): void {
  const { runs, ends, defs } = into;
  for (const token of tokens) {
    const end = (ends[ends.length - 1] ?? 0) + token.raw.length;
    const last = runs[runs.length - 1];
    if (last && token.type === "space") {
      // A new record: the last run may be one kept from an earlier split,
      // and runs are never changed once made.
      runs[runs.length - 1] = { text: last.text + token.raw, tokens: [...last.tokens, token] };
      ends[ends.length - 1] = end;
    } else {
      runs.push({ text: token.raw, tokens: [token] });
      ends.push(end);
    }
    if (token.type === "def") defs.push({ run: runs.length - 1, def: token as Tokens.Def });
  }
}

function sameLinks(a: Links, b: Links): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The runs of `text`. With the split of an earlier text that `text` only
// extends (a streamed answer), only its last runs are lexed again: lexing a
// long answer whole on every frame would cost more than rendering it.
export function markdownRuns(text: string, previous?: MarkdownRuns): MarkdownRuns {
  const source = text.includes("\r") ? text.replace(/\r\n|\r/g, "\n") : text;
  if (previous && previous.runs.length > RELEX_RUNS && source.startsWith(previous.source)) {
    const kept = previous.runs.length - RELEX_RUNS;
    const offset = previous.ends[kept - 1];
    // The definitions of the kept runs, as the lexer would have them when
    // it reaches the rest (the first of a label wins).
    const lexer = new Lexer(marked.defaults);
    const defs = [];
    for (const d of previous.defs) {
      if (d.run >= kept) break;
      defs.push(d);
      if (!(d.def.tag in lexer.tokens.links)) lexer.tokens.links[d.def.tag] = { href: d.def.href, title: d.def.title };
    }
    const tail = lexer.lex(source.slice(offset));
    // A new definition can change how the kept runs read: lex them again.
    if (sameLinks(tail.links, previous.linkMap)) {
      const grown = { runs: previous.runs.slice(0, kept), ends: previous.ends.slice(0, kept), defs };
      split(tail, grown);
      return { ...grown, links: previous.links, source, linkMap: previous.linkMap };
    }
  }
  const tokens = marked.lexer(source);
  const whole = { runs: [], ends: [], defs: [] };
  split(tokens, whole);
  const linkMap = { ...(tokens.links as Links) };
  // Runs are cut by their texts' lengths, which must add up to the source.
  const exact = (whole.ends[whole.ends.length - 1] ?? 0) === source.length;
  return { ...whole, links: JSON.stringify(linkMap), source: exact ? source : "\u0000", linkMap };
}

// The HTML of one run, not yet sanitised.
export function runHtml(run: MarkdownRun): string {
  return marked.parser(run.tokens);
}
