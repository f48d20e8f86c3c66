// write and edit: whole-file writes in place, each reporting the line diff
// of the file's text before and after.
#include <fmt/format.h>

#include "engine/diff/diff.h"
#include "engine/tools/file_common.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/tool_args.h"
#include "engine/tools/names.h"

namespace brevon::tools {

namespace {

class WriteTool : public Tool {
 public:
  explicit WriteTool(Workspace ws) : ws_(std::move(ws)) {}

  tools::Definition Definition() const override {
    return {.Name = std::string(tools::names::kWrite),
            .Description =
                "Write a file, creating it or replacing its whole contents. Parent directories are created as needed.",
            .Parameters = filetools::Schema({{"path", "string", "File path relative to the workspace root."},
                                             {"content", "string", "The complete file contents."}},
                                            {"path", "content"})};
  }

  // Reads the old text for the diff, writes, then reports. The diff is built after the write has
  // succeeded, so a failed write returns an error without one.
  platform::Result<Result> Execute(const platform::Context&, std::string_view raw) const override {
    std::string path, content;
    if (auto bad = ReadArguments("write", raw, {{"path", &path}, {"content", &content}})) return *bad;

    auto abs = ws_.ResolveWritable(path);
    if (!abs) return ErrorResult("write: " + abs.error().message());
    auto old_text = filetools::ReadWhole(ws_, *abs);
    // Only the not-regular error ends the call here. Another failed read, such as that of a file
    // not yet there, counts as empty old text, and WriteFile then decides whether the write can go
    // ahead.
    if (!old_text && IsNotRegular(old_text.error())) return ErrorResult(filetools::NotRegularText("write", ws_, *abs));
    const std::string before = old_text.value_or("");
    if (auto w = ws_.WriteFile(*abs, content); !w) return ErrorResult("write: " + w.error().message());
    const std::string shown = ws_.Display(*abs);
    // The size is in bytes, not characters: a two-byte letter counts as 2.
    Result r = Text(fmt::format("Wrote {} ({} bytes).", shown, content.size()));
    r.Diff = diff::Lines(before, content);
    r.DiffTarget = shown;
    return r;
  }

 private:
  Workspace ws_;
};

class EditTool : public Tool {
 public:
  explicit EditTool(Workspace ws) : ws_(std::move(ws)) {}

  tools::Definition Definition() const override {
    return {.Name = std::string(tools::names::kEdit),
            .Description =
                "Replace an exact string in a file. The old string must appear exactly once, so an ambiguous edit "
                "fails rather than guessing. Read the file first.",
            .Parameters = filetools::Schema({{"path", "string", "File path relative to the workspace root."},
                                             {"old", "string", "The exact text to replace."},
                                             {"new", "string", "The replacement text."}},
                                            {"path", "old", "new"})};
  }

  // Nothing is written until the old string is known to occur exactly once, so each refusal up to
  // that point leaves the file as it was.
  platform::Result<Result> Execute(const platform::Context&, std::string_view raw) const override {
    std::string path, old_text, new_text;
    if (auto bad = ReadArguments("edit", raw, {{"path", &path}, {"old", &old_text}, {"new", &new_text}})) return *bad;

    // An empty string is found at each position, and the search below would advance by its length
    // of zero and never end.
    if (old_text.empty()) return ErrorResult("edit: the old string must not be empty; use write to create a file.");
    auto abs = ws_.ResolveWritable(path);
    if (!abs) return ErrorResult("edit: " + abs.error().message());
    const std::string shown = ws_.Display(*abs);
    auto before = filetools::ReadWhole(ws_, *abs);
    if (!before && IsNotRegular(before.error())) return ErrorResult(filetools::NotRegularText("edit", ws_, *abs));
    // Unlike write, an edit cannot start from empty text, so a missing file is an error.
    if (!before) return ErrorResult(fmt::format("edit: cannot read {}.", shown));

    // Resumes after each match, so overlapping ones count once: "aa" occurs once in "aaa" but
    // twice in "aaaa", at 0 and 2.
    size_t count = 0, at = std::string::npos;
    for (size_t pos = before->find(old_text); pos != std::string::npos;
         pos = before->find(old_text, pos + old_text.size())) {
      if (count++ == 0) at = pos;
    }
    if (count == 0) return ErrorResult(fmt::format("edit: the old string does not appear in {}.", shown));
    if (count > 1) {
      return ErrorResult(fmt::format(
          "edit: the old string appears {} times in {}; it must appear exactly once. Include more surrounding context.",
          count, shown));
    }
    // Changes a copy, because the diff below still needs the old text.
    std::string after = *before;
    // The count is exactly 1 here, so at holds the position of a real match and not npos.
    after.replace(at, old_text.size(), new_text);
    if (auto w = ws_.WriteFile(*abs, after); !w) return ErrorResult("edit: " + w.error().message());
    Result r = Text(fmt::format("Edited {}.", shown));
    r.Diff = diff::Lines(*before, after);
    r.DiffTarget = shown;
    return r;
  }

 private:
  Workspace ws_;
};

}  // namespace

// The tool classes are local to this file, so callers get them through these functions as plain
// Tool pointers.
std::shared_ptr<Tool> NewWriteTool(Workspace ws) { return std::make_shared<WriteTool>(std::move(ws)); }
std::shared_ptr<Tool> NewEditTool(Workspace ws) { return std::make_shared<EditTool>(std::move(ws)); }

}  // namespace brevon::tools
