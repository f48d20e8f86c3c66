// A streamed answer is rendered run by run, so that each frame re-renders
// only its last, growing run. The runs are the top-level blocks of the
// markdown library's own lexer over the whole text, and each run is
// rendered from those very tokens, whose links are already resolved
// against every definition in the text: the runs' HTML joined is exactly
// the HTML of the whole text, however the text is cut.
import { Marked, type Token } from "marked";

export const marked = new Marked({ gfm: true, breaks: false, async: false });

export interface MarkdownRun {
  // One top-level block and the blank lines after it, as written.
  text: string;
  tokens: Token[];
}

export interface MarkdownRuns {
  runs: MarkdownRun[];
  // The text's link definitions: when they change, a run whose text did not
  // can still render differently.
  links: string;
}

export function markdownRuns(text: string): MarkdownRuns {
  const tokens = marked.lexer(text);
  const runs: MarkdownRun[] = [];
  for (const token of tokens) {
    const last = runs[runs.length - 1];
    if (last && token.type === "space") {
      last.text += token.raw;
      last.tokens.push(token);
    } else {
      runs.push({ text: token.raw, tokens: [token] });
    }
  }
  return { runs, links: JSON.stringify(tokens.links) };
}

// The HTML of one run, not yet sanitised.
export function runHtml(run: MarkdownRun): string {
  return marked.parser(run.tokens) as string;
}
