/*
 * Drives the file tools through their JSON arguments on a real folder tree and compares exact
 * texts, error flags, diffs and omission records. One fixture serves all the suites under alias
 * names: it builds a fresh workspace with an outside folder beside it, and its helpers write files
 * without the tools under test. Tables of cases go through RunCases. Where the right answer is too
 * long to spell out, a test computes it in a simpler way, such as matching line by line, and holds
 * the tool to that.
 */
#include "engine/tools/file_tools.h"

#include <gtest/gtest.h>

#include "engine/tools/nontemp_test_dir.h"
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/tools/bound.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/quote.h"
#include "platform/fs/path.h"
#include "platform/fs/walk.h"

namespace brevon::tools {
namespace {

namespace sfs = std::filesystem;

// The workspace lives below the test's working folder, not below /tmp, so
// that temporary-folder writes are told apart from workspace writes.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string made = testing::MakeNonTempDir("files-test");
    ASSERT_FALSE(made.empty());
    // Tests compare root_ literally with the paths in error texts, so links are resolved before
    // anything is derived from this folder.
    base_ = *platform::path::EvalSymlinks(made);
    cwd_ = std::make_unique<testing::WorkingFolder>(base_);
    ASSERT_TRUE(cwd_->ok());
    root_ = base_ + "/ws";
    sfs::create_directories(root_);
    sfs::create_directories(base_ + "/outside");
    ws_.emplace(*NewWorkspace(root_));
    ::umask(022);
  }
  void TearDown() override {
    // The WorkingFolder object was made on base_, so it is destroyed before base_ is deleted.
    cwd_.reset();
    sfs::remove_all(base_);
  }

  // Makes the parent folders and replaces an existing file. The path is not confined: the grep
  // test climbs out with ".." to fill the outside folder.
  void Put(const std::string& rel, std::string_view data) {
    sfs::create_directories(sfs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << data;
  }
  // A file that cannot be read gives "<missing>", so a comparison fails with a readable text
  // instead of an access to an absent value.
  std::string Get(const std::string& rel) { return platform::fs::ReadFile(root_ + "/" + rel).value_or("<missing>"); }
  // A tool reports a refusal as a Result with IsError set, so an error in the outer
  // platform::Result is a test failure in itself. The empty Result returned then lets the test run
  // on.
  Result Run(const std::shared_ptr<Tool>& tool, std::string_view args) {
    auto r = tool->Execute(platform::Context::Background(), args);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Result{});
  }
  static std::string TextOf(const Result& r) { return r.Content.empty() ? "<none>" : r.Content[0].Text; }
  static mode_t ModeOf(const std::string& p) {
    // Zeroed first, so a failed stat yields mode 0, which none of the expected modes equals.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }

  struct Case {
    std::string args;
    std::string text;
    bool error = false;
  };
  // Runs the cases in order on one tool object and one tree, so a case sees what earlier ones
  // wrote. The size is asserted before Content[0] is touched; a failed assertion leaves this
  // helper, not the calling test.
  void RunCases(const std::shared_ptr<Tool>& tool, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Result r = Run(tool, c.args);
      ASSERT_EQ(r.Content.size(), 1u) << c.args;
      EXPECT_EQ(r.Content[0].Text, c.text) << c.args;
      EXPECT_EQ(r.IsError, c.error) << c.args;
    }
  }

  std::unique_ptr<testing::WorkingFolder> cwd_;
  std::string base_, root_;
  // Optional because it is built in SetUp, once root_ exists. Tests pass *ws_ by value, so each
  // tool gets its own copy.
  std::optional<Workspace> ws_;
};

using ReadTool = FileToolsTest;

