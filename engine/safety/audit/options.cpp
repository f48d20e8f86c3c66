/*
 * Decides from a command's arguments whether a program that is normally harmless would write
 * files, run something else or change settings, and words the finding as a sentence; nullopt means
 * nothing was found. readOnlyMisuse works from a table of options per program, then judges
 * scripts, operands and wildcards where the program needs it. The git, go, docker and kubectl
 * checks share scanWordsAndArgs, which runs one scan over the words as written and again over the
 * arguments with quotes removed. runsUnshownProgram reuses these tables and scans but keeps only
 * findings whose text passes runsSomething, so the wording of an effect is also data. The tables
 * are constant and nothing else is shared, so the entry points can be called in any order.
 */
#include "engine/safety/audit/options.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cctype>
#include <vector>

#include "engine/safety/audit/shellargs.h"

namespace brevon::audit {

namespace {

// The effect is both the end of the message and the input of runsSomething, so rewording it can
// change what runsUnshownProgram reports.
struct Rule {
  std::string_view flag;
  std::string_view effect;
  // A short flag that only counts written out alone (or with "="), never
  // inside a bundle such as -rn: it neither writes nor runs anything, so
  // only the exact form the rule names stands for it.
  bool alone_only = false;
};

struct ProgramOptions {
  std::string_view program;
  // A letter listed here ends the reading of a bundle, because what follows it is its value and
  // not more options.
  std::string_view value_shorts;  // short options whose value may follow in the same word
  bool clusters;                  // short options may be bundled: -Ei, -ofile
  bool abbreviations;             // long options may be shortened: --in-pl
  bool wildcards;                 // a leading wildcard could hand it an option
  std::vector<Rule> rules;        // in order; the first that matches names the reason
};

// This text must stay free of "run", which is how runsUnshownProgram passes over rules that only
// write; kRunsProgram contains it and is counted.
constexpr std::string_view kChangesFiles = "changes files";
constexpr std::string_view kRunsProgram = "runs another program";

// Built on the first call and kept until the program ends, so the pointers that optionsOf hands
// out stay valid. A program with no flag rules, such as uniq, still needs a row: without one
// readOnlyMisuse returns before it reaches that program's operand check.
const std::vector<ProgramOptions>& optionTable() {
  static const std::vector<ProgramOptions> table = {
      {"find",
       "",
       false,
       false,
       true,
       {{"-exec", kChangesFiles},
        {"-execdir", kChangesFiles},
        {"-delete", kChangesFiles},
        {"-ok", kChangesFiles},
        {"-okdir", kChangesFiles},
        {"-fprint", kChangesFiles},
        {"-fprint0", kChangesFiles},
        {"-fls", kChangesFiles},
        {"-fprintf", kChangesFiles}}},
      {"sed",
       "efl",
       true,
       true,
       true,
       {{"-i", kChangesFiles},
        {"--in-place", kChangesFiles},
        {"-f", "runs a script file that this command does not show"},
        {"--file", "runs a script file that this command does not show"}}},
      {"awk",
       "fFvilEeWdop",
       true,
       true,
       true,
       {{"-i", kChangesFiles},
        {"--in-place", kChangesFiles},
        {"--include", "runs a program file that this command does not show"},
        {"-W", "passes an option that can run a program file"},
        {"-f", "runs a program file that this command does not show"},
        {"--file", "runs a program file that this command does not show"},
        {"-E", "runs a program file that this command does not show"},
        {"--exec", "runs a program file that this command does not show"},
        {"-l", "loads an extension that can do anything"},
        {"--load", "loads an extension that can do anything"},
        {"-d", kChangesFiles},
        {"--dump-variables", kChangesFiles},
        {"-o", kChangesFiles},
        {"--pretty-print", kChangesFiles},
        {"-p", kChangesFiles},
        {"--profile", kChangesFiles}}},
      {"sort",
       "ktSTo",
       true,
       true,
       true,
       {{"-o", kChangesFiles}, {"--output", kChangesFiles}, {"--compress-program", kRunsProgram}}},
      {"tail", "ncs", true, true, false, {{"-f", kChangesFiles, true}, {"--follow", kChangesFiles}}},
      {"rg",
       "ABCdeEfgjmMrtT",
       true,
       false,
       true,
       {{"--files-with-matches", kChangesFiles},
        {"--pre", "runs another program on every file"},
        {"--search-zip", "runs decompression programs"},
        {"-z", "runs decompression programs"},
        {"--hostname-bin", "runs another program"}}},
      {"grep", "efmABCdD", true, true, false, {{"-r", kChangesFiles, true}, {"--recursive", kChangesFiles}}},
      {"tree",
       "LPIHT",
       true,
       false,
       true,
       {{"-o", "writes its listing to a file"}, {"-R", "writes a listing into every folder"}}},
      {"fd",
       "dEetjScoxX",
       true,
       false,
       true,
       {{"-x", kRunsProgram}, {"--exec", kRunsProgram}, {"-X", kRunsProgram}, {"--exec-batch", kRunsProgram}}},
      {"man",
       "CLmMpPrSsEeR",
       true,
       true,
       true,
       {{"-P", kRunsProgram},
        {"--pager", kRunsProgram},
        {"-H", "runs a browser"},
        {"--html", "runs a browser"},
        {"-C", "reads a configuration file that can name programs to run"},
        {"--config-file", "reads a configuration file that can name programs to run"}}},
      {"file",
       "eFfmP",
       true,
       true,
       true,
       {{"-C", "writes a compiled magic file"}, {"--compile", "writes a compiled magic file"}}},
      {"date", "dfrI", true, true, false, {{"-s", "sets the clock"}, {"--set", "sets the clock"}}},
      {"hostname",
       "F",
       true,
       true,
       false,
       {{"-F", "changes the machine's name"},
        {"--file", "changes the machine's name"},
        {"-b", "changes the machine's name"},
        {"--boot", "changes the machine's name"}}},
      {"ag", "ACBGgmp", true, true, true, {{"--pager", kRunsProgram}}},
      {"printf", "", true, false, false, {{"-v", "sets a shell variable that later commands read"}}},
      {"uniq", "fsw", true, true, true, {}},
  };
  return table;
}

// The name is compared whole, so callers pass "sed" and not "/usr/bin/sed". Null means the table
// has no row for the program, not that its arguments were examined.
const ProgramOptions* optionsOf(std::string_view program) {
  for (const ProgramOptions& po : optionTable()) {
    if (po.program == program) return &po;
  }
  return nullptr;
}

// A bare "--" is neither long nor a short bundle, and a lone "-" is not either, so the walks below
// handle the first themselves and count the second as an operand. "--=x" is long with an empty
// name, which is why callers test for an empty name before any prefix comparison: every string
// starts with the empty one.
bool isLong(std::string_view a) { return a.size() > 2 && a.starts_with("--"); }
bool isShortCluster(std::string_view a) { return a.size() > 1 && a[0] == '-' && a[1] != '-'; }

std::string_view longName(std::string_view a) {
  std::string_view name = a.substr(2);
  size_t eq = name.find('=');
  return eq == std::string_view::npos ? name : name.substr(0, eq);
}

// Tries the form flagMatches accepts first, then what this program's row allows: a shortened long
// option or a letter inside a bundle. The answer concerns one word only; a value standing in the
// next word is not known here.
bool flagIn(std::string_view arg, const Rule& rule, const ProgramOptions& po) {
  const std::string_view flag = rule.flag;
  if (flagMatches(arg, flag)) return true;
  if (rule.alone_only && !flag.starts_with("--")) return false;
  if (flag.starts_with("--")) {
    if (!po.abbreviations || !isLong(arg)) return false;
    std::string_view name = longName(arg);
    // The typed name must be a prefix of the rule's name: "--in-pl" gives "in-pl", which begins
    // "in-place". A prefix shared by two rules, such as awk's "--in" for --in-place and --include,
    // matches both, and the earlier rule names the reason.
    return !name.empty() && flag.substr(2).starts_with(name);
  }
  // Rules such as find's "-exec" are longer than two characters and so can only match through
  // flagMatches above.
  if (flag.size() != 2 || !po.clusters || !isShortCluster(arg)) return false;
  // The flag letter is compared before the value letters, so an option that takes a value is still
  // found itself. With sed's "efl", "-Ei" passes E and matches i, while "-ei" stops at e because
  // the i is script text.
  for (size_t j = 1; j < arg.size(); ++j) {
    char ch = arg[j];
    if (ch == flag[1]) return true;
    if (!std::isalnum(static_cast<unsigned char>(ch)) || po.value_shorts.find(ch) != std::string_view::npos) {
      return false;
    }
  }
  return false;
}

// The part's arguments after the program, with quotes removed; nullopt when
// a quote is left open.
std::optional<std::vector<ShellArg>> argsAfterProgram(std::string_view part, std::string_view program) {
  auto all = shellArgs(part);
  // An open quote leaves no reliable word boundaries, so the caller gets nullopt and decides what
  // that means.
  if (!all) return std::nullopt;
  // Drops everything up to and including the first word that names the program, with or without a
  // folder: "env /usr/bin/sed -i x" leaves "-i" and "x". Wrappers and assignments before it
  // disappear this way.
  for (size_t i = 0; i < all->size(); ++i) {
    if (afterLastSlash((*all)[i].text) == program)
      return std::vector<ShellArg>(all->begin() + static_cast<long>(i) + 1, all->end());
  }
  // When no word names the program, all words are returned, so the scans see too many words and
  // not too few.
  return all;
}

// The flag printed is the rule's own spelling, so "--in-pl" is reported as "sed --in-place changes
// files".
std::string reasonOf(std::string_view program, std::string_view flag, std::string_view effect) {
  return std::string(program) + " " + std::string(flag) + " " + std::string(effect);
}

std::optional<std::string> scriptReason(std::string_view program, std::string_view what, const ShellArg& text,
                                        ScriptReading (*reader)(std::string_view)) {
  std::string owner = std::string(program) + "'s " + std::string(what);
  // Tested before the reader is called, since the reader would judge the text before expansion and
  // not the script that really runs.
  if (text.expands) return owner + " is only known once the shell expands it";
  switch (reader(text.text)) {
    case ScriptReading::kReadOnly: return std::nullopt;
    case ScriptReading::kDangerous: return owner + " runs commands or writes files";
    case ScriptReading::kUnreadable: return owner + " could not be read";
  }
  return std::nullopt;
}

// The program texts given to awk (-e/--source values, or the first operand)
// or the scripts given to sed (-e/--expression values, or the first operand).
std::vector<const ShellArg*> scriptTexts(const std::vector<ShellArg>& args, const ProgramOptions& po,
                                         std::string_view inline_long, std::string_view value_longs) {
  // The pointers refer to elements of args, so they are valid only while the caller keeps that
  // vector unchanged.
  std::vector<const ShellArg*> texts;
  // Once a text has come from an option, the first operand is an input file and must not be read
  // as a script.
  bool from_option = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i].text;
    if (a == "--") {
      // After "--" the next word is the first operand whatever it looks like, so it is the script
      // unless an option already gave one.
      if (!from_option && i + 1 < args.size()) texts.push_back(&args[i + 1]);
      return texts;
    }
    if (isLong(a)) {
      std::string_view name = longName(a);
      bool has_value = a.find('=') != std::string_view::npos;
      // Accepts shortened names too: "--expr" is a prefix of "expression". The text is then the
      // next word, or part of this one when it contains "=".
      if (std::string_view(inline_long).starts_with(name) && !name.empty()) {
        from_option = true;
        if (!has_value && i + 1 < args.size()) texts.push_back(&args[++i]);
        // --source=TEXT: the text is the rest of this word, already read
        // as a whole; judge the word itself.
        if (has_value) texts.push_back(&args[i]);
        continue;
      }
      if (!has_value) {
        // Long options that take a separate value: skip the value.
        for (size_t p = 0; p < value_longs.size();) {
          // Takes one name at a time from the comma-separated list: in
          // "field-separator,assign,include" the first comma is at 15, so the next name starts at
          // 16. For "--field-sep : prog" the match skips ":", which would otherwise be taken for
          // the awk program.
          size_t q = value_longs.find(',', p);
          std::string_view opt = value_longs.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p);
          if (!name.empty() && opt.starts_with(name)) {
            ++i;
            break;
          }
          if (q == std::string_view::npos) break;
          p = q + 1;
        }
      }
      continue;
    }
    if (isShortCluster(a)) {
      // Reads the bundle until a letter takes a value. In sed "-ne p" the n is passed and e ends
      // the word, so "p" is the script; in "-es/a/b/" the script is in the same word.
      for (size_t j = 1; j < a.size(); ++j) {
        char ch = a[j];
        if (ch == 'e') {
          from_option = true;
          if (j + 1 < a.size()) {
            texts.push_back(&args[i]);  // attached: judged with its flag letters, conservatively
          } else if (i + 1 < args.size()) {
            texts.push_back(&args[++i]);
          }
          break;
        }
        if (po.value_shorts.find(ch) != std::string_view::npos) {
          // With awk "-F :" the F is the last letter and ":" is skipped; with "-F:" the value is
          // already in this word and the next one is left to be read.
          if (j + 1 == a.size()) ++i;  // the value is the next word
          break;
        }
      }
      continue;
    }
    // The first operand is the script only when no option gave one; otherwise it is an input file
    // and adds nothing.
    if (!from_option) texts.push_back(&args[i]);
    return texts;
  }
  return texts;
}

