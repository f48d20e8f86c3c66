// A large file is read by workers in stretches; what it loads to must be
// what reading it a line at a time gives, wherever the stretches cut the
// lines and whatever stops the reading.
#include "engine/history/replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/conversation/log.h"
#include "engine/history/test_fixture.h"
#include "platform/fs/fs.h"
#include "platform/json/limits.h"

namespace brevon::history::detail {
namespace {

// The text goes into the JSON exactly as given, with no escaping, so a caller must pass something
// already valid inside a JSON string.
std::string MessageLine(int64_t seq, std::string_view type, std::string_view role, std::string_view text) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"type":")" + std::string(type) + R"(","time":1,"payload":{"role":")" +
         std::string(role) + R"(","content":[{"type":"text","text":")" + std::string(text) +
         R"("}]},"surface":{"Kind":1,"Start":0,"End":0}})" + "\n";
}

// Lines of many lengths, some with escapes and some read the long way
// (keys in another order, bookkeeping events), until `file` reaches `size`.
void Fill(std::string& file, size_t size, uint32_t& rng) {
  // The last line is written whole, so the file ends at or past `size`, by less than 4000 bytes
  // since a text is at most 3019 bytes. A file already that long gets nothing.
  while (file.size() < size) {
    // The unsigned product wraps, which keeps the sequence the same on each run. From a state of 1
    // the first step gives 1015568748, so `len` is 1085 and the switch value 6, an assistant
    // message.
    rng = rng * 1664525u + 1013904223u;
    const size_t len = 20 + (rng >> 8) % 3000;
    const int64_t seq = static_cast<int64_t>(file.size());
    switch ((rng >> 4) % 8) {
      case 0:
        file += R"({"type":"user/message","seq":)" + std::to_string(seq) +
                R"(,"payload":{"role":"user","content":[{"type":"text","text":"reordered"}]},"surface":{"Kind":1}})"
                "\n";
        break;
      case 1:
        file += R"({"seq":)" + std::to_string(seq) + R"(,"type":"usage/report","time":1,"payload":{"promptTokens":)" +
                std::to_string(len) + "}}\n";
        break;
      case 2:
        // The raw string keeps the backslashes, so the file holds JSON escapes that the reader has
        // to decode, not real tabs or quotes.
        file += MessageLine(seq, "tool/result", "tool", std::string(len / 4, 'x') + R"(\t\"quoted\"\n\u00e9)");
        break;
      default:
        file += MessageLine(seq, "assistant/message", "assistant", std::string(len, 'a' + static_cast<char>(seq % 26)));
    }
  }
}

// A user message line whose "\n" lands at offset `at` of the file.
void LineEndingAt(std::string& file, size_t at) {
  // `bare` counts the newline but no text, so the padding is what is left up to `at` + 1. With
  // `bare` at 144, a file of 1000 bytes and `at` 1999, 856 letters are added and the newline is
  // byte 1999.
  const size_t bare = MessageLine(0, "user/message", "user", "").size();
  // Without this check the unsigned subtraction below would wrap to a huge length. A failure
  // leaves this helper, not the builder that called it.
  ASSERT_GT(at + 1, file.size() + bare) << "no room for the line";
  file += MessageLine(0, "user/message", "user", std::string(at + 1 - file.size() - bare, 'p'));
  ASSERT_EQ(file.size(), at + 1);
}

struct Loaded {
  std::string error;  // empty when it loaded
  std::vector<conversation::Event> events;
  int64_t damaged = 0;
};

Loaded LoadWith(platform::Status (*replay)(int, const std::string&, conversation::Log&, ReplayNotes*),
                const std::string& path) {
  // Each load opens the file anew, so the second reader starts at offset 0 whatever the first one
  // consumed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto log = conversation::New([] { return int64_t{7}; });
  ReplayNotes notes;
  auto st = replay(fd, path, *log, &notes);
  ::close(fd);
  Loaded out;
  out.damaged = notes.damaged;
  if (!st) out.error = st.error().message();
  // Events are taken even after a failed replay, so what was loaded before the error is compared
  // as well.
  out.events = log->Events();
  return out;
}

