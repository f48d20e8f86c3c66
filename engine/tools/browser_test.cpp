/*
 * Exercises the browser tool through its JSON interface and checks the command lines, text and
 * images that come of it. BrowserFixture and ShotCall each join a temporary workspace, a
 * FakeRunner and a tool: a call goes from Execute into the fake, which records the arguments and
 * returns prepared output, and comes back as a Result for the test to inspect. The two tests whose
 * names begin with Real keep the tool's own runner, start actual processes, and skip themselves
 * where the program or Chromium is missing.
 */
#include "engine/tools/browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/tools/bound.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/crypto.h"
#include "platform/json/json.h"
#include "testkit/loopback_server.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TextOf;

// Records what the tool asked for and answers with a scripted run.
class FakeRunner : public BrowserRunner {
 public:
  explicit FakeRunner(BrowserRun answer = {}) : answer_(std::move(answer)) {}
  // Answers for the first runs, in order; later runs get the usual answer.
  void Script(std::vector<BrowserRun> runs) {
    std::scoped_lock lock(mu_);
    script_ = std::move(runs);
  }
  // What the program does while it runs, such as saving files.
  void OnRun(std::function<void(const std::string& dir)> act) {
    std::scoped_lock lock(mu_);
    on_run_ = std::move(act);
  }
  // The override is const, so everything it records is mutable. The lock is held for the whole
  // run, the on_run_ callback included, and std::mutex is not recursive: a callback must not call
  // this runner's own methods.
  BrowserRun Run(const platform::Context& ctx, const std::string& dir,
                 const std::vector<std::string>& args) const override {
    std::scoped_lock lock(mu_);
    if (on_run_) on_run_(dir);
    dir_ = dir;
    args_ = args;
    calls_.push_back(args);
    // This is the time left when the run starts, so it is slightly below the limit the tool set. A
    // context without a deadline leaves the previous value in place.
    if (auto d = ctx.Deadline()) limit_ = *d - platform::Clock::now();
    // The call was already added to calls_, so the first run sees size 1 and takes script_[0].
    // With one scripted answer the second run sees 2 > 1 and falls through to answer_.
    if (calls_.size() <= script_.size()) return script_[calls_.size() - 1];
    return answer_;
  }
  // The last run's command line.
  std::vector<std::string> args() const {
    std::scoped_lock lock(mu_);
    return args_;
  }
  // Copies are returned so that the caller compares a stable list after the lock is released.
  std::vector<std::vector<std::string>> calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  std::string dir() const {
    std::scoped_lock lock(mu_);
    return dir_;
  }
  platform::Clock::duration limit() const {
    std::scoped_lock lock(mu_);
    return limit_;
  }

 private:
  BrowserRun answer_;
  std::vector<BrowserRun> script_;
  std::function<void(const std::string&)> on_run_;
  mutable std::mutex mu_;
  mutable std::string dir_;
  mutable std::vector<std::string> args_;
  mutable std::vector<std::vector<std::string>> calls_;
  mutable platform::Clock::duration limit_{};
};

// Member order matters: dir must exist before the constructor body asks it for the workspace, and
// members are destroyed in reverse, so the tool goes before the runner and the folder goes last.
struct BrowserFixture {
  TempDir dir;
  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<BrowserTool> tool;
  explicit BrowserFixture(BrowserRun answer = {}) : runner(std::make_shared<FakeRunner>(std::move(answer))) {
    tool = NewBrowserTool(dir.workspace())->WithRunner(runner);
  }
  // The session name is derived from the workspace path, and the tests expect this argument at the
  // front of every command line.
  std::string session() const { return "-s=" + BrowserSessionName(dir.path()); }
  std::string artifacts() const { return dir.path() + "/.brevon/browser"; }
  // A refusal arrives as a Result with IsError set, so a missing value is itself a test failure.
  // The empty Result then lets the remaining checks run instead of ending the process.
  Result Exec(const platform::json::Value& args) const {
    auto r = tool->Execute(platform::Context::Background(), platform::json::Encode(args));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Result{});
  }
};