// Counts operands, because uniq reads the first file and writes the second. In "uniq -f 1 in out"
// the "1" is skipped as the value of -f, and "in" and "out" make two.
std::optional<std::string> uniqOutput(const std::vector<ShellArg>& args) {
  int operands = 0;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i].text;
    if (a.find('<') != std::string_view::npos || a.find('>') != std::string_view::npos) {
      // "<in" carries its target and is one word to pass over, while "<" or "2>" alone has its
      // target in the next word, which must not count as an operand.
      if (a.ends_with('<') || a.ends_with('>')) ++i;  // the redirection's target is the next word
      continue;
    }
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && isLong(a)) {
      std::string_view name = longName(a);
      if (a.find('=') == std::string_view::npos &&
          (name == "skip-fields" || name == "skip-chars" || name == "check-chars")) {
        ++i;
      }
      continue;
    }
    if (!options_done && isShortCluster(a)) {
      char last = a.back();
      // Only the bare two-character form takes the next word; in "-f1" the value is attached, and
      // skipping further would hide an operand.
      if (a.size() == 2 && (last == 'f' || last == 's' || last == 'w')) ++i;
      continue;
    }
    // One such word can become several names when the shell expands it, so the count can't be
    // trusted and a single "*.txt" is enough for a reason.
    if (args[i].glob || args[i].expands) return "uniq could receive more than one file name here and write the last";
    ++operands;
  }
  if (operands >= 2) return "uniq writes its output into the second file it names";
  return std::nullopt;
}

