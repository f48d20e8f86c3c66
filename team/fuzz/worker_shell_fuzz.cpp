// Fuzz entry point over the worker shell reader and the command policy built
// on it: one input is one command line, judged in a small workspace. Checks
// that the reader's spans are ordered, inside the text and separated only by
// blanks, that heredoc neutralisation keeps every offset and only blanks
// bytes (or writes "true"), and that an approved command was one the
// rewrite could read.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "team/worker_permissions.h"
#include "team/worker_shell.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A workspace with a log file, the example env file and a source folder, so
// the path tests see real entries. Made once per process.
const std::string& Workspace() {
  static const std::string root = [] {
    std::string tmpl = "/tmp/worker-shell-fuzz-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    std::string r = made;
    ::mkdir((r + "/src").c_str(), 0700);
    ::mkdir((r + "/storage").c_str(), 0700);
    ::mkdir((r + "/storage/logs").c_str(), 0700);
    std::ofstream(r + "/storage/logs/app.log") << "log\n";
    std::ofstream(r + "/.env.example") << "KEY=\n";
    std::ofstream(r + "/src/app.js") << "x\n";
    char resolved[PATH_MAX];
    if (::realpath(r.c_str(), resolved) == nullptr) std::abort();
    // Removed at exit; the path outlives every static that might still use it.
    static const std::string* made_root = new std::string(resolved);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*made_root, ec);
    });
    return *made_root;
  }();
  return root;
}

bool IsOperator(std::string_view s) {
  return s == "&&" || s == "||" || s == "&>" || s == ">>" || s == ">&" || s == "|" || s == ";" || s == ">" || s == "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevon::team;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string& root = Workspace();

  if (auto parts = workerShellParts(text)) {
    size_t at = 0;
    for (const ShellSpan& s : *parts) {
      check(s.start >= at && s.end > s.start && s.end <= text.size());
      for (size_t k = at; k < s.start; ++k) check(text[k] == ' ' || text[k] == '\t');
      std::string_view raw = text.substr(s.start, s.end - s.start);
      if (!IsOperator(raw)) check(workerShellWord(raw).size() <= raw.size());
      at = s.end;
    }
    for (size_t k = at; k < text.size(); ++k) check(text[k] == ' ' || text[k] == '\t');
  }

  if (auto neutral = workerLiteralHeredocs(root, text)) {
    check(neutral->size() == text.size());
    for (size_t k = 0; k < text.size(); ++k) {
      const char c = (*neutral)[k];
      check(c == text[k] || c == ' ' || c == 't' || c == 'r' || c == 'u' || c == 'e');
    }
  }

  const bool approved = ProjectAutoCommand(root, text);
  auto rewritten = workerAutoCommand(root, text);
  if (approved) check(rewritten.has_value() && !rewritten->empty());
  projectEscalation(text);
  return 0;
}