// Empty and unwritable payloads get a text of their own, so two payloads can be compared as
// strings without a failure branch in the caller.
std::string Json(const conversation::Payload& p) {
  if (p.empty()) return "none";
  auto j = p.ToJson();
  return j ? j->dump() : "unwritable: " + j.error().message();
}

class Replay : public testing::StoreTest {
 protected:
  // Loads `file` both ways and checks they agree; gives the batched load.
  Loaded Agree(const std::string& name, const std::string& file) {
    const std::string path = tmp_ + "/s.jsonl";
    EXPECT_TRUE(platform::fs::WriteFile(path, file).has_value());
    Loaded batched = LoadWith(&detail::Replay, path);
    Loaded single = LoadWith(&ReplayLineByLine, path);
    EXPECT_EQ(batched.error, single.error) << name;
    EXPECT_EQ(batched.events.size(), single.events.size()) << name;
    EXPECT_EQ(batched.damaged, single.damaged) << name;
    // The sizes may already differ, and that was reported above; the shorter list bounds the walk.
    for (size_t i = 0; i < std::min(batched.events.size(), single.events.size()); ++i) {
      const auto& a = batched.events[i];
      const auto& b = single.events[i];
      const bool same = a.Seq == b.Seq && a.Type == b.Type && a.Surface == b.Surface &&
                        a.SourceEventSeqs == b.SourceEventSeqs && Json(a.Payload) == Json(b.Payload);
      if (!same) {
        ADD_FAILURE() << name << ": event " << i << " differs: " << a.Type << " " << Json(a.Payload) << " / " << b.Type
                      << " " << Json(b.Payload);
        // One wrong event usually shifts those after it, so the first difference is enough and the
        // rest would flood the output.
        break;
      }
    }
    return batched;
  }
};

