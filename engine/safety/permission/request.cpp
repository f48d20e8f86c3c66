/*
 * Turns a call's raw JSON arguments into text that can be shown to a person. Each display method
 * of Request picks its part of the arguments, passes it through audit::Redact and only then cuts
 * it to length, so a cut cannot leave half a credential that the redactor would no longer match.
 * FormatCommand does no redaction itself; callers hand it redacted text.
 */
#include "engine/safety/permission/request.h"

#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/jsonargs.h"
#include "engine/tools/names.h"
#include "platform/text/utf8.h"

namespace brevon::permission {

namespace utf8 = platform::utf8;

namespace {

constexpr size_t kWholeCommandRunes = 120;
constexpr size_t kApprovalBodyRunes = 64000;
constexpr size_t kPreviewRunes = 160;

std::string truncateApprovalBody(std::string text) {
  std::string_view kept = utf8::TruncateRunes(text, kApprovalBodyRunes);
  // The kept text is a prefix, so equal sizes mean nothing was cut. The note comes on top of the
  // limit.
  if (kept.size() == text.size()) return text;
  return std::string(kept) + "\n[truncated: this value is too large to display in full]";
}

bool isOperator(char c) { return c == '\n' || c == '&' || c == ';' || c == '|'; }

}  // namespace

std::string FormatCommand(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.empty()) return "";
  // A here-document is not split, since its body may hold newlines and operators that separate no
  // commands.
  if (text.find("<<") != std::string_view::npos || utf8::RuneCount(text) <= kWholeCommandRunes) {
    return truncateApprovalBody(std::string(text));
  }
  std::string out;
  std::string segment;
  // Writes out the collected segment as one indented line, or nothing when it is blank, and starts
  // afresh.
  auto finish = [&] {
    std::string_view trimmed = utf8::TrimSpace(segment);
    if (!trimmed.empty()) {
      if (!out.empty()) out += '\n';
      out += "  ";
      out += trimmed;
    }
    segment.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!isOperator(c)) {
      segment += c;
      ++i;
      continue;
    }
    size_t op_len = 1;
    // Only "&" and "|" pair up. For ";;" each semicolon opens a segment, so the first gets a line
    // to itself.
    if ((c == '&' || c == '|') && i + 1 < text.size() && text[i + 1] == c) op_len = 2;
    finish();
    // The operator opens the next segment. A newline put here is trimmed off again by finish, so
    // "a\nb" gives two lines with no operator shown.
    segment.append(text.substr(i, op_len));
    segment += ' ';
    i += op_len;
    // Blanks after the operator are dropped; a newline is an operator itself.
    while (i < text.size()) {
      utf8::Decoded d = utf8::DecodeRune(text, i);
      // A newline counts as white space too, so it needs its own test to be left for the outer
      // loop.
      if (d.rune == '\n' || !utf8::IsSpace(d.rune)) break;
      i += d.size;
    }
  }
  finish();
  return truncateApprovalBody(std::move(out));
}

std::string Request::ApprovalBody() const {
  if (auto fields = audit::stringFields(Arguments, {"command", "path", "url"})) {
    for (const std::string& f : *fields) {
      // Redaction sees the value before FormatCommand inserts line breaks into it.
      if (!utf8::TrimSpace(f).empty()) return FormatCommand(audit::Redact(f));
    }
  }
  return FormatCommand(audit::Redact(utf8::TrimSpace(Arguments)));
}

std::string Request::ApprovalChange() const {
  if (Tool == tools::names::kWrite) {
    auto content = audit::stringField(Arguments, "content");
    return content ? truncateApprovalBody(audit::Redact(*content)) : "";
  }
  if (Tool != tools::names::kEdit) return "";
  auto fields = audit::stringFields(Arguments, {"old", "new"});
  if (!fields) return "";
  std::string out;
  // Leads each line of the text with the given mark. A final newline adds no extra line, so
  // "gone\n" gives just "- gone", and an empty text gives nothing.
  auto lines = [&out](std::string_view text, std::string_view lead) {
    while (!text.empty()) {
      const size_t end = text.find('\n');
      if (!out.empty()) out += '\n';
      out += lead;
      out += text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
  };
  lines((*fields)[0], "- ");
  lines((*fields)[1], "+ ");
  return truncateApprovalBody(audit::Redact(out));
}

std::string Request::ArgumentsPreview() const {
  std::string_view trimmed = utf8::TrimSpace(Arguments);
  if (trimmed.empty() || trimmed == "{}") return "";
  const std::string redacted = audit::Redact(trimmed);
  std::string joined;
  // White space inside JSON strings is collapsed as well, so the result is for reading and not for
  // parsing.
  for (std::string_view field : utf8::Fields(redacted)) {
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  std::string_view kept = utf8::TruncateRunes(joined, kPreviewRunes);
  if (kept.size() == joined.size()) return joined;
  return std::string(kept) + "...";
}

std::string Request::Summary() const {
  std::string preview = ArgumentsPreview();
  if (preview.empty()) return Tool;
  return Tool + " " + preview;
}

}  // namespace brevon::permission