TEST(BrowserTool, CommandLinesReachTheRunner) {
  BrowserFixture f(BrowserRun{"ok", std::nullopt});
  const std::string s = f.session();
  struct Case {
    platform::json::Value args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"action", "open"}}, {s, "open", "http://localhost:3000"}},
      {{{"action", "open"}, {"url", " HTTP://Example.com/a b "}}, {s, "open", "http://Example.com/a%20b"}},
      {{{"action", "goto"}, {"url", "https://example.com/x?q=1"}}, {s, "goto", "https://example.com/x?q=1"}},
      {{{"action", " Click "}, {"ref", "e12"}}, {s, "click", "e12"}},
      {{{"Action", "fill"}, {"REF", "e3"}}, {s, "fill", "e3", ""}},
      {{{"action", "type"}, {"ref", "e3"}, {"text", "hi there"}}, {s, "type", "hi there"}},
      {{{"action", "press"}, {"key", "Enter"}}, {s, "press", "Enter"}},
      {{{"action", "screenshot"}, {"target", "e5"}}, {s, "screenshot", "e5"}},
      {{{"action", "requests"}}, {s, "requests"}},
  };
  // One fixture serves all the cases, which works because args() holds just the latest run. For
  // type that is the typing command; the focus run before it is checked in TypeFocusesTheRefFirst.
  for (const auto& c : cases) {
    Result r = f.Exec(c.args);
    EXPECT_FALSE(r.IsError) << c.args.dump() << ": " << TextOf(r);
    EXPECT_EQ(f.runner->args(), c.want) << c.args.dump();
    EXPECT_EQ(f.runner->dir(), f.artifacts());
  }
  // The fake creates no folder, so the directory must have been made by the tool before the
  // program ran in it.
  EXPECT_TRUE(std::filesystem::is_directory(f.artifacts()));
}

// The program types into the focused element only, so type focuses its ref
// first; when that fails, nothing is typed and the failure is the result.
TEST(BrowserTool, TypeFocusesTheRefFirst) {
  // Both runs get this same answer, yet the expected text holds it once: the output of a
  // successful focus run is dropped and the typing run supplies the result.
  BrowserFixture f(BrowserRun{"### Ran Playwright code\nawait page.keyboard.type('hi');", std::nullopt});
  const std::string s = f.session();
  Result typed = f.Exec({{"action", "type"}, {"ref", "e3"}, {"text", "hi"}});
  EXPECT_FALSE(typed.IsError);
  EXPECT_EQ(TextOf(typed), "### Ran Playwright code\nawait page.keyboard.type('hi');");
  EXPECT_EQ(f.runner->calls(), (std::vector<std::vector<std::string>>{
                                   {s, "eval", std::string(kBrowserFocusScript), "e3"}, {s, "type", "hi"}}));

  BrowserFixture missing;
  // This failure is visible in the printed text alone, since the run carries no error, so the tool
  // has to recognize the "### Error" heading. Had it gone on to type, the second run would have
  // returned the empty default answer and the call count would be 2.
  missing.runner->Script({BrowserRun{"### Error\nRef e9 not found in the current page snapshot.", std::nullopt}});
  Result failed = missing.Exec({{"action", "type"}, {"ref", "e9"}, {"text", "hi"}});
  EXPECT_EQ(TextOf(failed), "### Error\nRef e9 not found in the current page snapshot.");
  EXPECT_EQ(missing.runner->calls().size(), 1u);

  BrowserFixture crashed;
  // The other way to fail: nothing printed, but the run carries an error. Its message becomes the
  // text, and again no second run follows.
  crashed.runner->Script({BrowserRun{"", platform::Error("exit status 1")}});
  Result broken = crashed.Exec({{"action", "type"}, {"ref", "e3"}, {"text", "hi"}});
  EXPECT_EQ(TextOf(broken), "exit status 1");
  EXPECT_EQ(crashed.runner->calls().size(), 1u);
}