// date and hostname set what they would show when given an operand (a new
// time, a new name); date's "+FORMAT" only formats.
std::optional<std::string> settingOperand(std::string_view program, const std::vector<ShellArg>& args,
                                          const ProgramOptions& po) {
  // Looks for the first word that is no option, no option's value and no date format. "date -d
  // tomorrow +%s" gives nullopt, because "tomorrow" belongs to -d and "+%s" is a format; "date
  // 01020304" is reported.
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i].text;
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && isLong(a)) {
      std::string_view name = longName(a);
      // These long options take their value from the next word when there is no "=", and may be
      // shortened, so "--dat yesterday" also skips "yesterday".
      if (a.find('=') == std::string_view::npos && !name.empty() &&
          (std::string_view("date").starts_with(name) || std::string_view("file").starts_with(name) ||
           std::string_view("reference").starts_with(name))) {
        ++i;
      }
      continue;
    }
    if (!options_done && isShortCluster(a)) {
      // A value-taking letter takes the rest of the word, or the next word.
      for (size_t j = 1; j < a.size(); ++j) {
        if (po.value_shorts.find(a[j]) == std::string_view::npos) continue;
        if (j + 1 == a.size() && a[j] != 'I') ++i;
        break;
      }
      continue;
    }
    if (program == "date" && a.starts_with('+')) continue;
    if (program == "date") return "date " + std::string(a) + " sets the clock";
    // Every other program has been excluded by the caller, which comes here only for date and
    // hostname.
    return "hostname " + std::string(a) + " changes the machine's name";
  }
  return std::nullopt;
}

}  // namespace

