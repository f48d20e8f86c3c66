/*
 * Checks session files from both ends: the exact bytes Append writes, and what Load and Sessions
 * make of files that are whole, torn, damaged, very long or deeply nested. Tests on the
 * SessionFile fixture append events or write raw text, then compare the reloaded log with the
 * listing, since the two read the same file by different paths. The LineReader and LeftOut tests
 * call those helpers directly. The rest covers which ids are accepted, the order and previews of
 * the listing, and deletion.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/conversation/errors.h"
#include "engine/conversation/payload.h"
#include "engine/history/files.h"
#include "engine/history/records.h"
#include "engine/history/store.h"
#include "engine/history/test_fixture.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/timefmt.h"

namespace brevon::history {
namespace {

namespace sfs = std::filesystem;
using namespace testing;

using platform::Status;
using SessionFile = StoreTest;

// Builds an event with no surface operation. The payload's key order matters: the append test
// expects promptTokens first, and the load test expects the order to have changed.
conversation::Event Usage(int64_t seq) {
  conversation::Event e;
  e.Seq = seq;
  e.Type = std::string(conversation::kUsageReport);
  e.Time = 5;
  e.Payload = conversation::Payload::FromJson(platform::json::Ordered{{"promptTokens", 120}, {"heuristic", true}});
  return e;
}

// Pins the stored format byte for byte. The batch is numbered 0, 2, 1 and must reach the file in
// that order, which shows that Append does not sort. It also shows that "<" and ">" are escaped,
// that the invalid byte 0xff becomes the replacement character, and that surface and sources are
// written only for events that have them.
TEST_F(SessionFile, AppendWritesOneRecordPerLine) {
  // An empty append succeeds, yet must not create the file.
  EXPECT_TRUE(project_->Append("s", {}).has_value());
  EXPECT_FALSE(sfs::exists(project_->SessionPath("s")));

  auto summary = User(1, "bye");
  summary.Surface = conversation::ReplaceOp(0, 0);
  summary.SourceEventSeqs = {0};
  std::vector<conversation::Event> events{User(0, "hi <there> \xff"), Usage(2), summary};
  ASSERT_TRUE(project_->Append("s", events).has_value());
  EXPECT_EQ(
      Read(project_->SessionPath("s")),
      R"({"seq":0,"type":"user/message","time":1700000000000,"payload":{"role":"user","content":[{"type":"text","text":"hi \u003cthere\u003e \ufffd"}]},"surface":{"Kind":1,"Start":0,"End":0}})"
      "\n"
      R"({"seq":2,"type":"usage/report","time":5,"payload":{"promptTokens":120,"heuristic":true}})"
      "\n"
      R"({"seq":1,"type":"user/message","time":1700000000001,"payload":{"role":"user","content":[{"type":"text","text":"bye"}]},"surface":{"Kind":2,"Start":0,"End":0},"sources":[0]})"
      "\n");
}

// Replays one event of each main sort: a system message, a user and an assistant message, a usage
// report and a replacement.
TEST_F(SessionFile, LoadReplaysIntoAFreshLog) {
  auto system = testing::MessageEvent(0, conversation::kSystemMessage,
                                      testing::Msg(conversation::kRoleSystem, {conversation::Text("be brief")}));
  auto replace = User(4, "summary");
  // The replacement covers events 1 and 2, so only 0 and 4 are left on the surface below. Event 3
  // is a usage report and was not on it.
  replace.Surface = conversation::ReplaceOp(1, 2);
  replace.SourceEventSeqs = {1, 2};
  std::vector<conversation::Event> events{system, User(1, "hi"), Assistant(2, "hello"), Usage(3), replace};
  ASSERT_TRUE(project_->Append("s", events).has_value());
  // The stored times lie in the past, so a loaded time at or after this moment must have been set
  // by the replay.
  const int64_t before = platform::timefmt::NowUnixMilli();
  auto log = project_->Load("s");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  auto got = (*log)->Events();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i));
    EXPECT_EQ(got[i].Type, events[i].Type);
    EXPECT_GE(got[i].Time, before) << "times are the time of the load";
    // The sources written with event 4 are in the file but do not come back with the loaded event.
    EXPECT_TRUE(got[i].SourceEventSeqs.empty());
  }
  EXPECT_EQ(got[2].Message()->Content[0].Text, "hello");
  EXPECT_EQ((*log)->SurfaceNodes(), (std::vector<int64_t>{0, 4}));
  // A bookkeeping payload survives a later append unchanged.
  ASSERT_TRUE(got[3].Payload.json() != nullptr);
  // The reloaded payload is written with heuristic before promptTokens, the reverse of the order
  // Usage gave it. The values are the same.
  ASSERT_TRUE(project_->Append("copy", std::vector{got[3]}).has_value());
  EXPECT_NE(Read(project_->SessionPath("copy")).find(R"("payload":{"heuristic":true,"promptTokens":120})"),
            std::string::npos);
}

// A damaged line inside the file is passed over and counted, and the
// events after it keep the numbers they were stored with; damage after the
// last record is what a crash leaves, passed over without a word. A record
// that reads but cannot be replayed still fails the load.
TEST_F(SessionFile, LoadPassesOverDamagedLines) {
  const std::string p = project_->SessionPath("s");
  // Builds a complete record as raw text, so that a case can put damage around it without going
  // through Append. The surface is the same append operation whatever the number.
  auto line = [](int64_t seq, std::string_view type, std::string_view role, std::string_view text) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"type":")" + std::string(type) +
           R"(","time":1,"payload":{"role":")" + std::string(role) + R"(","content":[{"type":"text","text":")" +
           std::string(text) + R"("}]},"surface":{"Kind":1,"Start":0,"End":0}})";
  };
  const std::string good = line(0, "user/message", "user", "a");
  const std::string good2 = line(1, "assistant/message", "assistant", "b");
  const std::string good3 = line(2, "user/message", "user", "c");
  // Event 3 replaces event 2 by number. It can be replayed only if the events before it kept their
  // stored numbers.
  const std::string replace_last =
      R"({"seq":3,"type":"user/message","time":1,"payload":{"role":"user","content":[]},"surface":{"Kind":2,"Start":2,"End":2}})";
  struct Case {
    const char* name;
    std::string file;
    int64_t loaded;   // events; -1: Load fails
    int64_t counted;  // what Sessions reports
    int64_t damaged;  // damaged lines inside the file
    std::string error;
  } cases[] = {
      {"torn last line", good + "\n" + good2 + "\n{\"seq\":2,\"ty", 2, 2, 0, ""},
      {"damage at the end, then blank lines", good + "\n" + good2 + "\nnot json\n\n  \n", 2, 2, 0, ""},
      {"blank line between", good + "\n\n" + good2 + "\n", 2, 2, 0, ""},
      {"padded lines", "  " + good + " \t\n" + good2 + "\r\n", 2, 2, 0, ""},
      // In place of event 1: a stand-in keeps event 2's number, and a
      // replacement naming it still finds it.
      {"garbage inside", good + "\nnot json\n" + good3 + "\n" + replace_last + "\n", 3 + 1, 3, 1, ""},
      {"two damaged lines where one event is missing", good + "\nnot json\n\x01\x02\n" + good3 + "\n", 3, 2, 2, ""},
      {"a torn line the next append numbered on from", good + "\n{\"seq\":1,\"ty\n" + good2 + "\n", 2, 2, 1, ""},
      {"wrong field type", good + "\n{\"seq\":\"1\"}\n" + good3 + "\n", 3, 2, 1, ""},
      {"surface kind beyond uint8",
       good + "\n" + R"({"seq":1,"type":"user/message","surface":{"Kind":300}})" + "\n" + good3 + "\n", 3, 2, 1, ""},
      {"message without surface",
       good + "\n" + R"({"seq":7,"type":"user/message","payload":{"role":"user","content":[]}})" + "\n", -1, 2, 0,
       "store: replaying event 7: session: surface marker does not match event type: \"user/message\" is "
       "surface-eligible "
       "and requires a surface operation"},
      {"payload that does not decode",
       good + "\n" + R"({"seq":1,"type":"user/message","payload":{"content":"x"},"surface":{"Kind":1}})" + "\n", -1, 2,
       0, "store: decoding the payload of user/message: "},
      {"bookkeeping payload not an object", good + "\n" + R"({"seq":1,"type":"usage/report","payload":[1]})" + "\n", -1,
       2, 0,
       "store: decoding the payload of usage/report: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"null payload is none", good + "\n" + R"({"seq":1,"type":"usage/report","payload":null})" + "\n", 2, 2, 0, ""},
  };
  // Each case overwrites the same file, so the listing holds exactly one session every time.
  for (const auto& c : cases) {
    Write(p, c.file);
    LoadNotes notes;
    auto log = project_->Load("s", &notes);
    if (c.loaded < 0) {
      ASSERT_FALSE(log.has_value()) << c.name;
      // Only the start of the message is compared, since some cases leave out the decoder's own
      // detail at the end.
      EXPECT_TRUE(log.error().message().starts_with(c.error)) << c.name << ": " << log.error().message();
    } else {
      ASSERT_TRUE(log.has_value()) << c.name << ": " << log.error().message();
      EXPECT_EQ((*log)->Len(), c.loaded) << c.name;
      EXPECT_EQ(notes.Damaged, c.damaged) << c.name;
    }
    // The listing is checked for failing cases too: a record that cannot be replayed must not keep
    // its session from being listed and counted.
    auto list = project_->Sessions();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Events, c.counted) << c.name;
    EXPECT_EQ((*list)[0].Damaged, c.damaged) << c.name;
  }
  // The stand-in holds the damaged line's number, off the surface.
  Write(p, good + "\nnot json\n" + good3 + "\n" + replace_last + "\n");
  auto log = project_->Load("s");
  ASSERT_TRUE(log.has_value());
  const auto events = (*log)->Events();
  EXPECT_EQ(events[1].Type, kDamagedRecord);
  EXPECT_TRUE(events[1].Payload.empty());
  EXPECT_EQ((*log)->SurfaceNodes(), (std::vector<int64_t>{0, 3}));
}

// A line left unfinished by a crash stays as it was; the next append
// starts on a line of its own and numbers on from the log it loaded.
TEST_F(SessionFile, AppendAfterATornLineStartsOnAFreshLine) {
  ASSERT_TRUE(project_->Append("s", std::vector{User(0, "one")}).has_value());
  const std::string p = project_->SessionPath("s");
  const std::string complete = Read(p);
  const std::string torn = R"({"seq":1,"type":"assistant/mes)";
  // Writing the raw bytes without a newline leaves the file as a crash in the middle of a write
  // would.
  ASSERT_TRUE(platform::fs::AppendSynced(p, torn).has_value());
  // The torn line does not count as an event, so the next one is numbered 1, the same number the
  // torn line carries.
  ASSERT_EQ((*project_->Load("s"))->Len(), 1);
  ASSERT_TRUE(project_->Append("s", std::vector{Assistant(1, "two")}).has_value());
  LoadNotes notes;
  auto log = project_->Load("s", &notes);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ((*log)->Len(), 2);
  EXPECT_EQ((*log)->Events()[1].Message()->Content[0].Text, "two");
  // The same torn line is now counted, because a readable record follows it.
  EXPECT_EQ(notes.Damaged, 1);
  // The old bytes must stand unchanged, with just a newline between them and the new record.
  EXPECT_TRUE(Read(p).starts_with(complete + torn + "\n{\"seq\":1,\"type\":\"assistant/message\""));

  // A file holding nothing but a torn line keeps it too.
  Write(p, "{\"seq\":0");
  ASSERT_TRUE(project_->Append("s", std::vector{User(0, "again")}).has_value());
  EXPECT_TRUE(Read(p).starts_with("{\"seq\":0\n{"));
  // The new record is numbered 0, so there is no gap to fill and the log holds one event.
  EXPECT_EQ((*project_->Load("s"))->Len(), 1);
}

// Runs the same check on both files of a session: the last record is complete but has no newline,
// and the next append must leave it readable.
TEST_F(SessionFile, AppendKeepsACompleteLastRecordThatLacksOnlyItsNewline) {
  // A write cut short just before the newline leaves a record that loads;
  // the next append must end that line, not cut it away, or the event the
  // turn went on from is lost and later replacements point at the wrong
  // events.
  const std::string p = project_->SessionPath("s");
  ASSERT_TRUE(project_->Append("s", std::vector{User(0, "one")}).has_value());
  std::string whole = Read(p);
  ASSERT_TRUE(project_->Append("s", std::vector{Assistant(1, "two")}).has_value());
  // Takes just the second record's bytes from the file, so that its newline can be dropped before
  // the file is written back.
  std::string two = Read(p).substr(whole.size());
  ASSERT_TRUE(two.ends_with("\n"));
  two.pop_back();
  Write(p, whole + two);
  auto loaded = project_->Load("s");
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ((*loaded)->Len(), 2);

  auto summary = User(2, "summary");
  // This replaces event 1, the record without its newline. Had that record been lost, the number
  // would no longer point at "two".
  summary.Surface = conversation::ReplaceOp(1, 1);
  ASSERT_TRUE(project_->Append("s", std::vector{summary}).has_value());
  auto log = project_->Load("s");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ((*log)->Len(), 3);
  EXPECT_EQ((*log)->Events()[1].Message()->Content[0].Text, "two");
  EXPECT_EQ((*log)->SurfaceNodes(), (std::vector<int64_t>{0, 2}));

  // The same for the review log.
  const std::string r = project_->ReviewPath("s");
  Review first;
  first.TurnID = "review-1";
  first.AssistantSeq = 1;
  first.Status = "completed";
  // The encoded review is written without a newline, so AppendReview has to end that line before
  // adding its own.
  Write(r, platform::json::Encode(ToJson(first)));
  Review second = first;
  second.TurnID = "review-2";
  ASSERT_TRUE(project_->AppendReview("s", second).has_value());
  auto reviews = project_->Reviews("s");
  ASSERT_TRUE(reviews.has_value());
  ASSERT_EQ(reviews->size(), 2u);
  EXPECT_EQ((*reviews)[0].TurnID, "review-1");
  EXPECT_EQ((*reviews)[1].TurnID, "review-2");
}

// Puts the bad event between two good ones. The call must stop there with an error that names the
// event's type, and the good event before it must not reach the file either.
TEST_F(SessionFile, UnencodablePayloadStopsTheCall) {
  auto bad = AssistantCalls(1, {"c1"});
  // The message is copied out, changed and put back, which gives the event arguments that are not
  // valid JSON.
  auto m = *bad.Message();
  m.Content[0].Arguments = "{not json";
  bad.Payload = m;
  std::vector<conversation::Event> events{User(0, "a"), bad, User(2, "c")};
  auto s = project_->Append("s", events);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("store: encoding the payload of assistant/message: "))
      << s.error().message();
  // The first line was still in the buffer: nothing reached the file.
  EXPECT_EQ(Read(project_->SessionPath("s")), "");
}

// A prompt as large as the API takes is written as one long line, which
// has to come back: before, such a line made the conversation unopenable.
TEST_F(SessionFile, LongLinesLoad) {
  // This is 8 MiB, 8,388,608 bytes of text in one record. It sits between two short ones, so the
  // test also shows that reading goes on correctly after the long line.
  const std::string big(8 * 1024 * 1024, 'x');
  ASSERT_TRUE(project_->Append("s", std::vector{User(0, "first"), User(1, big), Assistant(2, "done")}).has_value());
  auto log = project_->Load("s");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_EQ((*log)->Len(), 3);
  EXPECT_EQ((*log)->Events()[1].Message()->Content[0].Text, big);
  // The listing reads the file with its own loop, so the long line has to count there as well.
  EXPECT_EQ((*project_->Sessions())[0].Events, 3);
}

// Tool-call arguments are the model's own bytes and may nest deeper than
// JSON is read; the conversation still opens, that answer left out.
TEST_F(SessionFile, DeeplyNestedLineIsLeftOut) {
  // The brackets are balanced, so the arguments are valid JSON and Append accepts them; 5000
  // levels are too many only for the reader.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  auto call =
      testing::MessageEvent(1, conversation::kAssistantMessage,
                            testing::Msg(conversation::kRoleAssistant,
                                         {conversation::Text("t"), conversation::ToolCall("c1", "read", deep)}));
  ASSERT_TRUE(
      project_->Append("s", std::vector{User(0, "go"), call, ToolResultEvent(2, "c1"), User(3, "next")}).has_value());
  auto log = project_->Load("s");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  // The event that was left out keeps its place, so the tool result and the next prompt stay at
  // positions 2 and 3.
  ASSERT_EQ((*log)->Len(), 4);
  const auto events = (*log)->Events();
  EXPECT_EQ(events[1].Type, conversation::kAssistantMessage);
  // The whole message is swapped for one text block: its own text "t" goes along with the tool
  // call, while the type and role stay.
  EXPECT_EQ(
      *events[1].Message(),
      testing::Msg(conversation::kRoleAssistant,
                   {conversation::Text("(Left out: this part of the conversation is nested too deeply to load.)")}));
  EXPECT_EQ(events[3].Message()->Content[0].Text, "next");
  // Sessions counts the line too, so the listing agrees with the four events Load returns.
  EXPECT_EQ((*project_->Sessions())[0].Events, 4);
}

// Uses a cap of 64 bytes instead of the default, so that a line of 10,008 bytes is over it. The
// start of such a line comes from Read and its end from SkipLine, the two pieces that LeftOut
// works from.
TEST(LineReader, SkipsALineOverTheCapKeepingItsEnds) {
  char tmpl[] = "/tmp/brevon-lines-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string long_line = "HEAD" + std::string(10'000, 'x') + "TAIL";
  const std::string text = "short\n" + long_line + "\nnext";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write left the file offset at the end, and the reader starts at the current offset.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  detail::LineReader reader(fd, tmpl, 64);
  std::string_view line;
  ASSERT_EQ(reader.Read(line), detail::LineReader::Next::kLine);
  EXPECT_EQ(line, "short");
  ASSERT_EQ(reader.Read(line), detail::LineReader::Next::kTooLong);
  // Even for a line over the cap, Read hands back its beginning.
  EXPECT_TRUE(line.starts_with("HEAD")) << line;
  std::string tail;
  // SkipLine consumes the rest of the line and leaves its last kKeptTail bytes in the string.
  reader.SkipLine(&tail);
  EXPECT_EQ(tail.size(), detail::kKeptTail);
  EXPECT_TRUE(tail.ends_with("xTAIL")) << tail.substr(tail.size() - 10);
  // The line after the skipped one must arrive whole. It has no newline, yet it is returned as a
  // line before the end is reported.
  ASSERT_EQ(reader.Read(line), detail::LineReader::Next::kLine);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.Read(line), detail::LineReader::Next::kEnd);
  ::close(fd);
  ::unlink(tmpl);
}

// Rebuilds a record from the two ends of a line whose middle is gone. The type is read from the
// head and the surface from the tail, and the lost content is replaced by the given text.
TEST(LeftOut, NeedsTheTypeAndAMessagesSurface) {
  // Head and tail are both cut inside the message text, so neither is valid JSON by itself.
  const std::string head =
      R"({"seq":7,"type":"user/message","time":1,"payload":{"role":"user","content":[{"type":"text","text":"xxxx)";
  const std::string tail = R"(xxxx"}]},"surface":{"Kind":1,"Start":7,"End":7}})";
  auto s = detail::LeftOut(head, tail, "gone");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->type, "user/message");
  EXPECT_EQ(*s->payload.message(), testing::Msg(conversation::kRoleUser, {conversation::Text("gone")}));
  ASSERT_TRUE(s->surface.has_value());
  // The 7 comes from the tail; the head holds no surface.
  EXPECT_EQ(s->surface->Start, 7);
  // A message cannot replay without its surface operation; other events can.
  EXPECT_FALSE(detail::LeftOut(head, R"(xxxx"}]}})", "gone").has_value());
  // A usage report needs no surface, so its type is enough. It comes back with an empty payload,
  // not with the "gone" text.
  auto usage = detail::LeftOut(R"({"seq":2,"type":"usage/report","time":1,"payload":{"a":[[[)", "]]]}}", "gone");
  ASSERT_TRUE(usage.has_value());
  EXPECT_TRUE(usage->payload.empty());
  // The head breaks off before any type was seen, so no record can be made.
  EXPECT_FALSE(detail::LeftOut(R"({"seq":2,"time":1,"payl)", "}", "gone").has_value());
}

// A missing session is an error, not an empty log. The path appears twice in the message because
// Load adds its own context to the system error.
TEST_F(SessionFile, MissingFile) {
  auto log = project_->Load("nope");
  ASSERT_FALSE(log.has_value());
  const std::string p = project_->SessionPath("nope");
  EXPECT_EQ(log.error().message(), "store: opening " + p + ": open " + p + ": no such file or directory");
  // The cause must survive the wrapping, so that a caller can tell a session that does not exist
  // yet from one that cannot be read.
  EXPECT_TRUE(platform::fs::IsNotExist(log.error()));
}

// The model's argument bytes go to the gateway again on every later
// request, so a reload must give back the very bytes that were stored.
TEST_F(SessionFile, ToolCallArgumentsKeepTheirBytes) {
  // The stored column shows what writing changes: white space outside strings goes, "<", ">", "&"
  // and U+2028 become escapes, and an invalid byte becomes the replacement character. Number
  // spellings such as 1.0, 1E+2 and -0 must stay, as must the duplicate key "b" and a 23-digit
  // integer that neither a 64-bit integer nor a double can hold exactly.
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {
      {R"({"path": "a.txt", "n": 1.0})", R"({"path":"a.txt","n":1.0})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {R"({"big": 12345678901234567890123, "e": 1E+2, "neg": -0})",
       R"({"big":12345678901234567890123,"e":1E+2,"neg":-0})"},
      {"{\"s\": \"\\u00e9 <b> & \u2028 \\\" \\n\",\n \"x\": [ ]}",
       R"({"s":"\u00e9 \u003cb\u003e \u0026 \u2028 \" \n","x":[]})"},
      {"[1, 2]", "[1,2]"},
      {"{\"bad\": \"\xff\"}", "{\"bad\":\"\xef\xbf\xbd\"}"},
  };
  std::vector<conversation::Event> events;
  for (const Case& c : cases) {
    events.push_back(
        testing::MessageEvent(static_cast<int64_t>(events.size()), conversation::kAssistantMessage,
                              testing::Msg(conversation::kRoleAssistant,
                                           {conversation::Text("t"), conversation::ToolCall("c", "read", c.sent)})));
  }
  ASSERT_TRUE(project_->Append("s", events).has_value());
  auto log = project_->Load("s");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  auto got = (*log)->Events();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].sent);
    EXPECT_EQ(got[i].Message()->Content[1].Arguments, cases[i].stored);
    // The file is searched as well as the loaded event. The closing brace in the pattern makes
    // sure that the value ends where it should.
    EXPECT_NE(Read(project_->SessionPath("s")).find(std::string(R"("arguments":)") + cases[i].stored + "}"),
              std::string::npos);
  }
  // Appending the reloaded events writes the same lines again.
  ASSERT_TRUE(project_->Append("again", got).has_value());
  // Collects each line from its payload to its end. The time stands before that and is left out on
  // purpose, because Load stamps events anew and whole lines would differ.
  auto lines = [&](const std::string& id) {
    std::string text = Read(project_->SessionPath(id));
    std::vector<std::string> out;
    for (size_t at = text.find(R"("payload")"); at != std::string::npos; at = text.find(R"("payload")", at + 1)) {
      out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
  };
  EXPECT_EQ(lines("again"), lines("s"));

  // A line written by hand with white space inside the arguments gives
  // them exactly as they stand; invalid arguments still cannot be stored.
  Write(
      project_->SessionPath("hand"),
      R"({"seq":0,"type":"assistant/message","time":1,"payload":{"role":"assistant","content":[{"type":"tool_call","callId":"c","name":"read","arguments":{ "z" : 1 , "a" : [1, 2.50] }}]},"surface":{"Kind":1,"Start":0,"End":0}})"
      "\n");
  auto hand = project_->Load("hand");
  ASSERT_TRUE(hand.has_value()) << hand.error().message();
  // Compacting happens on writing, not on loading, so the spaces inside the hand-written arguments
  // are still there.
  EXPECT_EQ((*hand)->Events()[0].Message()->Content[0].Arguments, R"({ "z" : 1 , "a" : [1, 2.50] })");
  auto bad = project_->Append(
      "bad", std::vector{testing::MessageEvent(
                 0, conversation::kAssistantMessage,
                 testing::Msg(conversation::kRoleAssistant, {conversation::ToolCall("c", "read", "{")}))});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with(
      "store: encoding the payload of assistant/message: json: error calling MarshalJSON for type json.RawMessage: "))
      << bad.error().message();
}

// The rule works per character: "é" takes two bytes but gives one "-", and the dot after it gives
// the second in "--jsonl". A lone invalid byte counts as one character.
TEST_F(SessionFile, IdsMapToSafeFileNames) {
  struct Case {
    std::string id;
    std::string stem;
  } cases[] = {
      {"session-1_A", "session-1_A"}, {"a b/c", "a-b-c"}, {"../x", "---x"}, {"é.jsonl", "--jsonl"}, {"\xff", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionFileStem(c.id), c.stem) << c.id;
}

// Each id has a file of its own: an id that the file-name rule would change
// could read or append to another conversation's file, so it is refused.
TEST_F(SessionFile, OnlyIdsThatAreTheirOwnFileNamesAreUsed) {
  // This is the file that "x y", "x/y" and "x.y" would all reach if their stems were used without
  // a check.
  ASSERT_TRUE(project_->Append("x-y", std::vector{User(0, "the other conversation")}).has_value());
  // At 242 characters, the id plus the 13 of ".review.jsonl" makes a file name of 255 bytes, the
  // usual limit on Linux. Appending a review as well proves that the longer of the two names still
  // fits.
  const std::string longest(kMaxSessionID, 'a');
  ASSERT_TRUE(project_->Append(longest, std::vector{User(0, "long")}).has_value());
  ASSERT_TRUE(project_->AppendReview(longest, Review{}).has_value());
  EXPECT_EQ((*project_->Load(longest))->Len(), 1);

  const std::string charset = R"(store: a session id may hold only ASCII letters, digits, "-" and "_")";
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"x y", charset},
      {"x/y", charset},
      {"../x-y", charset},
      {"x\xc3\xa9", charset},
      {"x.y", charset},
      {"", "store: a session id is required"},
      {longest + "a", "store: a session id is at most 242 characters long; this one has 243"},
      {std::string(5000, 's'), "store: a session id is at most 242 characters long; this one has 5000"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters because one of the ids is 5000 long.
    SCOPED_TRACE(c.id.substr(0, 20));
    EXPECT_FALSE(CheckSessionID(c.id).has_value());
    auto load = project_->Load(c.id);
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().message(), c.error);
    EXPECT_FALSE(platform::fs::IsNotExist(load.error())) << "a refusal is not a new conversation";
    // The list is built before the loop starts, so all three calls have run by the time the first
    // result is checked. Each must give the very message that Load gave.
    for (const Status& s : {project_->Append(c.id, std::vector{User(0, "x")}), project_->Delete(c.id),
                            project_->AppendReview(c.id, Review{})}) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
    auto reviews = project_->Reviews(c.id);
    ASSERT_FALSE(reviews.has_value());
    EXPECT_EQ(reviews.error().message(), c.error);
    EXPECT_FALSE(project_->Branch(c.id, 0).has_value());
  }
  // Only the two sessions made at the start may be listed: no refused call created a file, and the
  // Delete calls removed none.
  auto sessions = project_->Sessions();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*project_->Load("x-y"))->Events()[0].Message()->Content[0].Text, "the other conversation");
}

// Covers the listing with no sessions, then its order, previews and filters. It starts with an
// empty result before any append.
TEST_F(SessionFile, SessionsNewestFirstWithPreviews) {
  EXPECT_TRUE(project_->Sessions()->empty());
  // Without the sessions directory the listing must still succeed and be empty.
  sfs::remove_all(project_->Dir() + "/sessions");
  auto none = project_->Sessions();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  sfs::create_directories(project_->Dir() + "/sessions");

  // Each case aims at one preview rule: the header is removed and white space folded, long text is
  // cut at 120 characters, a blank prompt is passed over for the next one, a session without a
  // user message has no preview, and a header that is not closed stays.
  struct Case {
    std::string id;
    std::vector<conversation::Event> events;
    std::string preview;
  } cases[] = {
      {"team", {User(0, "[Redoreroru ZOR Idiv (Beta): plan]\n\n  build \t the\n\nthing  ")}, "build the thing"},
      {"long", {User(0, std::string(200, 'a'))}, std::string(120, 'a') + "..."},
      {"wide", {User(0, std::string(130, 'x') + "\xc3\xa9")}, std::string(120, 'x') + "..."},
      {"blank-first", {User(0, " \n\t "), Assistant(1, "ok"), User(2, "second  prompt")}, "second prompt"},
      {"no-user", {Assistant(0, "hi")}, ""},
      {"short-prefix", {User(0, "[Redoreroru ZOR Idiv (Beta):x")}, "[Redoreroru ZOR Idiv (Beta):x"},
  };
  int64_t t = 1700000000;
  for (auto& c : cases) {
    ASSERT_TRUE(project_->Append(c.id, c.events).has_value());
    // Times one second apart are set by hand, as files written in quick succession could share a
    // time and leave their order open.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, project_->SessionPath(c.id).c_str(), times, 0), 0);
    ++t;
  }
  // The review log and the directory created next both have names ending in ".jsonl", but neither
  // may show up in the list.
  ASSERT_TRUE(project_->AppendReview("team", Review{}).has_value());
  sfs::create_directories(project_->Dir() + "/sessions/folder.jsonl");
  auto list = project_->Sessions();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), std::size(cases));
  for (size_t i = 0; i < list->size(); ++i) {
    // Later cases got later times, so the list runs backwards through them: entry 0 is
    // "short-prefix", the last of the six.
    const auto& want = cases[std::size(cases) - 1 - i];
    EXPECT_EQ((*list)[i].ID, want.id);
    EXPECT_EQ((*list)[i].Preview, want.preview) << want.id;
    EXPECT_EQ((*list)[i].Events, static_cast<int64_t>(want.events.size())) << want.id;
  }
  // The loop left t one past the last time it set, so the newest entry has t - 1, which is
  // 1700000005.
  EXPECT_EQ(std::chrono::system_clock::to_time_t((*list)[0].Updated), t - 1);
}

// Deleting takes both files of the session. The second call finds neither of them and must still
// succeed.
TEST_F(SessionFile, DeleteRemovesSessionAndReviewLog) {
  ASSERT_TRUE(project_->Append("s", std::vector{User(0, "x")}).has_value());
  ASSERT_TRUE(project_->AppendReview("s", Review{}).has_value());
  ASSERT_TRUE(project_->Delete("s").has_value());
  EXPECT_FALSE(sfs::exists(project_->SessionPath("s")));
  EXPECT_FALSE(sfs::exists(project_->ReviewPath("s")));
  EXPECT_TRUE(project_->Delete("s").has_value());
}

}  // namespace
}  // namespace brevon::history
