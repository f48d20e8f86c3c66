/*
 * Checks review logs and session branches through a real project store, and the JSON forms and
 * error texts word for word. The review tests append records built by Rev, or write damaged files
 * directly, and compare what Reviews gives back. The branching tests store a session, branch it at
 * an event, then compare the copied events, the reviews carried over and the origin record. The
 * record tests at the end need no store and pin the decoders' messages, so a change of wording
 * fails here.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>

#include "engine/history/records.h"
#include "engine/history/review.h"
#include "engine/history/store.h"
#include "engine/history/test_fixture.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace brevon::history {
namespace {

namespace sfs = std::filesystem;
using namespace testing;

// Fills the fields the tests tell records apart by. An empty `turn` makes Reviews key the record
// by its `seq` instead.
Review Rev(std::string turn, int64_t seq, std::string status) {
  Review r;
  r.TurnID = std::move(turn);
  r.AssistantSeq = seq;
  r.Status = std::move(status);
  r.Verification.Status = "not_run";
  return r;
}

using ReviewLog = StoreTest;

TEST_F(ReviewLog, RecordJsonKeysAndOmissions) {
  Review r = Rev("review-1", 4, "paused");
  // The empty third value and the false last one must not appear in the JSON, while the other
  // three must.
  r.Pause = QuotaPause{"request_limit", "5h", "", true, false};
  r.Stopped = true;
  r.Warnings = {"w"};
  // Six different numbers, so two swapped counters would show. The braces fill the fields in the
  // order they are declared.
  r.Summary = {1, 2, 3, 4, 5, 6};
  // The two tools complement each other: the first lacks an output, the second a call id,
  // arguments and the error flag, so each optional key is seen both written and left out.
  r.Tools = {{"c1", "edit", R"({"path":"a"})", "", true}, {"", "glob", "", "out", false}};
  r.Diffs = {{"c1", "a.txt", 1, 0, {{"add", "x"}}, ""}, {"", "b.txt", 0, 0, {}, "orders"}};
  EXPECT_EQ(
      platform::json::Encode(ToJson(r)),
      R"({"pause":{"reason":"request_limit","window":"5h","teamMode":true},"turnId":"review-1","assistantSeq":4,)"
      R"("status":"paused","stopped":true,"warnings":["w"],"verification":{"status":"not_run"},)"
      R"("summary":{"steps":1,"toolCalls":2,"filesChanged":3,"linesAdded":4,"linesRemoved":5,"outputTokens":6},)"
      R"("tools":[{"callId":"c1","name":"edit","arguments":"{\"path\":\"a\"}","isError":true},{"name":"glob","output":"out"}],)"
      R"("diffs":[{"callId":"c1","target":"a.txt","added":1,"removed":0,"lines":[{"kind":"add","text":"x"}]},)"
      R"({"target":"b.txt","added":0,"removed":0,"worktree":"orders"}]})");
  // The omitted keys must come back as the same defaults, or the whole-record comparison fails.
  auto back = ReviewFromJson(*platform::json::Parse(platform::json::Encode(ToJson(r))));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
  // A default review shows the smallest record there is: the keys that are written whatever their
  // value.
  EXPECT_EQ(platform::json::Encode(ToJson(Review{})),
            R"({"assistantSeq":0,"status":"","verification":{"status":""},)"
            R"("summary":{"steps":0,"toolCalls":0,"filesChanged":0,"linesAdded":0,"linesRemoved":0}})");
}

TEST_F(ReviewLog, OneEntryPerTurnInFirstAppearanceOrder) {
  // No log has been written yet; a missing file is an empty list, not an error.
  EXPECT_TRUE(project_->Reviews("s")->empty());
  ASSERT_TRUE(project_->AppendReview("s", Rev("review-1", -1, "running")).has_value());
  ASSERT_TRUE(project_->AppendReview("s", Rev("", 3, "completed")).has_value());
  ASSERT_TRUE(project_->AppendReview("s", Rev("review-2", -1, "running")).has_value());
  ASSERT_TRUE(project_->AppendReview("s", Rev("review-1", 5, "completed")).has_value());
  // "assistant-3" is the key a record without a turn id gets for seq 3.
  ASSERT_TRUE(project_->AppendReview("s", Rev("assistant-3", 3, "failed")).has_value());
  ASSERT_TRUE(project_->AppendReview("s", Rev("", 9, "paused")).has_value());
  auto got = project_->Reviews("s");
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> seen;
  for (const auto& r : *got) seen.push_back(r.TurnID + "/" + std::to_string(r.AssistantSeq) + "/" + r.Status);
  // Six records give four entries. A later record takes the place of the earlier one with its key,
  // so review-1 stays first although it was completed after review-2 started, and the record
  // "assistant-3" replaces the nameless one for seq 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"review-1/5/completed", "assistant-3/3/failed", "review-2/-1/running",
                                            "/9/paused"}));
}

TEST_F(ReviewLog, DamageAndOverlongLines) {
  const std::string p = project_->ReviewPath("s");
  const std::string a = platform::json::Encode(ToJson(Rev("a", 1, "completed")));
  const std::string b = platform::json::Encode(ToJson(Rev("b", 2, "completed")));
  Review long_turn = Rev("h", 3, "completed");
  // Nine mebibytes of output on a single line, which must still be read as one record and not
  // skipped as too long.
  long_turn.Tools.push_back({"c1", "read", "", std::string(9 * 1024 * 1024, 'x')});
  const std::string huge = platform::json::Encode(ToJson(long_turn));
  // A line that does not parse or decode ends the reading with what was gathered so far and no
  // error. So the wrong "assistantSeq" also hides the good record b after it, while blank lines
  // and padding are passed over.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> turns;
  } cases[] = {
      {"torn last line", a + "\n" + b + "\n{\"turnId\":\"c", {"a", "b"}},
      {"blank lines and padding", "\n  " + a + "  \n\n" + b + "\n", {"a", "b"}},
      {"bad record stops", a + "\n{\"assistantSeq\":\"x\"}\n" + b + "\n", {"a"}},
      {"long record read", a + "\n" + huge + "\n" + b + "\n", {"a", "h", "b"}},
  };
  for (const auto& c : cases) {
    Write(p, c.file);
    auto got = project_->Reviews("s");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    std::vector<std::string> turns;
    for (const auto& r : *got) turns.push_back(r.TurnID);
    EXPECT_EQ(turns, c.turns) << c.name;
  }
  // A record appended after a torn one is not swallowed by it.
  Write(p, a + "\n{\"turnId\":\"c");
  // The append first cuts the unfinished line off. Otherwise d would be joined to it as one
  // unreadable line, and reading would stop after a.
  ASSERT_TRUE(project_->AppendReview("s", Rev("d", 4, "completed")).has_value());
  std::vector<std::string> turns;
  auto stored = project_->Reviews("s");
  ASSERT_TRUE(stored.has_value());
  for (const auto& r : *stored) turns.push_back(r.TurnID);
  EXPECT_EQ(turns, (std::vector<std::string>{"a", "d"}));
}

TEST_F(ReviewLog, ALongTurnsFinalRecordIsReadBack) {
  // A turn's review carries every tool call's arguments and output; one
  // that read many files is megabytes long. Its final record must replace
  // the running one, or the finished turn shows as interrupted.
  ASSERT_TRUE(project_->AppendReview("s", Rev("review-1", -1, "running")).has_value());
  Review done = Rev("review-1", 7, "completed");
  for (int i = 0; i < 40; ++i) {
    // Forty outputs of 256 KiB make a line of over 10 MiB.
    done.Tools.push_back({"c" + std::to_string(i), "read", R"({"path":"big.txt"})", std::string(256 * 1024, 'o')});
  }
  ASSERT_TRUE(project_->AppendReview("s", done).has_value());
  auto got = project_->Reviews("s");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Both records carry the same turn id, so the final one takes over the entry of the running one.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Status, "completed");
  EXPECT_EQ((*got)[0].Tools.size(), 40u);
}

using Branching = StoreTest;

// 0 user, 1 assistant calls c1 c2, 2 result c1, 3 result c2, 4 assistant
// final, 5 user, 6 assistant calls c3 (last event).
std::vector<conversation::Event> Conversation() {
  // c3 has no result, so the conversation ends on open calls; the tests use this to tell the end
  // of the source from a cut in its middle.
  return {User(0, "q"),
          AssistantCalls(1, {"c1", "c2"}),
          ToolResultEvent(2, "c1"),
          ToolResultEvent(3, "c2"),
          Assistant(4, "done"),
          User(5, "more"),
          AssistantCalls(6, {"c3"})};
}

TEST_F(Branching, EndsAtTheLastCompleteBoundary) {
  ASSERT_TRUE(project_->Append("src", Conversation()).has_value());
  // Five records for four turns. The order in which the turns first appear, 1, 2, 3, 0, is also
  // the order expected in the branches, although review-0 belongs to the earliest message.
  ASSERT_TRUE(project_->AppendReview("src", Rev("review-1", -1, "running")).has_value());
  ASSERT_TRUE(project_->AppendReview("src", Rev("review-1", 4, "completed")).has_value());
  ASSERT_TRUE(project_->AppendReview("src", Rev("review-2", 6, "interrupted")).has_value());
  ASSERT_TRUE(project_->AppendReview("src", Rev("review-3", -1, "running")).has_value());
  ASSERT_TRUE(project_->AppendReview("src", Rev("review-0", 1, "failed")).has_value());
  // A branch gets the reviews whose AssistantSeq lies from 0 up to the boundary. At 1 the boundary
  // falls back to 0, since the calls would lose their results, and review-0 with seq 1 stays
  // behind. At 6 the calls are the source's last event and are kept. review-3 has -1 and is in no
  // branch.
  struct Case {
    int64_t at;
    int64_t boundary;
    std::vector<std::string> reviews;
  } cases[] = {
      {4, 4, {"review-1", "review-0"}},              // a final answer
      {1, 0, {}},                                    // calls whose results follow
      {2, 2, {"review-0"}},                          // a tool result, though more follow
      {6, 6, {"review-1", "review-2", "review-0"}},  // calls, last event
      {5, 5, {"review-1", "review-0"}},
  };
  for (const auto& c : cases) {
    auto id = project_->Branch("src", c.at);
    ASSERT_TRUE(id.has_value()) << c.at << ": " << id.error().message();
    EXPECT_TRUE(id->starts_with("branch-")) << *id;
    // The prefix "branch-" and sixteen more characters.
    EXPECT_EQ(id->size(), 7u + 16u);
    auto log = project_->Load(*id);
    ASSERT_TRUE(log.has_value());
    // Events count from 0, so a boundary of 4 means five events.
    EXPECT_EQ((*log)->Len(), c.boundary + 1) << c.at;
    std::vector<std::string> reviews;
    auto stored = project_->Reviews(*id);
    ASSERT_TRUE(stored.has_value());
    for (const auto& r : *stored) reviews.push_back(r.TurnID);
    EXPECT_EQ(reviews, c.reviews) << c.at;
    auto origin = project_->BranchOrigin(*id);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->SessionID, "src");
    EXPECT_EQ(origin->AtSeq, c.boundary);
    // The length of a time such as 2026-01-01T00:00:00Z, with whole seconds.
    EXPECT_EQ(origin->At.size(), 20u) << origin->At;
    EXPECT_EQ(origin->At.back(), 'Z');
    const std::string rec = Read(project_->Dir() + "/" + *id + ".branch.json");
    // Compared as text to fix the key order, the two-space indent and the final newline.
    EXPECT_EQ(rec, "{\n  \"session_id\": \"src\",\n  \"at_seq\": " + std::to_string(c.boundary) + ",\n  \"at\": \"" +
                       origin->At + "\"\n}\n");
    EXPECT_EQ(ModeOf(project_->Dir() + "/" + *id + ".branch.json"), 0600u);
  }
  // The source is unchanged.
  EXPECT_EQ((*project_->Load("src"))->Len(), 7);
}

TEST_F(Branching, AtEventZeroAndErrors) {
  // The very first event is a call whose result follows, so there is no earlier boundary to fall
  // back to; the branch then keeps event 0 alone.
  std::vector<conversation::Event> events{AssistantCalls(0, {"c"}), ToolResultEvent(1, "c")};
  ASSERT_TRUE(project_->Append("src", events).has_value());
  auto id = project_->Branch("src", 0);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*project_->Load(*id))->Len(), 1);
  EXPECT_EQ(project_->BranchOrigin(*id)->AtSeq, 0);

  // The session holds events 0 and 1, so 2 is the first number past its end.
  EXPECT_EQ(project_->Branch("src", 2).error().message(), "store: no event 2 in session src");
  EXPECT_EQ(project_->Branch("src", -1).error().message(), "store: no event -1 in session src");
  // An existing but empty session has an error of its own, while a missing one must stay
  // recognisable as not found.
  Write(project_->SessionPath("empty"), "");
  EXPECT_EQ(project_->Branch("empty", 0).error().message(), "store: session empty has no events to branch from");
  EXPECT_TRUE(platform::fs::IsNotExist(project_->Branch("missing", 0).error()));
}

// A copy cut short is no conversation: it would be listed as one, and a
// copy of an owned conversation that ends before its owner's record would
// be open to every account. A file-size limit that lets the first line
// through cuts the copy.
TEST_F(Branching, ACopyThatFailsLeavesNoPartialBranch) {
  ASSERT_TRUE(project_->Append("src", Conversation()).has_value());
  const std::string source = Read(project_->SessionPath("src"));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit tight = old;
  // The newline's offset plus one is the length of the first line, and one byte more lets the
  // second line begin. With the newline at offset 99 the limit is 101 bytes.
  tight.rlim_cur = source.find('\n') + 2;
  // Going over the limit raises SIGXFSZ, which by default ends the process; ignored, the write
  // fails with an error that Branch can report.
  auto* was = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The limit holds for the whole process, so it and the signal are put back right after this
  // call, before an assertion can leave the test.
  auto id = project_->Branch("src", 4);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, was);
  ASSERT_FALSE(id.has_value());
  // The message shows that the copy failed while being written, not at an earlier check.
  EXPECT_TRUE(id.error().message().starts_with("store: flushing ")) << id.error().message();
  auto sessions = project_->Sessions();
  ASSERT_TRUE(sessions.has_value());
  // The listing would include a partial branch had one been left in the folder.
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].ID, "src");
}

TEST_F(Branching, OriginRecordIsBestEffort) {
  ASSERT_TRUE(project_->Append("src", std::vector{User(0, "q")}).has_value());
  // The project folder refuses new files: the branch session still lands in
  // "sessions", only its origin record is missing.
  if (::geteuid() != 0) {
    // Takes the write permission from the project folder but not from "sessions" inside it. Root
    // is not held back by permission bits, so the step is skipped for it.
    sfs::permissions(project_->Dir(), sfs::perms::owner_read | sfs::perms::owner_exec);
    auto id = project_->Branch("src", 0);
    // Restored before the assertions, since the rest of the test writes here again.
    sfs::permissions(project_->Dir(), sfs::perms::owner_all);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_FALSE(project_->BranchOrigin(*id).has_value());
  }
  // Unreadable or unsafe names give nothing.
  Write(project_->Dir() + "/branch-x.branch.json", "{");
  EXPECT_FALSE(project_->BranchOrigin("branch-x").has_value());
  EXPECT_FALSE(project_->BranchOrigin("../" + project_->ID + "/branch-x").has_value());
  EXPECT_FALSE(project_->BranchOrigin("none").has_value());
  Write(project_->Dir() + "/branch-y.branch.json", R"({"session_id":"a","at_seq":2,"at":"2026-01-01T00:00:00Z"})");
  // A well-formed record written by hand is read, so the refusal of branch-x comes from its
  // content and not from how the file was made.
  EXPECT_EQ(*project_->BranchOrigin("branch-y"), (Origin{"a", 2, "2026-01-01T00:00:00Z"}));
}

}  // namespace
}  // namespace brevon::history

namespace brevon::history {
namespace {

// A record that is not an object names the type it should have been, not an
// empty field.
TEST(RecordErrors, NonObjectRecordsNameTheirType) {
  auto review = ReviewFromJson(platform::json::Value::array({1}));
  ASSERT_FALSE(review.has_value());
  EXPECT_EQ(review.error().message(), "json: cannot unmarshal array into Go value of type store.Review");
  // The session's line decoder follows the same rule, with its own type name.
  auto record = detail::DecodeRecordLine("[1]");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), "json: cannot unmarshal array into Go value of type store.eventRecord");
}

// A field of the wrong kind names the record it belongs to, nested ones
// their own.
TEST(RecordErrors, FieldErrorsNameTheirRecord) {
  // A wrong list is reported with the list's type and a wrong element with the element's. 300 is
  // refused because a uint8 ends at 255, and 0.5 because it is no whole number; both messages
  // quote the number.
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {R"({"seq":"1"})", "json: cannot unmarshal string into Go struct field eventRecord.seq of type int64"},
      {R"({"seq":1,"surface":[]})",
       "json: cannot unmarshal array into Go struct field eventRecord.surface of type session.SurfaceOp"},
      {R"({"seq":1,"surface":{"Kind":300}})",
       "json: cannot unmarshal number 300 into Go struct field SurfaceOp.Kind of type uint8"},
      {R"({"seq":1,"surface":{"Kind":1,"Start":0.5}})",
       "json: cannot unmarshal number 0.5 into Go struct field SurfaceOp.Start of type int64"},
      {R"({"seq":1,"sources":{}})",
       "json: cannot unmarshal object into Go struct field eventRecord.sources of type []session.Seq"},
      {R"({"seq":1,"sources":[1,"2"]})",
       "json: cannot unmarshal string into Go struct field eventRecord.sources of type session.Seq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto record = detail::DecodeRecordLine(c.line);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error().message(), c.error);
  }
  // The bad value sits two lists down, and the error comes up unchanged from the innermost
  // decoder, so it names ReviewDiffLine and not Review.
  auto review = ReviewFromJson(platform::json::Value::parse(R"({"diffs":[{"lines":[{"kind":1}]}]})"));
  ASSERT_FALSE(review.has_value());
  EXPECT_EQ(review.error().message(),
            "json: cannot unmarshal number into Go struct field ReviewDiffLine.kind of type string");
}

TEST_F(ReviewLog, APipeInPlaceOfTheLogIsRefusedRatherThanWaitedOn) {
  const std::string p = project_->ReviewPath("s");
  // Nothing has been appended in this test, so the log's folder may not exist yet.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto got = project_->Reviews("s");
  ASSERT_FALSE(got.has_value());
  // Reviews must give an error here; an empty list is its answer for a log that does not exist.
  EXPECT_TRUE(platform::fs::IsNotRegular(got.error())) << got.error().message();
}

}  // namespace
}  // namespace brevon::history
