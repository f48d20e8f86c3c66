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
}

// How many runs at the end of a split are lexed again when the text grows:
// appending can change the last block (a list gains an item, a paragraph
// becomes a heading), never the blocks before the one before it.
const RELEX_RUNS = 2;

function split(tokens: Token[], into: MarkdownRun[]): MarkdownRun[] {
  for (const token of tokens) {
    const last = into[into.length - 1];
    if (last && token.type === "space") {
      last.text += token.raw;
      last.tokens.push(token);
    } else {
      into.push({ text: token.raw, tokens: [token] });
    }
  }
  return into;
}

function sameLinks(a: Links, b: Links): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function result(runs: MarkdownRun[], source: string, linkMap: Links): MarkdownRuns {
  return { runs, links: JSON.stringify(linkMap), source, linkMap };
}

// The runs of `text`. With the split of an earlier text that `text` only
// extends (a streamed answer), only its last runs are lexed again: lexing a
// long answer whole on every frame would cost more than rendering it.
export function markdownRuns(text: string, previous?: MarkdownRuns): MarkdownRuns {
  const source = text.replace(/\r\n|\r/g, "\n");
  if (previous && previous.runs.length > RELEX_RUNS && source.startsWith(previous.source)) {
    const keep = previous.runs.slice(0, previous.runs.length - RELEX_RUNS);
    const offset = keep.reduce((n, r) => n + r.text.length, 0);
    // The definitions of the kept runs, as the lexer would have them when
    // it reaches the rest (the first of a label wins).
    const lexer = new Lexer(marked.defaults);
    for (const run of keep) {
      for (const t of run.tokens) {
        if (t.type !== "def") continue;
        const def = t as Tokens.Def;
        if (!(def.tag in lexer.tokens.links)) lexer.tokens.links[def.tag] = { href: def.href, title: def.title };
      }
    }
    const tail = lexer.lex(source.slice(offset));
    // A new definition can change how the kept runs read: lex them again.
    if (sameLinks(tail.links, previous.linkMap)) {
      return result(split(tail, keep.slice()), source, previous.linkMap);
    }
  }
  const tokens = marked.lexer(source);
  const runs = split(tokens, []);
  // Runs are cut by their texts' lengths, which must add up to the source.
  const exact = runs.reduce((n, r) => n + r.text.length, 0) === source.length;
  return result(runs, exact ? source : "\u0000", { ...(tokens.links as Links) });
}

// The HTML of one run, not yet sanitised.
export function runHtml(run: MarkdownRun): string {
  return marked.parser(run.tokens);
}