TEST_F(ReadTool, NumberedLinesAndErrors) {
  Put("empty.txt", "");
  Put("ab.txt", "a\nb\n");
  Put("crlf.txt", "a\r\nb");
  Put("sub/x", "x");
  auto read = NewReadTool(*ws_);
  RunCases(
      read,
      {
          {R"({"path":"empty.txt"})", "1\t\n"},
          {R"({"path":"ab.txt"})", "1\ta\n2\tb\n3\t\n"},
          {R"({"path":"ab.txt","offset":2,"limit":1})", "2\tb\n"},
          {R"({"path":"ab.txt","offset":0})", "1\ta\n2\tb\n3\t\n"},
          {R"({"path":"ab.txt","offset":1,"limit":-3})", "1\ta\n2\tb\n3\t\n"},
          {R"({"path":"ab.txt","offset":3})", "3\t\n"},
          {R"({"path":"ab.txt","offset":9})", ""},
          {R"({"PATH":"crlf.txt","Limit":5})", "1\ta\r\n2\tb\n"},
          {R"({"path":"  "})", "read: . is a directory; use glob to list it.", true},
          {R"({"path":"sub"})", "read: sub is a directory; use glob to list it.", true},
          {R"({"path":"nope.txt"})", "read: nope.txt does not exist.", true},
          {R"({"path":"../x"})", "read: tools: \"../x\" is outside the workspace", true},
          {R"({"path":"ab.txt","offset":1.5})",
           "read: the arguments were not valid JSON: json: cannot unmarshal number 1.5 into Go struct field .offset "
           "of type int64",
           true},
          {R"([1])",
           "read: the arguments were not valid JSON: json: cannot unmarshal array into Go value of type object", true},
      });
}

// A FIFO inside the workspace would hold an open or a read for ever, and
// an interrupted turn could not free it.
TEST_F(FileToolsTest, OnlyRegularFilesAreReadOrWritten) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ + "/other").c_str(), 0644), 0);
  RunCases(NewReadTool(*ws_), {{R"({"path":"pipe"})", "read: pipe is not a regular file.", true}});
  RunCases(NewWriteTool(*ws_), {{R"({"path":"pipe","content":"x"})", "write: pipe is not a regular file.", true}});
  RunCases(NewEditTool(*ws_), {{R"({"path":"pipe","old":"a","new":"b"})", "edit: pipe is not a regular file.", true}});
  // Writing refuses it too, whoever asks.
  auto w = ws_->WriteFile(root_ + "/other", "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(IsNotRegular(w.error())) << w.error().message();
  // lstat shows that the refused write and edit left the pipe itself in place rather than putting
  // a regular file under its name.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ReadTool, LongFileKeepsHeadAndTailOfTheNumberedText) {
  // Two-byte characters everywhere, so both cuts fall inside one.
  std::string content, numbered;
  // A line whose number has d digits takes 2d + 12 bytes once numbered, so the 3000 lines and the
  // last empty one come to 57,792 bytes, well over the 36,864 that head and tail hold together.
  for (int i = 1; i <= 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " \xc3\xa9\xc3\xa9";
    content += line + "\n";
    numbered += std::to_string(i) + "\t" + line + "\n";
  }
  numbered += "3001\t\n";
  Put("big.txt", content);
  // The tool streams the file, while this cuts the whole numbered text at once; both must agree to
  // the byte.
  auto want = BoundText(numbered, kReadHead, kReadTail);
  // Makes sure that the text was really cut, or the comparisons below would say nothing about the
  // bounds.
  ASSERT_EQ(want.Omitted.Kind, kOmittedExact);
  Result r = Run(NewReadTool(*ws_), R"({"path":"big.txt"})");
  EXPECT_EQ(TextOf(r), JoinNotice(want.Text, want.Omitted));
  EXPECT_EQ(r.Omitted, want.Omitted);
  EXPECT_TRUE(TextOf(r).ends_with("\n\n(" + std::to_string(want.Omitted.Count) + " bytes omitted.)"));
  EXPECT_FALSE(r.IsError);

  // A page of it is cut from the page alone, and reading stops early.
  Result page = Run(NewReadTool(*ws_), R"({"path":"big.txt","offset":10,"limit":2})");
  EXPECT_EQ(TextOf(page), "10\tline 10 \xc3\xa9\xc3\xa9\n11\tline 11 \xc3\xa9\xc3\xa9\n");
  EXPECT_EQ(page.Omitted, (Omitted{"none", 0, "bytes"}));
}

using WriteTool = FileToolsTest;

