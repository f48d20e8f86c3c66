/*
 * Checks local scheduled tasks from the pure helpers up to the file on disk. The first tests feed
 * tables of cases to the next-run arithmetic, the tool selection and the JSON conversion. The rest
 * share a fixture with a temporary folder: they put a schedules.json there, open a Store over it,
 * in some cases change it through Begin, Add and Commit, and compare the Snapshot in memory with
 * the bytes on disk. An open store holds a lock on its folder, so it has to be destroyed before
 * another opening of the same folder can succeed.
 */
#include "desktop/schedules/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "desktop/schedules/test_util.h"
#include "testkit/read_only.h"
#include "testkit/temp_dir.h"

namespace brevon::schedules {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;

// Dereferences the parse result without a check, so it is meant for well-formed literals.
SysTime At(std::string_view rfc3339) { return *platform::timefmt::ParseRFC3339(rfc3339); }
std::string Text(SysTime t) { return platform::timefmt::FormatRFC3339Nano(t); }

// Only the frequency, the zone and the due time are set on the task, so nothing else can influence
// the result.
TEST(NextLocal, FollowsTheCadenceInTheTasksZone) {
  struct Case {
    const char* name;
    const char* frequency;
    const char* zone;
    const char* next_run;
    const char* now;
    const char* want;
  };
  // Daily and weekly tasks keep their wall-clock time and skip the slots already missed. Due
  // 2026-06-10 13:00Z and looked at on 2026-06-13 15:30Z, a daily task has missed that day's
  // 13:00Z slot too, so the answer is 2026-06-14 13:00Z. The weekly one due Monday 2026-05-04 goes
  // to Monday 2026-06-15, the first Monday after the given now. Hourly adds an hour to now
  // instead, so 10:40 gives 11:40, not 11:00.
  const Case cases[] = {
      // 09:00 in New York is 14:00Z in winter and 13:00Z in summer.
      {"daily into summer time", "daily", "America/New_York", "2026-03-07T14:00:00Z", "2026-03-07T14:00:20Z",
       "2026-03-08T13:00:00Z"},
      {"daily in summer time", "daily", "America/New_York", "2026-03-08T13:00:00Z", "2026-03-08T13:00:20Z",
       "2026-03-09T13:00:00Z"},
      {"daily into winter time", "daily", "America/New_York", "2026-10-31T13:00:00Z", "2026-10-31T13:00:20Z",
       "2026-11-01T14:00:00Z"},
      {"weekly across the change", "weekly", "America/New_York", "2026-03-04T14:00:00Z", "2026-03-04T14:01:00Z",
       "2026-03-11T13:00:00Z"},
      {"daily due three days ago runs once", "daily", "America/New_York", "2026-06-10T13:00:00Z",
       "2026-06-13T15:30:00Z", "2026-06-14T13:00:00Z"},
      {"daily due long ago, slot still ahead today", "daily", "UTC", "2020-01-01T09:00:00Z", "2026-06-13T08:00:00Z",
       "2026-06-13T09:00:00Z"},
      {"weekly due weeks ago keeps its weekday", "weekly", "", "2026-05-04T09:00:00Z", "2026-06-10T12:00:00Z",
       "2026-06-15T09:00:00Z"},
      {"hourly counts from when it fired", "hourly", "America/New_York", "2026-06-13T10:00:00Z", "2026-06-13T10:40:00Z",
       "2026-06-13T11:40:00Z"},
      {"once keeps its time", "once", "UTC", "2026-06-13T10:00:00Z", "2026-06-13T10:00:05Z", "2026-06-13T10:00:00Z"},
      {"a zone that does not load is UTC", "daily", "Mars/Olympus", "2026-06-13T09:00:00Z", "2026-06-13T09:00:05Z",
       "2026-06-14T09:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalTask t;
    t.Frequency = c.frequency;
    t.Timezone = c.zone;
    t.NextRun = At(c.next_run);
    EXPECT_EQ(Text(NextLocal(At(c.now), t)), c.want);
  }
}

TEST(NextLocal, TimezoneNames) {
  for (const char* ok : {"", "UTC", "Local", "America/New_York", "Europe/Berlin"}) EXPECT_TRUE(TimezoneLoads(ok)) << ok;
  // The refused names are an unknown zone, a path that climbs out of a zone folder, and a real
  // zone spelled in lower case with a trailing space.
  for (const char* bad : {"Mars/Olympus", "../../etc/passwd", "america/new_york "})
    EXPECT_FALSE(TimezoneLoads(bad)) << bad;
}

TEST(LocalMCPSelection, ChecksAndQualifiesTheTools) {
  // Connection ids of 26 characters are accepted; the table of errors below shows 25 being
  // refused.
  const std::string a(26, 'a'), b(26, 'b');
  auto sel = LocalMCPSelection(MCPToolTable{{b, {"search"}}, {a, {"lookup", "search"}}});
  ASSERT_TRUE(sel) << sel.error().message();
  EXPECT_EQ(sel->ConnectionIDs, (std::vector<std::string>{a, b}));
  // The last part of a qualified name depends on the tool alone: b offers only "search", and its
  // ending turns up under a as well. Under a that ending comes first although "lookup" was listed
  // first, so the result does not follow the order of the table's lists.
  EXPECT_EQ(sel->ToolNames,
            (std::vector<std::string>{"mcp_" + a + "_2419329067823cab", "mcp_" + a + "_29a1af58c1382740",
                                      "mcp_" + b + "_2419329067823cab"}));
  // No table and an empty table both mean that no tools were chosen, which is not an error.
  auto none = LocalMCPSelection(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ConnectionIDs.empty() && none->ToolNames.empty());
  EXPECT_TRUE(LocalMCPSelection(MCPToolTable{})->ToolNames.empty());

  // Builds valid 26-character ids: 24 times 'c' and two letters that count in base 26, so
  // connection 0 ends in "aa" and connection 10 in "ak". Tool names repeat between connections,
  // which is allowed, since only repeats within one connection are refused.
  auto many = [](int connections, int tools_each) {
    MCPToolTable t;
    for (int c = 0; c < connections; ++c) {
      std::string id = std::string(24, 'c') + static_cast<char>('a' + c / 26) + static_cast<char>('a' + c % 26);
      for (int i = 0; i < tools_each; ++i) t[id].push_back("tool" + std::to_string(i));
    }
    return t;
  };
  // Four connections with ten tools each reach the limit of 40 exactly. One more tool on a fifth
  // connection makes 41 while the number of connections stays under its own limit, so only the
  // tool limit can refuse the table.
  MCPToolTable forty_one = many(4, 10);
  forty_one[std::string(26, 'z')] = {"one"};
  struct Case {
    const char* name;
    MCPToolTable table;
    const char* error;
  };
  // Where a limit is tested, the case goes one step past it, and each message shows which rule
  // caught the table.
  const Case cases[] = {
      {"eleven connections", many(11, 1), "choose up to 10 MCP servers"},
      {"forty-one tools", forty_one, "choose up to 40 MCP tools"},
      {"short connection id",
       {{std::string(25, 'a'), {"x"}}},
       "select at least one available tool for each MCP server"},
      {"empty tool list", {{a, {}}}, "select at least one available tool for each MCP server"},
      {"same tool twice", {{a, {"x", "x"}}}, "choose distinct available MCP tools"},
      {"empty tool name", {{a, {""}}}, "choose distinct available MCP tools"},
      {"tool name of 101 bytes", {{a, {std::string(101, 't')}}}, "choose distinct available MCP tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LocalMCPSelection(c.table);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The limits themselves still pass: 10 connections with 4 tools each are 40 tools, and a tool
  // name may have 100 bytes.
  EXPECT_TRUE(LocalMCPSelection(many(10, 4)));
  EXPECT_TRUE(LocalMCPSelection(MCPToolTable{{a, {std::string(100, 't')}}}));
}

TEST(LocalTaskJson, RoundTripsTheRecords) {
  // The comparison below is byte for byte, so the keys stand in the order the encoder writes them
  // and the fraction has no trailing zeros.
  const std::string text =
      R"({"mcp_tools":{"c1":["a","b"]},"cloud_project_id":"p1","allow_file_writes":true,"id":"t1","name":"Nightly",)"
      R"("prompt":"Check","workspace":"/w","model":"pro","account_id":"u|a","frequency":"daily","timezone":"UTC",)"
      R"("next_run_at":"2026-06-13T09:00:00.5Z","enabled":true,"revision":3})";
  auto task = LocalTaskFromJson(*platform::json::Parse(text));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(platform::json::Encode(ToJson(*task)), text);
  // Another offset reads as the same instant.
  auto shifted = LocalTaskFromJson(platform::json::Value{{"next_run_at", "2026-06-13T11:00:00.5+02:00"}});
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->NextRun, task->NextRun);
  // The first 16 characters end inside the word null: a task without a tool table writes null, not
  // an empty object.
  EXPECT_EQ(platform::json::Encode(ToJson(LocalTask{})).substr(0, 16), R"({"mcp_tools":nul)");

  // One field of the wrong kind fails the whole record instead of falling back to a default: a
  // time that does not parse, a fractional revision, a string for a tool list, a string for a
  // flag, and an array in place of the record.
  for (const char* bad : {R"({"next_run_at":"tomorrow"})", R"({"revision":1.5})", R"({"mcp_tools":{"c":"x"}})",
                          R"({"enabled":"yes"})", "[]"}) {
    EXPECT_FALSE(LocalTaskFromJson(*platform::json::Parse(bad))) << bad;
  }

  // While a run has no completion time its key is left out altogether. The start time keeps all
  // nine digits of its fraction.
  LocalTaskRun run;
  run.ID = "r1";
  run.Status = "running";
  run.StartedAt = At("2026-06-13T09:00:00.123456789Z");
  EXPECT_EQ(platform::json::Encode(ToJson(run)),
            R"({"id":"r1","task_id":"","session_id":"","status":"running","text":"","error":"",)"
            R"("started_at":"2026-06-13T09:00:00.123456789Z"})");
  run.CompletedAt = At("2026-06-13T09:01:00Z");
  auto back = LocalTaskRunFromJson(*platform::json::Parse(platform::json::Encode(ToJson(run))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CompletedAt, run.CompletedAt);
  EXPECT_EQ(back->StartedAt, run.StartedAt);
}

// The start time is written back with the offset it was posted with, and
// years the clock cannot count still read: far ahead is never due, far back
// is in the past.
TEST(LocalTaskJson, NextRunKeepsWhatWasPosted) {
  struct Case {
    const char* posted;
    const char* written;
    bool future;
  };
  // Writing back tidies the notation but keeps the offset: .50 becomes .5 and +00:00 becomes Z. A
  // signed 64-bit count of nanoseconds from 1970 spans roughly the years 1677 to 2262, so the rows
  // for 2300, 9999, 1 and 1600 lie outside it and still have to land on the right side of now.
  const Case cases[] = {
      {"2030-06-13T11:00:00.50+02:00", "2030-06-13T11:00:00.5+02:00", true},
      {"2030-06-13T04:30:00-05:30", "2030-06-13T04:30:00-05:30", true},
      {"2030-06-13T09:00:00+00:00", "2030-06-13T09:00:00Z", true},
      {"2300-01-01T00:00:00+01:00", "2300-01-01T00:00:00+01:00", true},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", true},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", false},
      {"1600-05-05T10:00:00-03:00", "1600-05-05T10:00:00-03:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posted);
    auto task = LocalTaskFromJson(platform::json::Value{{"next_run_at", c.posted}});
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(ToJson(*task)["next_run_at"], c.written);
    EXPECT_EQ(task->NextRun > std::chrono::system_clock::now(), c.future);
  }
  // A time the program sets replaces the posted one, in UTC.
  auto task = LocalTaskFromJson(platform::json::Value{{"next_run_at", "2030-06-13T11:00:00+02:00"}});
  ASSERT_TRUE(task);
  // 11:00+02:00 is 09:00Z, so an hour later is 10:00Z. The changed instant no longer matches the
  // posted text, and the old offset must not come back.
  task->NextRun += 1h;
  EXPECT_EQ(ToJson(*task)["next_run_at"], "2030-06-13T10:00:00Z");
}

// Gives each test its own temporary directory. The schedules folder inside it is not created here,
// so a test that needs a file there before the first opening calls MkdirAll itself.
class LocalSchedulesTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_ / "schedules"; }
  std::string File() const { return Folder() + "/schedules.json"; }
  testkit::TempDir dir_{"brevon-schedules"};
};

TEST_F(LocalSchedulesTest, OpensEmptyAndWritesTheFile) {
  auto s = Store::Open(Folder());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*fs::ReadFile(File()), R"({"tasks":[],"runs":[]})");
  // Masking with perms::all compares just the nine permission bits and ignores special ones, such
  // as a set-group-ID bit a folder can inherit from its parent.
  EXPECT_EQ(std::filesystem::status(Folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LocalSchedulesTest, OneOpeningAtATime) {
  auto first = Store::Open(Folder());
  ASSERT_TRUE(first);
  auto second = Store::Open(Folder());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kSchedulesLockedText);
  // Destroying the store is what gives up the lock, so the next opening has to come after this
  // line.
  first->reset();
  EXPECT_TRUE(Store::Open(Folder())) << "the lock goes with the store";
}

TEST_F(LocalSchedulesTest, RepairsRunsLeftRunningAndWritesThemBack) {
  ASSERT_TRUE(fs::MkdirAll(Folder()));
  // Two tasks show that the repair stays narrow: r2 is still marked running and belongs to t1,
  // while r1 of t2 has completed. Only r2 and t1 may change.
  const std::string before =
      R"({"tasks":[{"id":"t1","enabled":true,"next_run_at":"2026-06-13T09:00:00Z"},)"
      R"({"id":"t2","enabled":true,"next_run_at":"2026-06-13T09:00:00Z"}],)"
      R"("runs":[{"id":"r2","task_id":"t1","status":"running","started_at":"2026-06-13T09:00:00Z"},)"
      R"({"id":"r1","task_id":"t2","status":"completed","started_at":"2026-06-12T09:00:00Z"}]})";
  ASSERT_TRUE(fs::WriteFile(File(), before));
  auto s = Store::Open(Folder());
  ASSERT_TRUE(s) << s.error().message();
  const Lists lists = (*s)->Snapshot();
  ASSERT_EQ(lists.runs.size(), 2u);
  EXPECT_EQ(lists.runs[0].Status, "needs_attention");
  EXPECT_EQ(lists.runs[0].Error, kInterruptedRunText);
  EXPECT_EQ(lists.runs[1].Status, "completed");
  EXPECT_FALSE(lists.tasks[0].Enabled);
  EXPECT_TRUE(lists.tasks[1].Enabled);
  // Reading the file again shows that the repair reached the disk and not only the lists in
  // memory.
  auto written = platform::json::Parse(*fs::ReadFile(File()));
  EXPECT_EQ((*written)["runs"][0]["status"], "needs_attention");
  EXPECT_EQ((*written)["tasks"][0]["enabled"], false);
}

TEST_F(LocalSchedulesTest, UnreadableHistoryIsLeftAlone) {
  ASSERT_TRUE(fs::MkdirAll(Folder()));
  // In turn: broken syntax, an object where the list of tasks belongs, a run whose time does not
  // parse, a top level that is not an object, text after a complete document, and two documents in
  // a row.
  for (const std::string bad : {R"({"tasks":[oops)", R"({"tasks":{}})", R"({"runs":[{"started_at":"soon"}]})", "7",
                                R"({"tasks":[],"runs":[]} left over)", R"({"tasks":[]}{"runs":[]})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(fs::WriteFile(File(), bad));
    auto s = Store::Open(Folder());
    ASSERT_FALSE(s);
    EXPECT_TRUE(platform::Is(s.error(), ErrSchedulesUnreadable()));
    // One sentence for the person: the file, what is wrong, what to do.
    EXPECT_TRUE(s.error().message().starts_with("Local tasks are unavailable: " + File() + " could not be read ("))
        << s.error().message();
    EXPECT_TRUE(s.error().message().ends_with(
        "). The file was left as it is; move it aside and restart Brevon AI Reridav to start again without local "
        "tasks."))
        << s.error().message();
    EXPECT_EQ(*fs::ReadFile(File()), bad);
  }
  std::filesystem::remove(File());
  EXPECT_TRUE(Store::Open(Folder())) << "a failed opening releases the lock";
}

// Renaming a new file over an old one changes the inode number even when the bytes are equal, so
// an unchanged number shows that the file was not replaced. A failed stat gives 0.
ino_t InodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file that needs nothing is neither rewritten nor stripped of keys this
// version does not know; a repair is written with those keys kept.
TEST_F(LocalSchedulesTest, StartUpWritesOnlyARepairAndKeepsUnknownKeys) {
  ASSERT_TRUE(fs::MkdirAll(Folder()));
  const std::string calm =
      R"({"tasks":[{"id":"t1","enabled":true,"next_run_at":"2026-06-13T09:00:00Z"}],)"
      R"("runs":[{"id":"r1","task_id":"t1","status":"completed","started_at":"2026-06-12T09:00:00Z"}],)"
      R"("later":{"kept":[1,2]}})";
  ASSERT_TRUE(fs::WriteFile(File(), calm));
  const ino_t before = InodeOf(File());
  {
    // The block destroys the store at its end, which releases the lock for the second opening
    // further down.
    auto s = Store::Open(Folder());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->unsaved());
  }
  EXPECT_EQ(InodeOf(File()), before) << "an unchanged file is not replaced";
  EXPECT_EQ(*fs::ReadFile(File()), calm);

  std::string running = calm;
  // Swaps the nine characters of "completed", which occurs once in the text, for "running", so the
  // only difference from the calm file is a run that needs repair.
  running.replace(running.find("completed"), 9, "running");
  ASSERT_TRUE(fs::WriteFile(File(), running));
  auto s = Store::Open(Folder());
  ASSERT_TRUE(s) << s.error().message();
  auto written = platform::json::Parse(*fs::ReadFile(File()));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["runs"][0]["status"], "needs_attention");
  EXPECT_EQ((*written)["later"], platform::json::Value::parse(R"({"kept":[1,2]})"));
  // A later change goes through a save of its own, which has to carry the unknown key along as the
  // repair did.
  auto tx = (*s)->Begin();
  tx.Add(testing::TaskOf("t2", ""));
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ((*platform::json::Parse(*fs::ReadFile(File())))["later"]["kept"][1], 2) << "kept by every save";
}

// A store that cannot be written costs no start: the repair waits in memory
// and the failure is kept for the caller to report. Only a lock held by
// another holder reads as another instance.
TEST_F(LocalSchedulesTest, ReadOnlyOrFullStoreStillOpens) {
  ASSERT_TRUE(fs::MkdirAll(Folder()));
  const std::string running =
      R"({"tasks":[{"id":"t1","enabled":true,"next_run_at":"2026-06-13T09:00:00Z"}],)"
      R"("runs":[{"id":"r1","task_id":"t1","status":"running","started_at":"2026-06-12T09:00:00Z"}]})";
  ASSERT_TRUE(fs::WriteFile(File(), running));
  // On a read-only disk the lock file cannot be created, but one that is already there can still
  // be locked.
  ASSERT_TRUE(fs::WriteFile(Folder() + "/schedules.lock", ""));
  ASSERT_TRUE(fs::MkdirAll(dir_ / "bare"));
  {
    // With a limit of 0 not one byte can be written to a file. The store is declared after the
    // limit and so destroyed before it, which means that closing the store happens while writes
    // still fail.
    testing::FileSizeLimit full(0);
    auto s = Store::Open(Folder());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->unsaved());
    EXPECT_EQ((*s)->Snapshot().runs[0].Status, "needs_attention");
  }
  EXPECT_EQ(*fs::ReadFile(File()), running);

