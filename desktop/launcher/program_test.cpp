// The program itself under a private X server: it opens its window, shows
// the interface, completes a turn typed into it, and closes cleanly when
// asked to stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/history/store.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/process.h"
#include "desktop/accounts/tokens.h"
#include "desktop/launcher/xvfb_test_util.h"
#include "testkit/fake_account.h"
#include "testkit/fake_gateway.h"

namespace brevon::launcher {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// What the program wrote, without waiting for helper processes that may
// still hold the pipe.
std::string Drain(int fd, int wait_ms = 2000) {
  std::string log;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  return log;
}

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls `done` until it holds or `timeout` passes; the machine may be busy,
// so callers give generous time-outs and nothing here depends on speed.
bool Eventually(std::chrono::seconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// Eventually, for a wait on the program: one that has ended cannot make
// `done` true any more, so the wait stops at once rather than at its
// time-out, and Ending says how it ended.
bool WhileRunning(const process::Process& program, std::chrono::seconds timeout, const std::function<bool()>& done) {
  bool met = false;
  Eventually(timeout, [&] { return (met = done()) || program.Status().has_value(); });
  return met;
}

std::string Ending(const process::Process& program) {
  const auto status = program.Status();
  if (!status) return "the program is still running\n";
  if (status->exited) return "the program exited with status " + std::to_string(status->code) + "\n";
  return "the program was ended by signal " + std::to_string(status->signal) + "\n";
}

// What the display shows, as a fingerprint of its pixels.
std::string ScreenPrint(const std::string& display) {
  return Capture("import -display " + display + " -window root rgb:- 2>/dev/null | md5sum");
}

// Waits until the display shows the same picture on two looks in a row:
// the page has painted what the last input or reply made it show.
bool Settled(const std::string& display) {
  std::string last = ScreenPrint(display);
  return Eventually(60s, [&] {
    std::string now = ScreenPrint(display);
    return std::exchange(last, now) == now;
  });
}

// Waits until the display no longer shows `before`, then until it settles.
bool ChangesFrom(const std::string& display, const std::string& before) {
  return Eventually(20s, [&] { return ScreenPrint(display) != before; }) && Settled(display);
}

// The processes named `name` whose working folder is `folder`.
std::vector<pid_t> ProcessesIn(const std::string& folder, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = platform::fs::ReadFile("/proc/" + pid + "/comm");
    if (!comm || *comm != name + "\n") continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink("/proc/" + pid + "/cwd", link_ec) == folder) found.push_back(std::stoi(pid));
  }
  return found;
}

// "user: <text>" and "assistant: <text>" for each message of a stored
// conversation, in order; other records are left out.
std::vector<std::string> StoredMessages(const std::string& jsonl) {
  std::vector<std::string> out;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    auto record = platform::json::Parse(line);
    if (!record || !record->is_object()) continue;
    const std::string type = record->value("type", "");
    if (type != "user/message" && type != "assistant/message") continue;
    std::string text;
    const auto payload = record->value("payload", platform::json::Value::object());
    for (const auto& part : payload.value("content", platform::json::Value::array())) {
      if (part.is_object()) text += part.value("text", "");
    }
    out.push_back(type.substr(0, type.find('/')) + ": " + text);
  }
  return out;
}

// The program's output so far; read on demand so waits can poll it.
class OutputLog {
 public:
  explicit OutputLog(int fd) : fd_(fd) {}
  const std::string& Read(int wait_ms = 200) {
    text_ += Drain(fd_, wait_ms);
    return text_;
  }
  size_t Count(std::string_view needle) { return launcher::Count(Read(), needle); }

 private:
  int fd_;
  std::string text_;
};

// A user's keyboard and mouse on a private display. xdotool sends through
// the X server's test extension, so the window receives the events as real
// input rather than as synthetic events that toolkits may ignore.
class XInput {
 public:
  explicit XInput(std::string display) : display_(std::move(display)) {}

  static bool Available() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