// Flag rules come first and in table order, so the reason follows the table and not the order of
// the arguments. Each rule is tried on the words as written and then on the unquoted arguments,
// where a quoted "-i" shows up as -i.
std::optional<std::string> readOnlyMisuse(std::string_view program, WordSpan args, std::string_view part) {
  const ProgramOptions* po = optionsOf(program);
  if (po == nullptr) return std::nullopt;
  auto bare = argsAfterProgram(part, program);
  for (const Rule& rule : po->rules) {
    for (std::string_view a : args) {
      if (flagIn(a, rule, *po)) return reasonOf(program, rule.flag, rule.effect);
    }
    if (!bare) continue;
    for (const ShellArg& a : *bare) {
      if (flagIn(a.text, rule, *po)) return reasonOf(program, rule.flag, rule.effect);
    }
  }
  // Reported only after the written words were searched, so a flag visible there gives the more
  // exact reason. Arguments that can't be read count as misuse in themselves.
  if (!bare) return std::string(program) + "'s arguments could not be read";
  if (program == "awk") {
    // Script files given with -f or --file have already been reported by the rules, so what is
    // left to judge is text on the command line. The last list names long options whose separate
    // value must not be mistaken for the program.
    for (const ShellArg* text : scriptTexts(*bare, *po, "source", "field-separator,assign,include")) {
      if (auto r = scriptReason(program, "program", *text, readAwkProgram)) return r;
    }
  } else if (program == "sed") {
    for (const ShellArg* text : scriptTexts(*bare, *po, "expression", "line-length")) {
      if (auto r = scriptReason(program, "script", *text, readSedScript)) return r;
    }
  } else if (program == "uniq") {
    if (auto r = uniqOutput(*bare)) return r;
  } else if (program == "date" || program == "hostname") {
    if (auto r = settingOperand(program, *bare, *po)) return r;
  }
  if (po->wildcards) {
    for (const ShellArg& a : *bare) {
      // Words after an end-of-options marker are operands even if they expand to something that
      // begins with "-".
      if (a.text == "--" && !a.quoted) break;
      if (a.text.empty()) continue;
      char first = a.text[0];
      if (a.glob && (first == '*' || first == '?' || first == '[')) {
        return std::string(program) + " could be handed a file whose name is an option by the wildcard " + a.text;
      }
      // A brace counts as well, because "{-o,x}" expands to the separate words "-o" and "x".
      if (a.expands && (first == '$' || first == '`' || first == '{')) {
        return std::string(program) + " could be handed an option by the expansion " + a.text;
      }
    }
  }
  return std::nullopt;
}