TEST_F(WriteTool, CreatesFoldersAndReportsTheDiff) {
  auto write = NewWriteTool(*ws_);
  Result r = Run(write, R"({"path":"new/dir/f.txt","content":"hello"})");
  EXPECT_EQ(TextOf(r), "Wrote new/dir/f.txt (5 bytes).");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(Get("new/dir/f.txt"), "hello");
  // The umask of 022 set in SetUp fixes these modes, whatever the shell that runs the test uses.
  EXPECT_EQ(ModeOf(root_ + "/new"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/new/dir"), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/new/dir/f.txt"), 0644u);
  // There was no old file, so the diff starts from empty text and holds additions only.
  EXPECT_EQ(r.Diff, (std::vector<diff::Line>{{diff::Kind::Added, "hello"}}));
  EXPECT_EQ(r.DiffTarget, "new/dir/f.txt");

  ::chmod((root_ + "/new/dir/f.txt").c_str(), 0600);
  r = Run(write, R"({"path":"new/dir/f.txt","content":"hello\nworld\n"})");
  EXPECT_EQ(TextOf(r), "Wrote new/dir/f.txt (12 bytes).");
  // Replacing the text keeps the mode the file already had; a new file would have got 0644.
  EXPECT_EQ(ModeOf(root_ + "/new/dir/f.txt"), 0600u);
  // Going from "hello" to "hello\nworld\n" is one added line: the line feed gained by the first
  // line does not count as a change.
  EXPECT_EQ(diff::Stats(r.Diff), (diff::Counts{1, 0}));

  // A missing content argument is taken as empty text, although the schema names it as required.
  r = Run(write, R"({"path":"e.txt"})");
  EXPECT_EQ(TextOf(r), "Wrote e.txt (0 bytes).");
  EXPECT_EQ(Get("e.txt"), "");

  // The outside folder exists, so the confinement is what stops this write, not a missing parent.
  r = Run(write, R"({"path":"../outside/x","content":"no"})");
  EXPECT_EQ(TextOf(r), "write: tools: \"../outside/x\" is outside the workspace");
  EXPECT_TRUE(r.IsError);
  EXPECT_FALSE(sfs::exists(base_ + "/outside/x"));

  // A folder gets the open error with its full path, not the "is not a regular file" text that a
  // pipe gets.
  r = Run(write, R"({"path":"new","content":"x"})");
  EXPECT_EQ(TextOf(r), "write: open " + root_ + "/new: is a directory");
  EXPECT_TRUE(r.IsError);
}

TEST_F(WriteTool, TemporaryFolderOutsideTheWorkspace) {
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char tmpl[] = "/tmp/brevon-write-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // /tmp may itself be a link, so the resolved name is used both in the argument and in the
  // expected text.
  const std::string tmp = *platform::path::EvalSymlinks(tmpl);
  Result r = Run(NewWriteTool(*ws_), R"({"path":")" + tmp + R"(/a/b.txt","content":"t"})");
  // The file lies outside the workspace, so its display form is the absolute path.
  EXPECT_EQ(TextOf(r), "Wrote " + tmp + "/a/b.txt (1 bytes).");
  EXPECT_EQ(r.DiffTarget, tmp + "/a/b.txt");
  EXPECT_EQ(*platform::fs::ReadFile(tmp + "/a/b.txt"), "t");
  sfs::remove_all(tmp);
}

using EditTool = FileToolsTest;