  // Every call is bounded: a --sync wait that never ends must not hang the
  // test.
  bool Run(const std::string& args) const {
    return std::system(("DISPLAY=" + display_ + " timeout 20 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  // The first visible top-level window titled `title`, or "".
  std::string FindWindow(const std::string& title) const {
    std::string ids = Capture("DISPLAY=" + display_ + " timeout 20 xdotool search --onlyvisible --name '^" + title +
                              "$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }

 private:
  std::string display_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevon-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = std::filesystem::canonical(tmpl);
    // A blinking caret would keep the screen from ever settling.
    std::filesystem::create_directories(home_ + "/.config/gtk-3.0");
    ASSERT_TRUE(
        platform::fs::WriteFile(home_ + "/.config/gtk-3.0/settings.ini", "[Settings]\ngtk-cursor-blink=false\n"));
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  process::Options Options(const std::string& display) {
    process::Options o;
    o.argv = {PROGRAM_EXE};
    o.env = process::Environ();
    process::SetEnv(o.env, "HOME", home_);
    process::SetEnv(o.env, "DISPLAY", display);
    process::SetEnv(o.env, "QUARNEL_BASE_URL", "http://127.0.0.1:9/v1");
    process::SetEnv(o.env, "QUARNEL_HTTP_LOG", "1");
    process::RemoveEnv(o.env, [](std::string_view n) { return n == "QUARNEL_STORE" || n == "WAYLAND_DISPLAY"; });
    // Keep the sanitizer's leak report out: GTK holds memory for good.
    process::SetEnv(o.env, "ASAN_OPTIONS", "detect_leaks=0");
    return o;
  }

  // A screenshot of the whole display, kept in the build folder, once the
  // page has painted.
  static void Screenshot(const std::string& display, const std::string& file) {
    EXPECT_TRUE(Settled(display));
    (void)std::system(("import -display " + display + " -window root " + file + " >/dev/null 2>&1").c_str());
  }

  // As a user's Ctrl-C or the session's logout would: the program alone,
  // not its web view's helper processes. It closes its window and runs its
  // shutdown steps.
  static void StopWith(int sig, process::Process& proc, OutputLog& out, int terminals) {
    ASSERT_EQ(::kill(proc.pid(), sig), 0);
    auto status = proc.WaitFor(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not stop";
    EXPECT_TRUE(status->Success()) << "exit " << status->ExitCode() << " signal " << status->signal;
    const std::string& log = out.Read(2000);
    EXPECT_NE(log.find("reridav: stopped " + std::to_string(terminals) + " background terminals"), std::string::npos)
        << log;
  }

  std::string home_;
};

// Ctrl-C and SIGTERM close the window as the user would: the program ends
// with status 0 after its shutdown steps.
TEST_F(ProgramTest, OpensItsWindowAndShutsDownInOrderOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    auto proc = process::Process::Start(Options(x.display()));
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    auto fd = (*proc)->TakeOutput();
    OutputLog out(fd.get());

    std::string tree;
    ASSERT_TRUE(WhileRunning(**proc, 180s,
                             [&] {
                               tree = Capture("xwininfo -display " + x.display() + " -root -tree 2>/dev/null");
                               return tree.find("\"Brevon AI Reridav\"") != std::string::npos;
                             }))
        << tree << Ending(**proc) << out.Read();
    // The store was opened under the home folder's default root.
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/.velto/projects"));
    // The page came through the program's scheme and called the API.
    EXPECT_TRUE(WhileRunning(**proc, 180s, [&] { return out.Count("http GET /api/") > 0; }))
        << Ending(**proc) << out.Read();
    if (sig == SIGTERM) Screenshot(x.display(), "program-test.png");
    StopWith(sig, **proc, out, 0);
  }
}

// One whole turn as a user makes it: the project is picked from the command
// palette, the prompt typed into the composer and sent with Enter; the model
// starts a background terminal, which the user allows from the keyboard,
// and its streamed answer ends up in the window and in the stored
// conversation. Ctrl-C then stops that terminal with the program.
TEST_F(ProgramTest, CompletesOneTurnTypedIntoItsWindow) {
  ASSERT_TRUE(XInput::Available()) << "xdotool is missing; scripts/setup installs it";
  const std::string workspace = home_ + "/harbour-notes";
  const std::string prompt = "What do the harbour notes say about tides?";
  const std::string reply = "The harbour notes say the tide turns at six.";
  std::filesystem::create_directories(workspace);
  ASSERT_TRUE(platform::fs::WriteFile(workspace + "/README.md", "# Harbour notes\n\nThe tide turns at six.\n"));
  // A project the store knows is listed at start-up, as after an earlier
  // session with that folder.
  auto st = history::Open(home_ + "/store");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto project = st->Project(workspace);
  ASSERT_TRUE(project.has_value()) << project.error().message();

  testkit::FakeGateway gw;
  gw.SetModels(nlohmann::json::array({{{"id", "worker"}}, {{"id", "pro"}}}));
  gw.PushChat(
      testkit::Reply::Stream(testkit::EventStream()
                                 .ToolCall(0, "call_1", "terminal", R"({"action":"start","command":"sleep 600"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw.PushChat(testkit::Reply::Stream(
      testkit::EventStream().Text("The harbour notes say ").Text("the tide turns at six.").Finish("stop").Done()));

  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const std::string& display = x.display();
  auto opts = Options(display);
  process::SetEnv(opts.env, "QUARNEL_STORE", home_ + "/store");
  process::SetEnv(opts.env, "QUARNEL_BASE_URL", gw.base_url());
  process::SetEnv(opts.env, "QUARNEL_API_KEY", "test-key");
  auto proc = process::Process::Start(opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto fd = (*proc)->TakeOutput();
  OutputLog out(fd.get());

  XInput input(display);
  std::string window;
  ASSERT_TRUE(WhileRunning(**proc, 180s, [&] { return !(window = input.FindWindow("Brevon AI Reridav")).empty(); }))
      << Ending(**proc) << out.Read();
  // Start-up is over once the interface has listed the projects, begun
  // loading their conversations and painted them.
  ASSERT_TRUE(WhileRunning(**proc, 180s, [&] { return out.Count("http GET /api/sessions\n") >= 1; }))
      << Ending(**proc) << out.Read();
  ASSERT_TRUE(Settled(display));

  // There is no window manager: the window takes the keyboard focus itself,
  // and a click on an empty part of the page leaves no field focused, so
  // keys typed before the palette is up are dropped rather than typed into
  // the composer.
  ASSERT_TRUE(input.Run("windowfocus --sync " + window));
  ASSERT_TRUE(input.Run("mousemove --window " + window + " 760 560 click 1"));
  ASSERT_TRUE(Settled(display));

  // Opening the project loads its conversations again. Any tail of the
  // project's name picks it alone in the palette, so keys lost before the
  // palette's field has the focus do no harm; when nothing opened, the
  // attempt is repeated.
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    const size_t loads = out.Count("http GET /api/sessions\n");
    std::string before = ScreenPrint(display);
    ASSERT_TRUE(input.Run("key --clearmodifiers ctrl+k"));
    if (!ChangesFrom(display, before)) continue;  // the palette did not open
    before = ScreenPrint(display);
    ASSERT_TRUE(input.Run("type --delay 60 harbour-notes"));
    ASSERT_TRUE(ChangesFrom(display, before));
    ASSERT_TRUE(input.Run("key Return"));
    opened = Eventually(20s, [&] { return out.Count("http GET /api/sessions\n") > loads; });
    if (!opened) {
      ASSERT_TRUE(input.Run("key Escape"));
      ASSERT_TRUE(Settled(display));
    }
  }
  ASSERT_TRUE(opened) << out.Read();
  ASSERT_TRUE(Settled(display));

  // Ctrl+N starts a conversation in the open project and focuses the
  // composer within the same key event, so the keys that follow land in it
  // however late the page paints; Enter sends. Sending is not repeated: a
  // second try after a slow first one would start a second turn.
  ASSERT_TRUE(input.Run("key --clearmodifiers ctrl+n"));
  ASSERT_TRUE(input.Run("key ctrl+a BackSpace"));
  const std::string composed = ScreenPrint(display);
  ASSERT_TRUE(input.Run("type --delay 40 '" + prompt + "'"));
  ASSERT_TRUE(ChangesFrom(display, composed));
  ASSERT_TRUE(input.Run("key Return"));
  const bool sent = Eventually(120s, [&] { return out.Count("http POST /api/turns") > 0; });
  // What the page showed says where the keys went.
  if (!sent) Screenshot(display, "program-turn-unsent.png");
  ASSERT_TRUE(sent) << "the page is in program-turn-unsent.png\n" << out.Read();

  // The gateway was asked with the configured key, the interface's model
  // and the prompt as the user's last message.
  ASSERT_TRUE(Eventually(60s, [&] { return !gw.Requests("/chat/completions").empty(); }));
  const auto chat = gw.Requests("/chat/completions").front();
  EXPECT_EQ(chat.Header("Authorization"), "Bearer test-key");
  auto body = chat.Json();
  EXPECT_EQ(body["model"], "worker");
  std::string last_user;
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user" || !m.contains("content")) continue;
    last_user = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  EXPECT_EQ(last_user, prompt) << body.dump();

  // The model's terminal waits for the user: "O" allows it once. The screen
  // does not settle while a turn runs (its clock ticks), so the key is
  // pressed again while the answer has not reached the program, in case the
  // dialog had not come up and taken the focus yet.
  bool allowed = false;
  for (int attempt = 0; attempt < 12 && !allowed; ++attempt) {
    ASSERT_TRUE(input.Run("key o"));
    allowed = Eventually(10s, [&] { return out.Count("/approve\n") > 0; });
  }
  ASSERT_TRUE(allowed) << out.Read();
  ASSERT_TRUE(Eventually(60s, [&] { return !ProcessesIn(workspace, "sleep").empty(); })) << out.Read();

  // The conversation on disk holds the prompt and the whole streamed reply.
  std::vector<std::string> messages;
  auto answered = [&] {
    auto sessions = project->Sessions();
    if (!sessions) return false;
    for (const auto& info : *sessions) {
      auto text = platform::fs::ReadFile(project->SessionPath(info.ID));
      if (text) messages = StoredMessages(*text);
      if (!messages.empty() && messages.back() == "assistant: " + reply) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(90s, answered)) << out.Read();
  EXPECT_EQ(messages.front(), "user: " + prompt);

  // After the turn the interface reloads the conversation from the server;
  // the screenshot then shows it as stored.
  ASSERT_TRUE(Eventually(60s, [&] { return out.Count("http GET /api/sessions/") > 0; })) << out.Read();
  Screenshot(display, "program-turn.png");
  EXPECT_EQ(gw.Requests("/chat/completions").size(), 2u);

  // The terminal outlived the turn; it does not outlive the program.
  EXPECT_EQ(ProcessesIn(workspace, "sleep").size(), 1u);
  StopWith(SIGINT, **proc, out, 1);
  EXPECT_TRUE(Eventually(30s, [&] { return ProcessesIn(workspace, "sleep").empty(); }));
}

// A due task of the schedule file runs through the program's own scheduler
// with the key in the program's environment: the key reaches the gateway as
// the program's credential and nowhere else. The program's environment block
// no longer holds it, the task's commands that go looking for it are refused,
// and the requests that carry the refusals to the model do not hold it.
// Writes a schedule file under <home>/store whose one task, in
// <home>/nightly, was due long ago; returns the task's folder.
std::string ScheduleDueTask(const std::string& home, bool allow_file_writes) {
  const std::string workspace = home + "/nightly";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(home + "/store/schedules");
  const nlohmann::json task = {
      {"mcp_tools", nullptr},   {"cloud_project_id", ""}, {"allow_file_writes", allow_file_writes},
      {"id", "task-1"},         {"name", "Nightly"},      {"prompt", "Look around the folder."},
      {"workspace", workspace}, {"model", "worker"},      {"account_id", ""},
      {"frequency", "once"},    {"timezone", ""},         {"next_run_at", "2001-01-01T00:00:00Z"},
      {"enabled", true},        {"revision", 1},
  };
  EXPECT_TRUE(platform::fs::WriteFile(
      home + "/store/schedules/schedules.json",
      nlohmann::json{{"tasks", nlohmann::json::array({task})}, {"runs", nlohmann::json::array()}}.dump()));
  return workspace;
}

// The texts of the tool results the model was sent in one request, by call id.
std::map<std::string, std::string> ToolResultsIn(const nlohmann::json& request) {
  std::map<std::string, std::string> results;
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") != "tool") continue;
    results[m.value("tool_call_id", "")] =
        m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return results;
}

TEST_F(ProgramTest, AScheduledTaskCannotReachTheProgramsKey) {
  const std::string key = "sk-program-scrub-0123456789abcdef";
  ScheduleDueTask(home_, false);

  testkit::FakeGateway gw;
  gw.SetModels(nlohmann::json::array({{{"id", "worker"}}}));
  gw.PushChat(testkit::Reply::Stream(
      testkit::EventStream()
          .ToolCall(0, "c1", "bash", R"({"command":"grep -a -o -h 'QUARNEL_API_KEY=[^ ]*' /proc/*/environ"})")
          .ToolCall(1, "c2", "bash", R"({"command":"cat /proc/[0-9]*/environ"})")
          .Finish("tool_calls")
          .Done()));
  gw.PushChat(testkit::Reply::Stream(testkit::EventStream().Text("Nothing to report.").Finish("stop").Done()));

  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto opts = Options(x.display());
  process::SetEnv(opts.env, "QUARNEL_STORE", home_ + "/store");
  process::SetEnv(opts.env, "QUARNEL_BASE_URL", gw.base_url());
  process::SetEnv(opts.env, "QUARNEL_API_KEY", key);
  auto proc = process::Process::Start(opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto fd = (*proc)->TakeOutput();
  OutputLog out(fd.get());

  // The scheduler starts with the window, and the task is due at its first
  // tick; the run is over once the model has had its second request.
  ASSERT_TRUE(WhileRunning(**proc, 240s, [&] { return gw.Requests("/chat/completions").size() >= 2; }))
      << Ending(**proc) << out.Read();
  const auto environ_block = platform::fs::ReadFile("/proc/" + std::to_string((*proc)->pid()) + "/environ");
  ASSERT_TRUE(environ_block.has_value()) << environ_block.error().message();
  EXPECT_EQ(environ_block->find(key), std::string::npos);
  EXPECT_NE(environ_block->find("QUARNEL_BASE_URL=" + gw.base_url()), std::string::npos);

  const auto chats = gw.Requests("/chat/completions");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].Header("Authorization"), "Bearer " + key);
  EXPECT_EQ(chats[1].body.find(key), std::string::npos);
  std::vector<std::string> refused;
  for (const auto& [id, text] : ToolResultsIn(chats[1].Json())) {
    if (text.starts_with("Permission denied: this scheduled task was not granted file-write permission.")) {
      refused.push_back(id);
    }
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"c1", "c2"})) << chats[1].body;

  // The run is recorded as done, not left running.
  ASSERT_TRUE(Eventually(60s, [&] {
    auto text = platform::fs::ReadFile(home_ + "/store/schedules/schedules.json");
    return text && text->find("\"status\":\"completed\"") != std::string::npos;
  })) << platform::fs::ReadFile(home_ + "/store/schedules/schedules.json").value_or("");
  StopWith(SIGTERM, **proc, out, 0);
}

// A due task that may write, run by the program's own scheduler: what it
// writes stays in its folder, whichever way the model reaches for the
// folder above, and the run still ends as recorded.
TEST_F(ProgramTest, AScheduledTaskThatMayWriteChangesNothingOutsideItsFolder) {
  const std::string workspace = ScheduleDueTask(home_, true);
  ASSERT_TRUE(platform::fs::WriteFile(workspace + "/notes.txt", "n"));

  testkit::FakeGateway gw;
  gw.SetModels(nlohmann::json::array({{{"id", "worker"}}}));
  gw.PushChat(testkit::Reply::Stream(testkit::EventStream()
                                         .ToolCall(0, "c1", "bash", R"({"command":"cp -t .. notes.txt"})")
                                         .ToolCall(1, "c2", "bash", R"({"command":"touch ../escaped"})")
                                         .ToolCall(2, "c3", "write", R"({"path":"../outside.txt","content":"x"})")
                                         .ToolCall(3, "c4", "write", R"({"path":"inside.txt","content":"kept"})")
                                         .Finish("tool_calls")
                                         .Done()));
  gw.PushChat(testkit::Reply::Stream(testkit::EventStream().Text("Done.").Finish("stop").Done()));

  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto opts = Options(x.display());
  process::SetEnv(opts.env, "QUARNEL_STORE", home_ + "/store");
  process::SetEnv(opts.env, "QUARNEL_BASE_URL", gw.base_url());
  auto proc = process::Process::Start(opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto fd = (*proc)->TakeOutput();
  OutputLog out(fd.get());

  ASSERT_TRUE(WhileRunning(**proc, 240s, [&] { return gw.Requests("/chat/completions").size() >= 2; }))
      << Ending(**proc) << out.Read();
  const auto chats = gw.Requests("/chat/completions");
  const auto results = ToolResultsIn(chats[1].Json());
  for (const char* id : {"c1", "c2"}) {
    ASSERT_TRUE(results.contains(id)) << chats[1].body;
    EXPECT_TRUE(
        results.at(id).starts_with("Permission denied: this scheduled task may only change files inside its folder."))
        << id << ": " << results.at(id);
  }
  ASSERT_TRUE(results.contains("c3")) << chats[1].body;
  EXPECT_FALSE(results.at("c3").starts_with("Saved")) << results.at("c3");

  EXPECT_FALSE(std::filesystem::exists(home_ + "/notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/escaped"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/outside.txt"));
  EXPECT_EQ(platform::fs::ReadFile(workspace + "/inside.txt").value_or(""), "kept");

  ASSERT_TRUE(Eventually(60s, [&] {
    auto text = platform::fs::ReadFile(home_ + "/store/schedules/schedules.json");
    return text && text->find("\"status\":\"completed\"") != std::string::npos;
  })) << platform::fs::ReadFile(home_ + "/store/schedules/schedules.json").value_or("");
  StopWith(SIGTERM, **proc, out, 0);
}

TEST_F(ProgramTest, WithoutADisplayItFailsWithOneLine) {
  auto opts = Options(":999");
  auto proc = process::Process::Start(opts);
  ASSERT_TRUE(proc.has_value());
  auto out = (*proc)->TakeOutput();
  auto status = (*proc)->WaitFor(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ExitCode(), 1);
  std::string log = Drain(out.get());
  EXPECT_NE(log.find("no display is available"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A second program started while the first runs stops at its schedules,
// with one line and without a window; the first goes on and keeps its lock.
TEST_F(ProgramTest, SecondInstanceExitsWithoutAWindow) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto first = process::Process::Start(Options(x.display()));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto fd = (*first)->TakeOutput();
  OutputLog out(fd.get());
  auto windows = [&] {
    return Count(Capture("xwininfo -display " + x.display() + " -root -tree 2>/dev/null"), "\"Brevon AI Reridav\"");
  };
  ASSERT_TRUE(WhileRunning(**first, 180s, [&] { return windows() > 0; })) << Ending(**first) << out.Read();
  const size_t shown = windows();

  auto second = process::Process::Start(Options(x.display()));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto second_out = (*second)->TakeOutput();
  auto status = (*second)->WaitFor(60s);
  ASSERT_TRUE(status.has_value()) << "the second instance did not stop";
  EXPECT_EQ(status->ExitCode(), 1);
  std::string log = Drain(second_out.get());
  EXPECT_NE(log.find("local schedules are already open in another Brevon AI instance"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(windows(), shown);
  EXPECT_FALSE(platform::fs::FileLock::TryLock(home_ + "/.velto/schedules/schedules.lock").has_value());

  StopWith(SIGTERM, **first, out, 0);
  EXPECT_TRUE(platform::fs::FileLock::TryLock(home_ + "/.velto/schedules/schedules.lock").has_value());
}

// The local stores are opened before the window: only a second instance
// holding one's lock ends start-up, with one line. A damaged schedules.json
// or skill index.json costs only that store: start-up goes on to the window
// (here: no display, its one failure), the log names the file and what is
// wrong with it, and the file stays as it was.
TEST_F(ProgramTest, OnlyASecondInstanceStopsStartUpAtTheStores) {
  const std::string schedules = home_ + "/.velto/schedules";
  const std::string skills = home_ + "/.velto/skills";
  std::filesystem::create_directories(schedules);
  std::filesystem::create_directories(skills);
  // Starts the program without a display and gives back its whole log; the
  // stores are opened before the window, which then fails with status 1.
  auto start_up_log = [this]() -> std::string {
    auto proc = process::Process::Start(Options(":999"));
    if (!proc.has_value()) return "start failed: " + proc.error().message();
    auto out = (*proc)->TakeOutput();
    auto status = (*proc)->WaitFor(60s);
    if (!status.has_value()) return "did not stop";
    EXPECT_EQ(status->ExitCode(), 1);
    return Drain(out.get());
  };
  {
    auto held = platform::fs::FileLock::TryLock(skills + "/skills.lock");
    ASSERT_TRUE(held.has_value());
    std::string log = start_up_log();
    EXPECT_NE(log.find("local skills are already open in another Brevon AI instance"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  struct Damage {
    const char* name;
    std::string file;  // "" leaves that store alone
    std::string contents;
    std::string says;
  };
  const std::string tasks_file = schedules + "/schedules.json";
  const std::string index_file = skills + "/index.json";
  const std::vector<Damage> damages = {
      {"schedules.json cut short", tasks_file, R"({"tasks":[{"id":"t1",)",
       "reridav: Local tasks are unavailable: " + tasks_file + " could not be read (it is not valid JSON"},
      {"schedules.json of the wrong shape", tasks_file, R"({"tasks":{}})",
       "reridav: Local tasks are unavailable: " + tasks_file + R"( could not be read (its "tasks" is not a list).)"},
      {"index.json cut short", index_file, R"({"skills":[oops)",
       "reridav: Personal skills are unavailable: " + index_file + " could not be read (it is not valid JSON"},
      {"index.json of the wrong shape", index_file, "[]",
       "reridav: Personal skills are unavailable: " + index_file +
           " could not be read (it does not hold a JSON object)."},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::filesystem::remove(tasks_file);
    std::filesystem::remove(index_file);
    ASSERT_TRUE(platform::fs::WriteFile(d.file, d.contents));
    std::string log = start_up_log();
    EXPECT_NE(log.find(d.says), std::string::npos) << log;
    EXPECT_NE(log.find("move it aside and restart Brevon AI Reridav"), std::string::npos) << log;
    EXPECT_NE(log.find("no display is available"), std::string::npos) << "start-up went on to the window\n" << log;
    EXPECT_EQ(*platform::fs::ReadFile(d.file), d.contents);
  }
}

// An account signed in at an earlier run is read from the vault at start-up:
// the interface finds it signed in and its usage is read from the account
// service with that account's token.
TEST_F(ProgramTest, SignedInAccountFromTheVaultReachesTheAccountService) {
  testkit::FakeAccountService svc;
  auto issued = svc.Issue(testkit::FakeAccountService::Profile("7", "acct_1"));
  accounts::Tokens t;
  t.AccessToken = issued.access_token;
  t.RefreshToken = issued.refresh_token;
  t.TokenType = "Bearer";
  t.ExpiresAt = std::chrono::system_clock::now() + 1h;
  t.Subject = "7";
  t.AccountID = "acct_1";
  ASSERT_TRUE(platform::fs::MkdirAll(home_ + "/.velto", 0700));
  ASSERT_TRUE(
      platform::fs::WriteFile(home_ + "/.velto/session.json", accounts::EncodeVault(accounts::Vault::Of(t)), 0600));

  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto opts = Options(x.display());
  process::SetEnv(opts.env, "QUARNEL_AUTH_URL", svc.base_url());
  // No keyring answers here, so the vault is the file.
  process::SetEnv(opts.env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_ + "/no-bus");
  auto proc = process::Process::Start(opts);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto fd = (*proc)->TakeOutput();
  OutputLog out(fd.get());

  ASSERT_TRUE(WhileRunning(**proc, 180s, [&] { return !svc.Requests("/app/v1/usage/windows").empty(); }))
      << Ending(**proc) << out.Read();
  auto usage = svc.Requests("/app/v1/usage/windows");
  EXPECT_EQ(usage[0].Header("Authorization"), "Bearer " + issued.access_token);
  EXPECT_GE(out.Count("http GET /api/auth/status"), 1) << out.Read();
  StopWith(SIGTERM, **proc, out, 0);
}

}  // namespace
}  // namespace brevon::launcher
