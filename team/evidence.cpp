// Check evidence: the full output of every verification command in a log
// file, a compact form in the run record, and finished runs archived as
// their own files.
#include "team/evidence.h"

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace json = platform::json;
using platform::Fail;
using platform::Result;

namespace {

// Each limit counts bytes of the text alone, so a cut result is longer than its limit by the
// length of the marker.
constexpr size_t kLogBytes = 200000;
constexpr size_t kRecordBytes = 8000;
constexpr size_t kMessageBytes = 1200;

// Cuts by bytes and may split a multi-byte character. A text exactly at the limit comes back whole
// and unmarked.
std::string Bound(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + std::string(kTruncatedMarker);
}

// Writes `data` to the team-folder file `name`, creating its folder.
Result<std::string> WriteTeamFile(const Store& store, const std::string& name, std::string_view data) {
  auto file = store.Path(name);
  if (!file) return Fail(file.error());
  if (auto st = fs::MkdirAll(platform::path::Dir(*file), 0700); !st) return Fail(st.error());
  if (auto st = fs::WriteFile(*file, data, 0600); !st) return Fail(st.error());
  return ".halvex/team/" + name;
}

}  // namespace

std::string compactCheckOutput(std::string_view output) {
  // Text after the first JSON value is ignored, so runner noise behind a report does not reach the
  // compact form.
  auto report = json::ParseFirst(output);
  if (!report || !report->is_object()) return Bound(output, kRecordBytes);
  auto tool = report->find("tool");
  if (tool == report->end() || !tool->is_string() || tool->get_ref<const std::string&>() != "phpunit") {
    return Bound(output, kRecordBytes);
  }
  if (auto failures = report->find("failures"); failures != report->end() && failures->is_array()) {
    for (auto& f : *failures) {
      if (!f.is_object()) continue;
      auto msg = f.find("message");
      if (msg == f.end() || !msg->is_string()) continue;
      std::string text = msg->get<std::string>();
      // The trace goes before the length is measured, so a short message with a 5000-byte trace
      // keeps its whole message.
      if (size_t at = text.find("\nStack trace:"); at != std::string::npos) text.resize(at);
      if (text.size() > kMessageBytes) {
        // A message of 1201 bytes keeps its first 500 and last 650 and loses 51 between them. With
        // the 25-byte note that makes 1175, so a shortened message stays under kMessageBytes.
        text = text.substr(0, 500) + "\n[body omitted; see log]\n" + text.substr(text.size() - 650);
      }
      *msg = std::move(text);
    }
  }
  // The bound applies to the encoded text, escapes included, so a cut report is usually no longer
  // valid JSON.
  return Bound(json::Encode(*report), kRecordBytes);
}

Result<Check> Store::recordCheck(std::string_view prefix, int64_t attempt, int64_t ordinal, std::string_view command,
                                 std::string_view output, bool passed) const {
  // The log is written first, so a check is returned only when the log it names was stored. The
  // same prefix, attempt and ordinal name the same file, which is then overwritten.
  auto log =
      WriteTeamFile(*this, fmt::format("checks/{}-{}-{}.log", prefix, attempt, ordinal), Bound(output, kLogBytes));
  if (!log) return Fail(log.error());
  Check c;
  c.Log = std::move(*log);
  c.Command = std::string(command);
  c.Passed = passed;
  c.Output = compactCheckOutput(output);
  return c;
}

platform::Status Store::archiveRun(std::string_view task_id, Run& run) const {
  const std::string name = fmt::format("runs/{}-{}.json", task_id, run.ID);
  // The archive names itself, even when writing it then fails.
  run.Archive = ".halvex/team/" + name;
  // Encoding has to follow the assignment to Archive, or the stored run would lack its own path.
  auto written = WriteTeamFile(*this, name, EncodeRun(run));
  if (!written) return Fail(written.error());
  return platform::Ok();
}

}  // namespace brevon::team