TEST(BrowserTool, Refusals) {
  BrowserFixture f;
  struct Case {
    platform::json::Value args;
    std::string text;
  };
  // A blank action counts as a missing one, and an unknown action is reported in lowercase, so
  // "Hover" comes back as "hover". The last case has the wrong JSON type for action; its expected
  // text stops at the colon, before the detail that follows, which is why the loop compares
  // prefixes.
  const Case cases[] = {
      {{{"action", " "}}, "browser: action is required"},
      {{{"action", "goto"}}, "browser: url is required for goto"},
      {{{"action", "open"}, {"url", "ftp://example.com/"}}, "browser: only http and https URLs can be opened"},
      {{{"action", "open"}, {"url", "http://user:pw@example.com/"}}, "browser: URLs carrying credentials are refused"},
      {{{"action", "goto"}, {"url", "http:///path"}}, "browser: url is missing a host"},
      {{{"action", "open"}, {"url", "http://[::1/"}},
       "browser: url is not valid: parse \"http://[::1/\": missing ']' in host"},
      {{{"action", "press"}}, "browser: key is required for press"},
      {{{"action", "fill"}, {"text", "x"}}, "browser: ref is required for fill; take a snapshot first"},
      {{{"action", "Hover"}}, "browser: unknown action \"hover\""},
      {{{"action", 3}}, "browser: the arguments were not valid JSON: "},
  };
  for (const auto& c : cases) {
    Result r = f.Exec(c.args);
    EXPECT_TRUE(r.IsError) << c.args.dump();
    EXPECT_TRUE(TextOf(r).starts_with(c.text)) << c.args.dump() << " -> " << TextOf(r);
  }
  EXPECT_TRUE(f.runner->args().empty());  // nothing ran
}

TEST(BrowserTool, TimeLimits) {
  BrowserFixture f;
  struct Case {
    int64_t timeout_ms;
    std::chrono::seconds want;
  };
  // Zero and negative values select the 60 s default, 1000000 ms (1000 s) is cut to the 300 s
  // ceiling, and 5000 ms is taken as given.
  const Case cases[] = {{0, 60s}, {-5, 60s}, {1000000, 300s}, {5000, 5s}};
  for (const auto& c : cases) {
    f.Exec({{"action", "snapshot"}, {"timeout_ms", c.timeout_ms}});
    // The fake measures what remains of the deadline, so the value can't exceed the limit but may
    // fall a little short. The 5 s tolerance means that the 5000 ms case just has to have some
    // time left.
    EXPECT_LE(f.runner->limit(), c.want);
    EXPECT_GT(f.runner->limit(), c.want - 5s);
  }
}

TEST(BrowserTool, OutputShapes) {
  std::string big = std::string(20000, 'a') + std::string(20000, 'b');
  // The two bounds keep 24576 + 4096 = 28672 of the 40000 bytes, which leaves the 11328 omitted
  // bytes that the notice below must report.
  auto want = BoundText(big, 24576, 4096);
  {
    BrowserFixture f(BrowserRun{big, std::nullopt});
    Result r = f.Exec({{"action", "snapshot"}});
    EXPECT_EQ(TextOf(r), JoinNotice(want.Text, want.Omitted));
    EXPECT_TRUE(TextOf(r).ends_with("(11328 bytes omitted.)"));
    EXPECT_EQ(r.Omitted, want.Omitted);
  }
  {
    // A failing program with nothing to say: its failure is the content,
    // not an error of the call.
    BrowserFixture f(BrowserRun{"", platform::Error("exit status 1")});
    Result r = f.Exec({{"action", "console"}});
    EXPECT_EQ(TextOf(r), "exit status 1");
    EXPECT_FALSE(r.IsError);
  }
  {
    // With no output from the program the closing notice stands alone; the next block shows that
    // real output is trimmed and placed before it, separated by a blank line.
    BrowserFixture f;
    EXPECT_EQ(TextOf(f.Exec({{"action", "close"}})), "Browser session closed.");
  }
  {
    BrowserFixture f(BrowserRun{"  Browser closed\n", std::nullopt});
    EXPECT_EQ(TextOf(f.Exec({{"action", "close"}})), "Browser closed\n\nBrowser session closed.");
  }
}

// Each search restarts at the beginning and 5 is the length of "{art}", so `art` must not itself
// contain the placeholder or the loop would never end.
std::string WithArt(std::string text, const std::string& art) {
  for (size_t at = text.find("{art}"); at != std::string::npos; at = text.find("{art}")) text.replace(at, 5, art);
  return text;
}