namespace {

struct GitRule {
  std::string_view flag;
  std::string_view effect;
  bool global_only;  // meaningful before the subcommand only (after it, -c and -p mean other things)
};

// The size must follow the number of rows: too small does not compile, and too large leaves blank
// rules at the end that would be compared with every word.
constexpr std::array<GitRule, 12> kGitRules = {{
    {"-c", "sets configuration that can run other programs", true},
    {"--config-env", "sets configuration that can run other programs", true},
    {"--exec-path", "runs git commands from another folder", true},
    {"-p", "runs the configured pager", true},
    {"--paginate", "runs the configured pager", true},
    {"--output", "writes to a file", false},
    {"--ext-diff", "runs an external diff program", false},
    {"--textconv", "runs conversion programs", false},
    {"--exec", "runs another command", false},
    {"--upload-pack", "runs another program", false},
    {"--receive-pack", "runs another program", false},
    {"--strategy", "runs a merge program chosen by name", false},
}};

bool gitFlagIn(std::string_view arg, std::string_view flag) {
  if (flagMatches(arg, flag)) return true;
  // The value of -c may be attached, as in "-ccore.pager=x". This broad test is harmless to
  // subcommand options because the -c rule is global_only and is not tried after the subcommand.
  if (flag == "-c") return arg.starts_with("-c");
  if (flag.starts_with("--") && isLong(arg)) {
    std::string_view name = longName(arg);
    // A shortened name may stand for a longer rule, so "--exec=dir" before the subcommand already
    // matches --exec-path, which comes earlier in the table than --exec.
    return !name.empty() && flag.substr(2).starts_with(name);
  }
  return false;
}

// A plain substring test, applied to rule effects and to the whole sentence from goMisuse. New
// wording needs care: "truncates" or "prunes" also contain "run" and would count as running a
// program.
bool runsSomething(std::string_view effect) {
  return effect.find("run") != std::string_view::npos || effect.starts_with("loads");
}

std::optional<std::string> gitScanOf(const std::vector<std::string_view>& texts, bool only_running) {
  bool global = true;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view a = texts[i];
    // The first word without a dash is taken as the subcommand; from it on, rules marked
    // global_only no longer apply.
    if (global && !a.starts_with("-")) global = false;
    for (const GitRule& rule : kGitRules) {
      if (rule.global_only && !global) continue;
      if (only_running && !runsSomething(rule.effect)) continue;
      if (gitFlagIn(a, rule.flag)) return "git " + std::string(rule.flag) + " " + std::string(rule.effect);
    }
    // Global options whose value is the next word.
    if (global && (a == "-C" || a == "--git-dir" || a == "--work-tree" || a == "--namespace")) ++i;
  }
  return std::nullopt;
}