// Occurrences are counted without overlap: in "aaa" the string "aa" is found at 0, the search
// resumes at 2 and finds no more, so the edit goes ahead and gives "ba". Replacing a string by
// itself is a success, too.
TEST_F(EditTool, ExactlyOnce) {
  auto edit = NewEditTool(*ws_);
  struct EditCase {
    std::string before;
    std::string args;
    std::string text;
    std::string after;  // the file afterwards
    bool error;
  } cases[] = {
      {"x x", R"({"path":"f.txt","old":"x","new":"y"})",
       "edit: the old string appears 2 times in f.txt; it must appear exactly once. Include more surrounding context.",
       "x x", true},
      {"aaa", R"({"path":"f.txt","old":"aa","new":"b"})", "Edited f.txt.", "ba", false},
      {"a  b", R"({"path":"f.txt","old":"  ","new":" "})", "Edited f.txt.", "a b", false},
      {"abc", R"({"path":"f.txt","old":"z","new":"y"})", "edit: the old string does not appear in f.txt.", "abc", true},
      {"abc", R"({"path":"f.txt","old":"","new":"y"})",
       "edit: the old string must not be empty; use write to create a file.", "abc", true},
      {"abc", R"({"path":"f.txt","old":"b","new":"b"})", "Edited f.txt.", "abc", false},
      {"abc", R"({"path":"missing.txt","old":"b","new":"c"})", "edit: cannot read missing.txt.", "abc", true},
      {"abc", R"({"path":"/etc/hostname","old":"b","new":"c"})",
       "edit: tools: \"/etc/hostname\" is outside the workspace", "abc", true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so no case depends on the one before. Where the path names
    // another file, the check of f.txt shows that it was left alone.
    Put("f.txt", c.before);
    Result r = Run(edit, c.args);
    EXPECT_EQ(TextOf(r), c.text) << c.args;
    EXPECT_EQ(r.IsError, c.error) << c.args;
    EXPECT_EQ(Get("f.txt"), c.after) << c.args;
    if (!c.error) {
      EXPECT_EQ(r.DiffTarget, "f.txt");
    }
  }
  Put("f.txt", "one\ntwo\n");
  Result r = Run(edit, R"({"path":"f.txt","old":"two","new":"2"})");
  // The final line feed adds no empty line to the diff, unlike the numbering of the read tool.
  EXPECT_EQ(r.Diff, (std::vector<diff::Line>{
                        {diff::Kind::Same, "one"}, {diff::Kind::Removed, "two"}, {diff::Kind::Added, "2"}}));
}

// A write that the system stops part-way (a full disk, a size limit) must
// not leave the user's file cut short: the old text stays.
TEST_F(FileToolsTest, FailedWriteKeepsTheOldText) {
  // Sixteen times the 4096 byte limit set below, so neither tool can write its new text in full.
  const std::string big(64 * 1024, 'n');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct {
    std::shared_ptr<Tool> tool;
    std::string args;
    std::string prefix;
  } cases[] = {
      {NewWriteTool(*ws_), R"({"path":"f.txt","content":")" + big + R"("})", "write: "},
      {NewEditTool(*ws_), R"({"path":"f.txt","old":"keep","new":")" + big + R"("})", "edit: "},
  };
  for (const auto& c : cases) {
    Put("f.txt", "keep me\nplease\n");
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
    // with an error that the tool can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; with the hard limit untouched, an ordinary process may raise
    // it back afterwards. Put runs before this, so the old text is written under the normal limit.
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Result r = Run(c.tool, c.args);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(r.IsError) << c.prefix;
    // The text names the write step and the user's own path, so the failure came from the limit
    // and not from an earlier check.
    EXPECT_TRUE(TextOf(r).starts_with(c.prefix + "write " + root_ + "/f.txt: ")) << TextOf(r);
    EXPECT_EQ(Get("f.txt"), "keep me\nplease\n") << c.prefix;
  }
}

// A NUL byte ends a name for the system: ".envrc\u0000" must not reach
// .envrc, whose name every check before the write saw differently.
TEST_F(FileToolsTest, PathsWithANulByteReachNoFile) {
  // It exists on purpose: a name cut at the NUL would find this file and read or overwrite it.
  Put("kept.txt", "old");
  // In a raw string the escape reaches the JSON parser as written and becomes a NUL there. The
  // fragment carries its own quotes.
  const std::string kept_nul = R"("kept.txt\u0000.md")";
  const std::string new_nul = R"(".envrc\u0000")";
  RunCases(NewWriteTool(*ws_),
           {
               {R"({"path":)" + kept_nul + R"(,"content":"new"})",
                "write: open " + root_ + "/kept.txt" + std::string(1, '\0') + ".md: invalid argument", true},
               {R"({"path":)" + new_nul + R"(,"content":"echo"})",
                "write: open " + root_ + "/.envrc" + std::string(1, '\0') + ": invalid argument", true},
           });
  RunCases(NewEditTool(*ws_), {{R"({"path":)" + kept_nul + R"(,"old":"old","new":"new"})",
                                "edit: cannot read kept.txt" + std::string(1, '\0') + ".md.", true}});
  RunCases(NewReadTool(*ws_),
           {{R"({"path":)" + kept_nul + "}",
             "read: open " + root_ + "/kept.txt" + std::string(1, '\0') + ".md: invalid argument", true}});
  EXPECT_EQ(Get("kept.txt"), "old");
  EXPECT_FALSE(sfs::exists(root_ + "/.envrc"));
}

using GlobTool = FileToolsTest;

TEST_F(GlobTool, MatchesFilesAtEveryDepthSorted) {
  // The .git folders are passed over at the top and further down, while other dot names match. The
  // folder b.go is not listed although its name fits, and app.gox shows that a pattern must cover
  // the whole name.
  for (const char* f : {"app.go", "cmd/tool/app.go", "cmd/tool/app.gox", "b.go/inner.txt", ".git/hooks/x.go",
                        "sub/.git/y.go", ".hidden.go", "Z.go"}) {
    Put(f, "x");
  }
  // The link is listed under its own name but not entered, or link.go/tool/app.go would show up in
  // the first case.
  sfs::create_directory_symlink(root_ + "/cmd", root_ + "/link.go");
  auto glob = NewGlobTool(*ws_);
  // The order is by bytes: "." before "Z" before "a". Patterns are compared as written, so
  // "./app.go" finds nothing, and neither does the malformed "[app.go"; a blank pattern is an
  // error.
  RunCases(glob, {
                     {R"({"pattern":"**/*.go"})", ".hidden.go\nZ.go\napp.go\ncmd/tool/app.go\nlink.go"},
                     {R"({"pattern":"*.go"})", ".hidden.go\nZ.go\napp.go\nlink.go"},
                     {R"({"pattern":"cmd/**"})", "cmd/tool/app.go\ncmd/tool/app.gox"},
                     {R"({"pattern":"./app.go"})", "No files match \"./app.go\"."},
                     {R"({"pattern":"[app.go"})", "No files match \"[app.go\"."},
                     {R"({"pattern":" \t"})", "glob: a pattern is required.", true},
                 });
}

TEST_F(GlobTool, BoundsTheSortedList) {
  // Starting at 1000 keeps the numbers at four digits, so sorting by name is sorting by number.
  // Folder d0 gets each third file: f1000, f1003 and so on.
  for (int i = 0; i < 250; ++i) Put("d" + std::to_string(i % 3) + "/f" + std::to_string(1000 + i) + ".txt", "");
  Result r = Run(NewGlobTool(*ws_), R"({"pattern":"**/*.txt"})");
  const std::string text = TextOf(r);
  EXPECT_TRUE(text.starts_with("d0/f1000.txt\nd0/f1003.txt\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\n\n(50 items omitted.)"));
  // The 200 listed paths have 199 line feeds between them, and two more stand before the notice.
  // The other 50 of the 250 files are the omitted ones.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 199 + 2);
  EXPECT_EQ(r.Omitted, (Omitted{"exact", 50, "items"}));
  Result small = Run(NewGlobTool(*ws_), R"({"pattern":"d0/f1000.txt"})");
  EXPECT_EQ(small.Omitted, (Omitted{"none", 0, "items"}));
}

using GrepTool = FileToolsTest;

TEST_F(GrepTool, HitsAndEdges) {
  Put("a.txt", "Foo bar\nfoo\nnone\n");
  Put("sub/b.txt", "xfoo");
  // The NUL lies within the first 8000 bytes, the size of kGrepBinaryProbe, so the file counts as
  // binary and its "foo" is no hit.
  Put("bin.dat", std::string("foo\n") + std::string(1, '\0'));
  // Here the NUL is at byte 8004, past the probe, so the file is searched as text and the NUL
  // shows up in the hit.
  Put("late-nul.txt", std::string(8000, 'a') + "\nfoo" + std::string(1, '\0') + "\n");
  Put(".git/c.txt", "foo");
  Put("../outside/secret.txt", "foo secret");
  // This link leads out of the workspace and must give no hits; the next one stays inside and is
  // searched under its own name.
  sfs::create_symlink(base_ + "/outside/secret.txt", root_ + "/leak.txt");
  sfs::create_symlink(root_ + "/a.txt", root_ + "/alias.txt");
  const std::string late = "late-nul.txt:2:foo" + std::string(1, '\0');
  auto grep = NewGrepTool(*ws_);
  // The empty pattern matches each line, including the empty fourth one after the last line feed.
  // Naming .git or an absent folder gives the plain "no matches" text, whereas a path outside the
  // workspace is an error.
  RunCases(
      grep,
      {
          {R"({"pattern":"foo"})", "a.txt:2:foo\nalias.txt:2:foo\n" + late + "\nsub/b.txt:1:xfoo"},
          {R"({"pattern":"foo","ignore_case":true})",
           "a.txt:1:Foo bar\na.txt:2:foo\nalias.txt:1:Foo bar\nalias.txt:2:foo\n" + late + "\nsub/b.txt:1:xfoo"},
          {R"({"pattern":"^foo$","path":"a.txt"})", "a.txt:2:foo"},
          {R"({"pattern":"","path":"a.txt"})", "a.txt:1:Foo bar\na.txt:2:foo\na.txt:3:none\na.txt:4:"},
          {R"({"pattern":"foo","path":"sub"})", "sub/b.txt:1:xfoo"},
          {R"({"pattern":"foo","path":".git"})", "No matches for \"foo\"."},
          {R"({"pattern":"foo","path":"nope"})", "No matches for \"foo\"."},
          // The system would stop at the NUL and search sub under a name that is not there.
          {R"({"pattern":"foo","path":"sub\u0000"})", "No matches for \"foo\"."},
          {R"({"pattern":"secret"})", "No matches for \"secret\"."},
          {R"({"pattern":"foo","path":"../outside"})", "grep: tools: \"../outside\" is outside the workspace", true},
          {R"({"pattern":"a["})", "grep: invalid regular expression: missing ]: [", true},
      });
}

// A stray byte that is not UTF-8 (a Latin-1 letter, say) is one character
// to the expression, as it is to the model reading the line: "." steps over
// it. The hit shows the line's own bytes.
TEST_F(GrepTool, LinesWithBytesThatAreNotUtf8) {
  Put("latin1.txt", "TODO: caf\xe9 fix\nplain\n");
  // The first line is two million bytes long, so the hit lies far into the file and its line
  // number must still be 2.
  Put("big.txt", std::string(2'000'000, 'x') + "\nTODO \xff\xfe fix\n");
  auto grep = NewGrepTool(*ws_);
  RunCases(grep, {
                     {R"({"pattern":"TODO.*fix"})", "big.txt:2:TODO \xff\xfe fix\nlatin1.txt:1:TODO: caf\xe9 fix"},
                     {R"({"pattern":"caf. ","path":"latin1.txt"})", "latin1.txt:1:TODO: caf\xe9 fix"},
                     // Matched a line at a time rather than through the buffer.
                     {R"({"pattern":"\\ATODO[^a]+fix","path":"big.txt"})", "big.txt:2:TODO \xff\xfe fix"},
                     {R"({"pattern":"^.{4} .. fix$","path":"big.txt"})", "big.txt:2:TODO \xff\xfe fix"},
                 });
}

TEST_F(GrepTool, StopsAtTheHitBound) {
  std::string many;
  // These hits fill the bound of 200 exactly, so the one in b.txt is the first that no longer
  // fits.
  for (int i = 0; i < 200; ++i) many += "hit\n";
  Put("a.txt", many);
  Put("b.txt", "hit\n");
  Result r = Run(NewGrepTool(*ws_), R"({"pattern":"hit"})");
  const std::string text = TextOf(r);
  EXPECT_TRUE(text.ends_with("a.txt:200:hit\n\n(Some hits omitted.)")) << text.substr(text.size() - 60);
  EXPECT_EQ(text.find("b.txt"), std::string::npos);
  // The search stops at the bound and cannot know how many hits are left, hence the kind "unknown"
  // with count 0.
  EXPECT_EQ(r.Omitted, (Omitted{"unknown", 0, "hits"}));
  Result one = Run(NewGrepTool(*ws_), R"({"pattern":"hit","path":"b.txt"})");
  EXPECT_EQ(TextOf(one), "b.txt:1:hit");
  EXPECT_EQ(one.Omitted, (Omitted{"none", 0, "hits"}));
}

// The buffered search must give exactly what matching every line alone
// gives, across buffer boundaries, long lines and anchors.
TEST_F(GrepTool, SameHitsAsMatchingEachLineAlone) {
  // The fixed seed, and plain remainders instead of a library distribution, give the same content
  // on each run and platform.
  std::mt19937 rng(7);
  // Few letters make matches frequent, and the line ends and spaces among them exercise the
  // anchors and \s. The -1 below leaves out the terminating NUL.
  const char alphabet[] = "ab \r\nxyzAB";
  std::string content;
  while (content.size() < 2'600'000) {
    if (rng() % 5000 == 0) content += std::string(1'300'000, 'a') + "b";  // longer than a buffer
    content.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
  }
  Put("r.txt", content);
  std::vector<std::string> lines;
  // Splits as the tool counts: at line feeds only, with the piece after the last one kept as a
  // line even when empty.
  for (size_t start = 0;;) {
    size_t nl = content.find('\n', start);
    lines.push_back(content.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Several of these could match across a line end if run over a whole buffer: (?s)y.z fits a y, a
  // line feed and a z, but the two letters are then on different lines, so it is no hit. Others
  // rest on where a line or the text starts and ends.
  for (std::string pattern : {"zab", "^a", "b$", "^$", "a\\s*b", "[^a]b", "x?y", "(?s)y.z", "\\bAB\\b", "a$|^b",
                              "(?i)zA", "\\Ax", "y\\z", "(?-m)^x", "\\r$", "ab+a", "(a|x)(b|y)\\r",
                              // Rare enough that their hits spread over every buffer of the file.
                              "zzzz", "^yyy", "xxx\\r?$", "a{50}b$", "(?i)ZZZz"}) {
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    std::string want;
    int hits = 0;
    // Stops at the same bound as the tool, so both lists end at the same hit.
    for (size_t i = 0; i < lines.size() && hits < kGrepMaxHits; ++i) {
      if (!RE2::PartialMatch(lines[i], re)) continue;
      if (hits++ > 0) want += "\n";
      want += "r.txt:" + std::to_string(i + 1) + ":" + lines[i];
    }
    if (hits == 0) want = "No matches for " + platform::Quote(pattern) + ".";
    if (hits == kGrepMaxHits) want += "\n\n(Some hits omitted.)";
    // Quoting as JSON doubles the backslashes, so the tool gets the very expression that RE2 got
    // above.
    std::string args = R"({"path":"r.txt","pattern":)" + platform::json::QuoteString(pattern) + "}";
    EXPECT_EQ(TextOf(Run(NewGrepTool(*ws_), args)), want) << pattern;
  }
}

// Files are searched on several threads, but the hits are those of
// searching them one after another in walk order, up to the bound; a
// cancelled search says so.
TEST_F(GrepTool, ManyFilesGiveTheHitsOfTheWalkOrder) {
  std::mt19937 rng(11);
  for (int i = 0; i < 400; ++i) {
    std::string text;
    // Each file has 0, 1 or 2 hits on its first lines, so the bound falls somewhere among many
    // small files.
    const int hits = static_cast<int>(rng() % 3);
    for (int line = 0; line < 5; ++line) text += line < hits ? "a hit here\n" : "nothing\n";
    Put("d" + std::to_string(i % 7) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", text);
  }
  // Its target exists: file 1 goes to folder d1/e1, as 1 % 7 and 1 % 5 are both 1.
  sfs::create_symlink(root_ + "/d1/e1/f1.txt", root_ + "/d3/link.txt");
  // The oracle: the folder walk, in order, each file's lines alone.
  std::vector<std::string> want;
  ASSERT_TRUE(platform::walk::Walk(root_, [&](const platform::walk::Entry& e) {
                if (e.type == platform::walk::Type::kDir) return platform::walk::Action::kContinue;
                const std::string rel(e.rel);
                // A link's hits are the lines of its target under the link's own name.
                const std::string target = e.type == platform::walk::Type::kSymlink ? "d1/e1/f1.txt" : rel;
                std::istringstream in(Get(target));
                std::string line;
                for (int n = 1; std::getline(in, line); ++n) {
                  if (line.find("hit") != std::string::npos) want.push_back(rel + ":" + std::to_string(n) + ":" + line);
                }
                return platform::walk::Action::kContinue;
              }).has_value());
  // Besides proving that the bound is reached, this keeps the loop below from indexing past the
  // end of want.
  ASSERT_GT(want.size(), static_cast<size_t>(kGrepMaxHits));
  std::string expected;
  for (int i = 0; i < kGrepMaxHits; ++i) expected += (i ? "\n" : "") + want[static_cast<size_t>(i)];
  expected += "\n\n(Some hits omitted.)";
  // Threads may finish in a different order each time, so one good run would prove little.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(TextOf(Run(NewGrepTool(*ws_), R"({"pattern":"hit"})")), expected) << "round " << round;
  }
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before the call, so the outcome does not hang on timing. The tool answers with an
  // error result, not a failed call.
  cancel();
  auto r = NewGrepTool(*ws_)->Execute(ctx, R"({"pattern":"hit"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(TextOf(*r), "grep: context canceled");
}

}  // namespace
}  // namespace brevon::tools