// A screenshot call in a fresh workspace whose program, while it runs,
// saves `files` (paths below the workspace) and then does `also` in its
// folder, and prints `output` ("{art}" standing for its folder).
struct ShotCall {
  // dir is declared first because the runner's initializer already needs its path to expand {art}.
  TempDir dir;
  std::shared_ptr<FakeRunner> runner;
  std::shared_ptr<BrowserTool> tool;
  ShotCall(const std::string& output, std::vector<std::pair<std::string, std::string>> files,
           std::function<void(const std::string& dir)> also = nullptr)
      : runner(
            std::make_shared<FakeRunner>(BrowserRun{WithArt(output, dir.path() + "/.brevon/browser"), std::nullopt})) {
    // The callback keeps `this`, so a ShotCall must stay where it was built and not be copied or
    // moved. The files and the extra action are captured by value because the constructor's
    // parameters are gone by the time Take runs it. Writing them here, inside the run, is what
    // makes them count as saved during the call.
    runner->OnRun([this, files, also](const std::string& folder) {
      for (const auto& [rel, bytes] : files) dir.Write(rel, bytes);
      if (also) also(folder);
    });
    tool = NewBrowserTool(dir.workspace())->WithRunner(runner);
  }
  Result Take() const { return tool->Execute(platform::Context::Background(), R"({"action":"screenshot"})").value(); }
};

TEST(BrowserTool, ScreenshotsAreAttached) {
  // The contents are not real images: "jpeg" in photo.JPG must still give image/jpeg, so the type
  // follows the file extension, whatever its case.
  const std::string png = "\x89PNG fake image bytes";
  const std::vector<std::pair<std::string, std::string>> saved = {
      {".brevon/browser/shot.png", png}, {".brevon/browser/first.png", "first"}, {".brevon/browser/photo.JPG", "jpeg"}};

  struct Case {
    std::string output;
    std::string text;
    std::string mime;
    std::string bytes;
  };
  // Absolute paths into the workspace are shown relative to it, and where the output has two links
  // the last one is attached. An empty mime marks the cases that must yield text alone, either
  // because there is no link or because the linked file does not exist.
  const Case cases[] = {
      {"- [Screenshot of viewport](shot.png)", "- [Screenshot of viewport](shot.png)", "image/png", png},
      {"saved [shot]({art}/shot.png) at {art}/shot.png",
       "saved [shot](.brevon/browser/shot.png) at .brevon/browser/shot.png", "image/png", png},
      {"[a](first.png) then [b](photo.JPG)", "[a](first.png) then [b](photo.JPG)", "image/jpeg", "jpeg"},
      {"no link here", "no link here", "", ""},
      {"[gone](missing.png)",
       "[gone](missing.png)\n\nbrowser: the screenshot was not readable at .brevon/browser/missing.png", "", ""},
  };
  for (const auto& c : cases) {
    ShotCall call(c.output, saved);
    Result r = call.Take();
    EXPECT_EQ(TextOf(r), c.text) << c.output;
    EXPECT_FALSE(r.IsError);
    if (c.mime.empty()) {
      EXPECT_EQ(r.Content.size(), 1u) << c.output;
      continue;
    }
    // This has to be an ASSERT, since the next line indexes the second block.
    ASSERT_EQ(r.Content.size(), 2u) << c.output;
    const conversation::Block& img = r.Content[1];
    EXPECT_EQ(img.Type, "image");
    EXPECT_EQ(img.MimeType(), c.mime);
    // The digest covers the raw bytes, not their Base64 form, which is checked separately on the
    // next line.
    EXPECT_EQ(img.Digest(), platform::crypto::Sha256Hex(c.bytes));
    EXPECT_EQ(img.Data(), platform::crypto::Base64Encode(c.bytes));
    EXPECT_EQ(img.Detail(), "");
  }
}

// The program's output also carries the page's own text, so a link in it
// may name any file: only what the program saved in its folder during the
// call is attached.
TEST(BrowserTool, OnlyScreenshotsSavedByThisCallAreAttached) {
  // The folder is .brevon/browser, so two steps up reach the workspace root. The link itself is
  // new and inside the folder, but its target is outside.
  auto link_to_fresh = [](const std::string& folder) {
    std::filesystem::create_symlink(folder + "/../../fresh.png", folder + "/link.png");
  };
  struct Case {
    std::string output;
    std::vector<std::pair<std::string, std::string>> during;
    std::function<void(const std::string&)> also;
    std::string shown;
  };
  // The cases are, in order: a file outside the workspace, one saved before the call, two fresh
  // files outside the browser folder, a fresh symlink leading out of it, and the folder itself.
  // The message shows paths relative to the workspace where they lie inside it and unchanged
  // otherwise.
  const Case cases[] = {
      {"[s](/etc/hostname)", {}, nullptr, "/etc/hostname"},
      {"[s](old.png)", {}, nullptr, ".brevon/browser/old.png"},
      {"[s](../../fresh.png)", {{"fresh.png", "x"}}, nullptr, "fresh.png"},
      {"[s]({art}/../fresh.png)", {{".brevon/fresh.png", "x"}}, nullptr, ".brevon/fresh.png"},
      {"[s](link.png)", {{"fresh.png", "x"}}, link_to_fresh, ".brevon/browser/link.png"},
      {"[s](.)", {}, nullptr, ".brevon/browser"},
  };
  for (const auto& c : cases) {
    ShotCall call(c.output, c.during, c.also);
    // The constructor has only prepared the call, so this file is in place before the run begins.
    // Moving the write into `during` would turn it into a file that may be attached.
    call.dir.Write(".brevon/browser/old.png", "from an earlier call");
    Result r = call.Take();
    ASSERT_EQ(r.Content.size(), 1u) << c.output;
    EXPECT_TRUE(TextOf(r).ends_with("\n\nbrowser: " + c.shown +
                                    " was not saved by the browser during this call, so it was not attached"))
        << TextOf(r);
  }
}