// Two thin functions fix the mode, because scanWordsAndArgs takes a plain function pointer that
// can't carry the extra argument.
std::optional<std::string> gitScan(const std::vector<std::string_view>& texts) { return gitScanOf(texts, false); }
std::optional<std::string> gitRunScan(const std::vector<std::string_view>& texts) { return gitScanOf(texts, true); }

}  // namespace

namespace {

// `scan` over the words as written, then over them as the shell passes
// them, so that quoting cannot hide an option.
std::optional<std::string> scanWordsAndArgs(std::string_view program, WordSpan args, std::string_view part,
                                            std::optional<std::string> (*scan)(const std::vector<std::string_view>&)) {
  // A finding in the words as written is returned even when the quotes turn out to be unbalanced.
  if (auto r = scan(std::vector<std::string_view>(args.begin(), args.end()))) return r;
  auto bare = argsAfterProgram(part, program);
  if (!bare) return std::string(program) + "'s arguments could not be read";
  // These views point into the strings of bare, which must therefore live until the scan returns;
  // the reason itself is a separate string.
  std::vector<std::string_view> texts;
  texts.reserve(bare->size());
  for (const ShellArg& a : *bare) texts.push_back(a.text);
  return scan(texts);
}

}  // namespace

std::optional<std::string> gitMisuse(WordSpan args, std::string_view part) {
  return scanWordsAndArgs("git", args, part, gitScan);
}

// Works on the written words alone and ignores everything up to the subcommand. Branch and tag are
// read twice, first for options that delete, move, copy or force, then for setting options and for
// a name that would be created. Remote is judged by its action word.
std::optional<std::string> gitListingChanges(std::string_view subcommand, WordSpan args) {
  if (subcommand == "branch" || subcommand == "tag") {
    static constexpr std::array<std::string_view, 11> kChanging = {"-d", "-D", "--delete", "-m", "-M",     "--move",
                                                                   "-c", "-C", "--copy",   "-f", "--force"};
    bool after = false;
    for (std::string_view a : args) {
      if (!after) {
        // The word that equals the subcommand only switches the search on; if it never occurs,
        // nothing is reported.
        after = a == subcommand;
        continue;
      }
      bool changing = false;
      for (std::string_view flag : kChanging) changing = changing || flagMatches(a, flag);
      // Catches the letters inside a bundle, such as "-vD", which has to be searched letter by
      // letter. Reading bundles like "-av" contain none of them.
      if (!changing && isShortCluster(a) && a.find_first_of("dDmMcCf") != std::string_view::npos) changing = true;
      if (changing) return "git " + std::string(subcommand) + " can delete or rewrite local work";
    }
    // Naming a branch or tag creates it, and these options change one; only
    // the listing forms read (their names are patterns).
    static constexpr std::array<std::string_view, 6> kSetting = {"--edit-description", "-u", "--set-upstream-to",
                                                                 "--unset-upstream",   "-t", "--track"};
    static constexpr std::array<std::string_view, 7> kTakesValue = {
        "--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format"};
    // Decides what a name means: "git tag -l v1" only filters by a pattern, while "git tag v1"
    // creates a tag. The verdict waits until all words are read, because the listing option may
    // come after the name.
    bool listing = false;
    std::string_view name;
    after = false;
    for (size_t i = 0; i < args.size(); ++i) {
      std::string_view a = args[i];
      if (!after) {
        after = a == subcommand;
        continue;
      }
      for (std::string_view flag : kSetting) {
        if (flagMatches(a, flag)) return "git " + std::string(subcommand) + " " + std::string(flag) + " changes things";
      }
      if (a == "--list" || (isShortCluster(a) && (a.find('l') != std::string_view::npos || a.starts_with("-n")))) {
        listing = true;
      }
      // The next word is this option's value: without the skip, "abc" in "git branch --contains
      // abc" would look like a new branch. "--contains=abc" is not equal to the entry and needs no
      // skip.
      if (std::find(kTakesValue.begin(), kTakesValue.end(), a) != kTakesValue.end()) {
        ++i;
        continue;
      }
      // Only the first name is kept, for the message; one is enough to decide.
      if (!a.starts_with('-') && name.empty()) name = a;
    }
    if (!name.empty() && !listing) {
      return "git " + std::string(subcommand) + " " + std::string(name) + " changes things";
    }
    return std::nullopt;
  }
  if (subcommand == "remote") {
    std::string action = firstNonFlagAfter(args, "remote");
    static constexpr std::array<std::string_view, 9> kActions = {
        "add", "remove", "rm", "rename", "set-url", "set-head", "set-branches", "prune", "update"};
    // The action is compared whole, so one that is not in the list, such as "show", yields
    // nullopt.
    for (std::string_view changing : kActions) {
      if (action == changing) return "git remote " + action + " changes things";
    }
  }
  return std::nullopt;
}