TEST_F(Replay, BatchedReadingGivesWhatLineByLineReadingGives) {
  const size_t S = kReplayStretch;
  // Five stretches above the threshold, so filling up to `big` always gives a file past
  // kReplayInParallelFrom.
  const size_t big = kReplayInParallelFrom + 5 * S;
  const std::string deep =
      std::string(platform::json::kMaxDepth + 5, '[') + std::string(platform::json::kMaxDepth + 5, ']');
  struct Case {
    std::string name;
    // Builds the file around the filler: what goes in the middle and at the end.
    std::function<void(std::string&, uint32_t&)> build;
    std::string error;       // what both must fail with, when they fail
    int64_t damaged = 0;     // damaged lines passed over inside the file
    std::string shows = {};  // in some event's payload, when given
  };
  std::vector<Case> cases = {
      {"lines ending at, before and after stretch boundaries",
       [&](std::string& f, uint32_t& rng) {
         // k is 3, 7 and 11, and each round places a line end around four boundaries in a row, 3
         // to 14 in all. The 4000 bytes kept free before each boundary hold the filler's overshoot
         // and the padded line.
         for (size_t k = 3; k < 12; k += 4) {
           Fill(f, k * S - 4000, rng);
           LineEndingAt(f, k * S - 1);  // the next line starts a stretch
           Fill(f, (k + 1) * S - 4000, rng);
           LineEndingAt(f, (k + 1) * S);  // a stretch starts on a "\n"
           Fill(f, (k + 2) * S - 4000, rng);
           LineEndingAt(f, (k + 2) * S - 2);
           Fill(f, (k + 3) * S - 4000, rng);
           LineEndingAt(f, (k + 3) * S + 1);
         }
         f += "\n\n   \n";
         f += "  " + MessageLine(1, "user/message", "user", "padded");
         // Inserted before the final newline, so the record has blanks in front and " \r" behind
         // it.
         f.insert(f.size() - 1, " \r");
         Fill(f, big, rng);
       },
       ""},
      {"damage in the middle is passed over, in a stretch and where one starts",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big / 2, rng);
         f += "not json\n";
         // This needs the filler up to `big / 2` to end well before stretch 20; if the constants
         // change so that it does not, LineEndingAt has no room and the test fails.
         Fill(f, 20 * S - 4000, rng);
         LineEndingAt(f, 20 * S - 1);
         f += std::string(64, '\0') + "\n";  // starts a stretch
         Fill(f, 21 * S - 4000, rng);
         LineEndingAt(f, 21 * S - 3);
         // The line before ends at 21 * S - 3, so two bytes of this one lie in the old stretch and
         // the rest in the next.
         f += "{\"seq\":1,\"ty\n";  // crosses into the next one
         Fill(f, big, rng);
         f += MessageLine(2, "user/message", "user", "after the damage");
       },
       "", 3, "after the damage"},
      {"damage at the end is passed over quietly",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big, rng);
         // No good record follows, so this counts as a torn end and the expected damage count
         // stays 0, unlike the three bad lines of the case above.
         f += "not json\n\n{\"seq\":1,\"ty";
       },
       ""},
      {"a payload that does not decode fails",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big / 2, rng);
         // The line is valid JSON with a payload of the wrong kind, which must stop the load
         // instead of being passed over as damage.
         f += R"({"seq":1,"type":"usage/report","payload":[1]})"
              "\n";
         Fill(f, big, rng);
       },
       "store: decoding the payload of usage/report: json: cannot unmarshal array into Go value of type "
       "map[string]interface {}"},
      {"an event the log refuses fails",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big / 2, rng);
         f += R"({"seq":99,"type":"user/message","payload":{"role":"user","content":[]}})"
              "\n";
         Fill(f, big, rng);
       },
       "store: replaying event 99: session: surface marker does not match event type: \"user/message\" is "
       "surface-eligible and requires a surface operation"},
      {"a record nested too deeply is left out",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big / 2, rng);
         f +=
             R"({"seq":5,"type":"assistant/message","time":1,"payload":{"role":"assistant","content":[{"type":"tool_call",)"
             R"("callId":"c","name":"n","arguments":)" +
             deep +
             R"(}]},"surface":{"Kind":1,"Start":0,"End":0}})"
             "\n";
         Fill(f, big, rng);
       },
       "", 0, "nested too deeply"},
      {"a line too long to batch is read line by line, and so is the rest",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big / 2, rng);
         f += MessageLine(3, "user/message", "user", std::string(kMaxBatchedLine + S, 'L'));
         // The target is relative to the current size because the long line may already have
         // carried the file past `big`; a fixed target could then add nothing after it.
         Fill(f, f.size() + big / 4, rng);
         f += "torn";
       },
       "", 0, std::string(64, 'L')},
      {"a last line without its newline is a line",
       [&](std::string& f, uint32_t& rng) {
         Fill(f, big, rng);
         f += MessageLine(2, "user/message", "user", "last");
         f.pop_back();
       },
       ""},
  };
  // One state runs through all cases, so adding or moving a case changes the filler of those after
  // it, though each run still sees the same bytes.
  uint32_t rng = 1;
  for (auto& c : cases) {
    std::string file;
    c.build(file, rng);
    ASSERT_GE(file.size(), kReplayInParallelFrom) << c.name;
    Loaded got = Agree(c.name, file);
    EXPECT_EQ(got.error, c.error) << c.name;
    if (c.error.empty()) {
      // Guards against both readers agreeing on next to nothing.
      EXPECT_GT(got.events.size(), 1000u) << c.name;
    }
    if (!c.shows.empty()) {
      bool shown = false;
      for (const auto& e : got.events) shown = shown || Json(e.Payload).find(c.shows) != std::string::npos;
      EXPECT_TRUE(shown) << c.name;
    }
    EXPECT_EQ(got.damaged, c.damaged) << c.name;
  }
}

}  // namespace
}  // namespace brevon::history::detail