  // The checks report by number: 1 for a store that did not open, 2 for a repair missing from
  // memory or not marked unsaved, 3 for the lock, 4 for the bare folder, and 0 when all of them
  // held.
  const int code = testkit::RunWithReadOnly(dir_.path(), [&] {
    auto s = Store::Open(Folder());
    if (!s) return 1;
    if (!(*s)->unsaved() || (*s)->Snapshot().runs[0].Status != "needs_attention") return 2;
    // A second opening still finds the first one's lock.
    auto second = Store::Open(Folder());
    if (second || second.error().message() != kSchedulesLockedText) return 3;
    // Without a lock file there is nothing to lock on a read-only disk, and
    // the error says so.
    auto bare = Store::Open(dir_ / "bare");
    if (bare || bare.error().message() != "open " + (dir_ / "bare") + "/schedules.lock: read-only file system")
      return 4;
    return 0;
  });
  if (code == testkit::kNoPrivateMounts) GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(*fs::ReadFile(File()), running);
}

// Temporary files of saves a crash interrupted go at the next start; names
// that only look alike stay.
TEST_F(LocalSchedulesTest, StartUpRemovesItsOwnLeftovers) {
  // A directory stays even when its name matches a temporary file's.
  ASSERT_TRUE(fs::MkdirAll(Folder() + "/.schedule-77"));
  // The first two names, the prefix with a plain decimal number up to the largest 32-bit value,
  // are removed. The third has a letter after the prefix and the last lacks the leading dot, so
  // both stay.
  for (const char* name : {".schedule-123", ".schedule-4294967295", ".schedule-x1", "schedule-5"}) {
    ASSERT_TRUE(fs::WriteFile(Folder() + "/" + name, "{}"));
  }
  auto s = Store::Open(Folder());
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder())) names.push_back(e.path().filename());
  // A directory iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".schedule-77", ".schedule-x1", "schedule-5", "schedules.json",
                                             "schedules.lock", "schedules.note"}));
}

TEST_F(LocalSchedulesTest, FailedSaveKeepsTheOldFileWhole) {
  auto s = Store::Open(Folder());
  ASSERT_TRUE(s);
  Store& store = **s;
  {
    // The block ends the transaction before the file is read and the next one begins.
    auto tx = store.Begin();
    tx.Add(testing::TaskOf("t1", ""));
    ASSERT_TRUE(tx.Commit());
  }
  const std::string saved = *fs::ReadFile(File());
  {
    auto tx = store.Begin();
    tx.Add(testing::TaskOf("t2", std::string(4096, 'n')));
    // The limit allows 100 bytes more than the saved file, while the account name of the new task
    // alone adds 4096, so the write runs out of room before its end. It is set only after Add, so
    // that the commit is the step that fails.
    testing::FileSizeLimit limit(saved.size() + 100);
    auto failed = tx.Commit();
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(*fs::ReadFile(File()), saved);
  ASSERT_EQ(store.Snapshot().tasks.size(), 1u) << "the failed change is undone";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Folder())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"schedules.json", "schedules.lock", "schedules.note"}))
      << "no temporary file is left";
}

}  // namespace
}  // namespace brevon::schedules