namespace {

// The go tool's flags take one dash or two, and a value after "=" or in the next word.
std::string_view goFlagName(std::string_view a) {
  // The empty result stands for "not a flag", and a bare "-" or "--" gives it too. "-exec=x" and
  // "--exec" both give "exec", so goScan needs one comparison for each name.
  if (!a.starts_with('-')) return {};
  a.remove_prefix(a.starts_with("--") ? 2 : 1);
  return a.substr(0, a.find('='));
}

std::optional<std::string> goScan(const std::vector<std::string_view>& texts) {
  std::string_view sub;
  for (std::string_view a : texts) {
    std::string_view name = goFlagName(a);
    if (name.empty()) {
      // The first word that is not a flag is kept as the subcommand, which decides whether w and u
      // matter.
      if (sub.empty()) sub = a;
      continue;
    }
    if (name == "exec" || name == "toolexec" || name == "vettool") {
      return "go -" + std::string(name) + " runs another program";
    }
    // These letters count only after env: "go env -w X=1" is reported, while the u of "go get -u"
    // is not.
    if (sub == "env" && (name == "w" || name == "u")) {
      return "go env -" + std::string(name) + " changes the Go environment of later commands";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> goMisuse(WordSpan args, std::string_view part) {
  return scanWordsAndArgs("go", args, part, goScan);
}

namespace {

// One row for each tool lets serverScan treat both alike; the long options are matched as whole
// flags and the letter also inside bundles.
struct ServerOptions {
  std::string_view program;
  std::array<std::string_view, 2> longs;
  char letter;                    // the short form of the first long option
  std::string_view value_shorts;  // letters whose value ends a bundle before the letter is reached
};

constexpr ServerOptions kDockerServer = {"docker", {"--host", "--config"}, 'H', "cl"};
constexpr ServerOptions kKubectlServer = {"kubectl", {"--kubeconfig", "--server"}, 's', "cfkLlno"};

// Both tools take short options bundled (-DH) and their value in the same
// word (-Hssh://x, -s=https://x) or the next one.
std::optional<std::string> serverScan(const ServerOptions& row, const std::vector<std::string_view>& texts) {
  const auto reason = [&](std::string_view option) {
    return std::string(row.program) + " " + std::string(option) +
           " chooses another server or configuration, which can change what the command runs";
  };
  for (std::string_view a : texts) {
    for (std::string_view option : row.longs) {
      if (flagMatches(a, option)) return reason(option);
    }
    if (!isShortCluster(a)) continue;
    // The letter is compared before the value letters. "-DH" passes D and matches H for docker,
    // while kubectl's "-nsys" stops at n, so the s in the namespace is not taken for -s.
    for (size_t j = 1; j < a.size(); ++j) {
      if (a[j] == row.letter) return reason(std::string{'-', row.letter});
      if (row.value_shorts.find(a[j]) != std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

// Binds the row, since the shared scanner accepts only a function of the word list.
std::optional<std::string> dockerServerScan(const std::vector<std::string_view>& texts) {
  return serverScan(kDockerServer, texts);
}
std::optional<std::string> kubectlServerScan(const std::vector<std::string_view>& texts) {
  return serverScan(kKubectlServer, texts);
}

}  // namespace

std::optional<std::string> serverMisuse(std::string_view program, WordSpan args, std::string_view part) {
  if (program == "docker") return scanWordsAndArgs(program, args, part, dockerServerScan);
  if (program == "kubectl") return scanWordsAndArgs(program, args, part, kubectlServerScan);
  return std::nullopt;
}

// Options through which a package manager, a build tool or a runner of
// packages runs a program the command line does not show.
std::optional<std::string> runsThroughOption(std::string_view program, const std::vector<std::string>& args) {
  struct Row {
    std::initializer_list<std::string_view> programs;
    std::initializer_list<std::string_view> options;
  };
  // The rows hold initializer lists, which only refer to their arrays; as a static constant the
  // table keeps those arrays alive between calls.
  static const Row kRows[] = {
      {{"npm", "pnpm", "yarn", "bun"},
       {"--script-shell", "--shell", "--node-options", "--userconfig", "--globalconfig", "--call"}},
      {{"npx", "bunx"}, {"--package", "--call", "--shell", "--script-shell", "--node-options"}},
      {{"cargo"}, {"--config"}},
      {{"go"}, {"-exec", "--exec", "-toolexec", "--toolexec", "-vettool", "--vettool"}},
  };
  for (const Row& row : kRows) {
    if (std::find(row.programs.begin(), row.programs.end(), program) == row.programs.end()) continue;
    for (const std::string& a : args) {
      std::string_view text = a;
      std::string_view name = text.substr(0, text.find('='));
      // Leaves out operands, "--" and two-character options. Without the length test "--" would be
      // a prefix of every long option and match the first one.
      if (name.size() < 3 || !name.starts_with('-')) continue;
      // A two-dash name matches as a prefix, as "--script" does for --script-shell, or by
      // containing an option's name, as "--config.shell" contains "shell". A one-dash name must be
      // equal. The search does not stop at "--", so words after it are compared too.
      for (std::string_view option : row.options) {
        // Long options may be shortened to any prefix, and the package
        // managers also take them under a longer name (--config.shell).
        const bool matches = name.starts_with("--") ? (name.size() > 2 && option.starts_with(name)) ||
                                                          name.find(option.substr(2)) != std::string_view::npos
                                                    : name == option;
        if (matches) {
          return std::string(program) + " " + std::string(option) + " runs a program this command does not show";
        }
      }
    }
  }
  return std::nullopt;
}

// Follows the same path as readOnlyMisuse through the table but skips rules that don't run
// anything: "sort -o x" passes, "sort --compress-program=x" is reported. Programs without a row go
// on to the git, go and package manager checks.
std::optional<std::string> runsUnshownProgram(std::string_view program, WordSpan args, std::string_view part) {
  auto bare = argsAfterProgram(part, program);
  if (const ProgramOptions* po = optionsOf(program)) {
    for (const Rule& rule : po->rules) {
      if (!runsSomething(rule.effect)) continue;
      for (std::string_view a : args) {
        if (flagIn(a, rule, *po)) return reasonOf(program, rule.flag, rule.effect);
      }
      if (!bare) continue;
      for (const ShellArg& a : *bare) {
        if (flagIn(a.text, rule, *po)) return reasonOf(program, rule.flag, rule.effect);
      }
    }
  }
  if (program == "git") return scanWordsAndArgs(program, args, part, gitRunScan);
  if (program == "go") {
    auto why = goMisuse(args, part);
    // goMisuse also reports "go env -w" and unreadable arguments; neither sentence contains "run",
    // so they are dropped here and the search goes on.
    if (why && runsSomething(*why)) return why;
  }
  // Unlike in readOnlyMisuse, unreadable arguments are no reason here, because they don't show
  // that another program runs. For git, the shared scanner above has already reported them.
  if (!bare) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(bare->size());
  for (const ShellArg& a : *bare) texts.push_back(a.text);
  return runsThroughOption(program, texts);
}

}  // namespace brevon::audit