TEST(BrowserTool, ScreenshotSizeLimit) {
  // One byte over the limit of 3000000. Both sizes come to 2929 when divided by 1024 and rounded
  // down, so the message shows the same number for the image and for the limit.
  ShotCall big("[s](big.png)", {{".brevon/browser/big.png", std::string(3000001, 'x')}});
  Result r = big.Take();
  EXPECT_EQ(r.Content.size(), 1u);
  EXPECT_EQ(TextOf(r),
            "[s](big.png)\n\nbrowser: the screenshot is 2929 KB and was saved to .brevon/browser/big.png but not "
            "attached, because an image larger than 2929 KB would be re-sent on every later step.");

  // Exactly 3000000 bytes is still attached, so the limit is inclusive.
  ShotCall edge("[s](edge.png)", {{".brevon/browser/edge.png", std::string(3000000, 'x')}});
  EXPECT_EQ(edge.Take().Content.size(), 2u);
}

TEST(BrowserTool, Definition) {
  TempDir dir;
  auto def = NewBrowserTool(dir.workspace())->Definition();
  EXPECT_EQ(def.Name, "browser");
  EXPECT_FALSE(def.ReadOnly);
  // Parameters is JSON text and has to be parsed first. Arrays compare in order, so reordering the
  // actions in the schema fails this test too. Only action is required here; what each action
  // needs beyond that is enforced at call time, as Refusals checks.
  auto params = platform::json::Parse(def.Parameters).value();
  EXPECT_EQ(params["required"], platform::json::Value::array({"action"}));
  EXPECT_EQ(params["properties"]["action"]["enum"],
            platform::json::Value::array({"open", "snapshot", "click", "fill", "type", "press", "goto", "screenshot",
                                          "console", "requests", "close"}));
  EXPECT_EQ(params["properties"]["timeout_ms"]["type"], "integer");
}

