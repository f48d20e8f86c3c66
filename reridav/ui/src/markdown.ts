// Model text becomes HTML only through here: markdown by marked, then
// DOMPurify, so nothing the model writes can add script, styles that escape
// the message, or elements outside the allowed set.
import DOMPurify from "dompurify";
import { runHtml, type MarkdownRun } from "./lib/markdown-runs";

DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "A") {
    node.setAttribute("rel", "noreferrer noopener");
    node.setAttribute("target", "_blank");
  }
});

const config = {
  ALLOWED_TAGS: [
    "a", "b", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "li",
    "ol", "p", "pre", "s", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul", "input", "span", "sup", "sub",
  ],
  ALLOWED_ATTR: ["href", "title", "type", "checked", "disabled", "align", "class", "start"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

// Set once: a streamed answer is sanitised thousands of times, and reading
// the configuration again on every call costs as much as the work itself.
DOMPurify.setConfig(config);

export function renderMarkdownRun(run: MarkdownRun): string {
  return DOMPurify.sanitize(runHtml(run));
}