// The real program against Debian's Chromium: a local page opened, its
// screenshot attached, the session closed. Needs what scripts/setup installs.
TEST(BrowserTool, RealBrowserSmoke) {
  // The CLI must be found and Chromium must be executable by this user. GTEST_SKIP returns from
  // the test, so nothing below runs without both.
  if (!LocalPlaywrightCLI(PlaywrightSearchStarts()) || ::access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "playwright-core or /usr/bin/chromium missing: run scripts/setup";
  }
  // The page comes from a loopback server, so no outside network is needed. Its title, button and
  // input value "ab" are what the later steps look for.
  testkit::LoopbackServer server([](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.header().Set("Content-Type", "text/html");
    w.Write(
        "<html><head><title>Smoke page</title></head><body><h1>Hello from the smoke test</h1>"
        "<button>Press me</button><input aria-label=\"Name\" value=\"ab\"></body></html>");
  });

  TempDir dir;
  auto tool = NewBrowserTool(dir.workspace());
  auto run = [&](const platform::json::Value& args) {
    auto r = tool->Execute(platform::Context::Background(), platform::json::Encode(args));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Result{});
  };
  // Opening also starts the browser, so it gets 120000 ms where the later steps get 60000.
  Result opened = run({{"action", "open"}, {"url", server.url() + "/"}, {"timeout_ms", 120000}});
  EXPECT_NE(TextOf(opened).find("Smoke page"), std::string::npos) << TextOf(opened);

  Result snap = run({{"action", "snapshot"}, {"timeout_ms", 60000}});
  EXPECT_NE(TextOf(snap).find("Press me"), std::string::npos) << TextOf(snap);

  // Typing goes into the element named by its ref, after what it holds.
  std::string ref;
  const std::string snapshot = TextOf(snap);
  // Takes the ref that follows the input's label in the snapshot: from `textbox "Name" [ref=e5]`
  // it cuts "e5", where 5 is the length of "[ref=". If either marker is missing, ref stays empty
  // and the assertion below prints the snapshot.
  if (size_t box = snapshot.find("textbox \"Name\""); box != std::string::npos) {
    if (size_t at = snapshot.find("[ref=", box); at != std::string::npos) {
      ref = snapshot.substr(at + 5, snapshot.find(']', at) - at - 5);
    }
  }
  ASSERT_FALSE(ref.empty()) << snapshot;
  Result typed = run({{"action", "type"}, {"ref", ref}, {"text", "cd"}, {"timeout_ms", 60000}});
  EXPECT_EQ(TextOf(typed).find("### Error"), std::string::npos) << TextOf(typed);
  Result after = run({{"action", "snapshot"}, {"timeout_ms", 60000}});
  // "cd" typed after the existing "ab" must read "abcd"; replacing the value or typing in front of
  // it would fail. The element is also expected to keep its ref between snapshots.
  EXPECT_NE(TextOf(after).find("[ref=" + ref + "]: abcd"), std::string::npos) << TextOf(after);

  Result shot = run({{"action", "screenshot"}, {"timeout_ms", 60000}});
  ASSERT_EQ(shot.Content.size(), 2u) << TextOf(shot);
  EXPECT_EQ(shot.Content[1].MimeType(), "image/png");
  auto png = platform::crypto::Base64Decode(shot.Content[1].Data());
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_NE(TextOf(shot).find(".playwright-cli/"), std::string::npos) << TextOf(shot);

  Result closed = run({{"action", "close"}, {"timeout_ms", 60000}});
  EXPECT_TRUE(TextOf(closed).ends_with("Browser session closed.")) << TextOf(closed);
}

// A turn that opened a page and never closed it: once its tool is gone,
// nothing of the session is left running.
TEST(BrowserTool, RealSessionEndsWithItsTool) {
  if (!LocalPlaywrightCLI(PlaywrightSearchStarts()) || ::access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "playwright-core or /usr/bin/chromium missing: run scripts/setup";
  }
  testkit::LoopbackServer server([](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.header().Set("Content-Type", "text/html");
    w.Write("<html><body>Left open</body></html>");
  });
  TempDir dir;
  // The name is computed independently of the tool, so the session's processes can still be looked
  // up after the tool is gone.
  const std::string session = BrowserSessionName(dir.path());
  auto tool = NewBrowserTool(dir.workspace());
  auto opened = tool->Execute(platform::Context::Background(),
                              platform::json::Encode(platform::json::Value{
                                  {"action", "open"}, {"url", server.url() + "/"}, {"timeout_ms", 120000}}));
  ASSERT_TRUE(opened.has_value());
  // The ids are collected while the session is running, because after the reset they are needed to
  // follow these exact processes to their end.
  const std::vector<int> pids = BrowserSessionProcesses(session);
  // The daemon, the browser and the browser's helpers.
  ASSERT_GT(pids.size(), 2u) << TextOf(*opened);

  // Drops the test's only handle on the tool without sending a close action, so ending the session
  // is left to destruction.
  tool.reset();
  // The process name in /proc/<pid>/stat is in parentheses and may contain ')' itself, so the last
  // one is used. In "123 (chrome) S 1" the state is two characters after it. A zombie (Z) counts
  // as gone, and so does a missing file, which reads as an empty string.
  auto lives = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  // Processes may take a moment to exit, so they are polled every 20 ms for up to 20 s; the loop
  // ends early once none is alive.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::any_of(pids.begin(), pids.end(), lives) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Whatever survives the wait fails the test and is then killed, so that it does not linger after
  // the test run.
  for (int pid : pids) {
    if (lives(pid)) {
      ADD_FAILURE() << "process " << pid << " of the session outlived the tool";
      ::kill(pid, SIGKILL);
    }
  }
  // Searching again by session name also catches processes that started after the ids were
  // collected.
  EXPECT_TRUE(BrowserSessionProcesses(session).empty());
}

}  // namespace
}  // namespace brevon::tools
