// A listing must say of every session what Sessions and Load say of it,
// however the file is damaged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/conversation/message_json.h"
#include "engine/history/store.h"
#include "engine/history/test_fixture.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace brevon::history {
namespace {

using testing::StoreTest;
using Listing = StoreTest;

constexpr std::string_view kOwner = "reridav/activity-owner";

std::string Line(const conversation::Event& e) {
  std::string out = R"({"seq":)" + std::to_string(e.Seq) + R"(,"type":)" + platform::json::QuoteString(e.Type) +
                    R"(,"time":1,"payload":)";
  out += *conversation::EncodeMessage(*e.Payload.message());
  out += R"(,"surface":{"Kind":)" + std::to_string(static_cast<int>(e.Surface->Kind)) + R"(,"Start":)" +
         std::to_string(e.Surface->Start) + R"(,"End":)" + std::to_string(e.Surface->End) + "}}\n";
  return out;
}

// Every kind of file a sessions folder can hold, by name (without
// ".jsonl"); `large` adds the two that are longer than a reader's buffer.
std::vector<std::pair<std::string, std::string>> EveryKindOfFile(bool large) {
  const std::string user0 = Line(testing::User(0, "  first\tprompt "));
  const std::string asst1 = Line(testing::AssistantCalls(1, {"c1"}));
  const std::string tool2 = Line(testing::ToolResultEvent(2, "c1"));
  const std::string user3 = Line(testing::User(3, "second"));
  auto owner = [](std::string payload) {
    return R"({"seq":9,"type":"reridav/activity-owner","time":1,"payload":)" + payload + "}\n";
  };
  std::vector<std::pair<std::string, std::string>> files{
      {"plain", user0 + asst1 + tool2 + user3},
      {"empty", ""},
      {"cut", user0 + asst1 + tool2.substr(0, 40)},
      {"blank_between", user0 + "\n" + asst1},
      {"padded", "  " + user0.substr(0, user0.size() - 1) + " \r\n" + asst1},
      {"invalid_utf8",
       user0 +
           R"({"seq":1,"type":"user/message","time":1,"payload":{"role":"user","content":[{"type":"text","text":"a)"
           "\xff"
           R"("}]},"surface":{"Kind":1,"Start":1,"End":1}})"
           "\n" +
           asst1},
      {"bad_payload",
       user0 + R"({"seq":1,"type":"user/message","time":1,"payload":{"role":7},"surface":{"Kind":1,"Start":1,"End":1}})"
               "\n"},
      {"no_surface", user0 + R"({"seq":1,"type":"user/message","time":1,"payload":{"role":"user"}})"
                             "\n"},
      {"shadows_system",
       user0 +
           R"({"seq":1,"type":"user/message","time":1,"payload":{"role":"user"},"surface":{"Kind":2,"Start":0,"End":0}})"
           "\n"},
      {"not_json_first", "garbage\n" + user0},
      {"owned", owner(R"({"account":"p|a"})") + user0 + owner(R"({"account":"p|b"})")},
      {"owner_wrong_kind", owner(R"({"account":7})") + owner(R"({"account":"p|c"})") + user0},
      {"owner_null", owner("null") + user0},
      {"owner_after_damage", user0 + "{\n" + owner(R"({"account":"p|a"})")},
      {"damage_then_damage_at_the_end", user0 + "{\n" + asst1 + std::string(64, '\0') + "\n" + tool2.substr(0, 30)},
      // Replacing the node a damaged line held fails, as it does when
      // loaded.
      {"replaces_a_damaged_node",
       user0 + "{\n" + tool2 +
           R"({"seq":3,"type":"user/message","time":1,"payload":{"role":"user"},"surface":{"Kind":2,"Start":1,"End":2}})"
           "\n"},
      {"owner_bad_payload", user0 + owner("[1]")},
      {"has.dot", user0},
      // Arguments nested deeper than JSON is read are left out of a load,
      // which goes on past them.
      {"owner_after_deep",
       user0 +
           R"({"seq":1,"type":"assistant/message","time":1,"payload":{"role":"assistant","content":[{"type":"tool_call",)"
           R"("callId":"c1","name":"read","arguments":)" +
           std::string(5000, '[') + std::string(5000, ']') + R"(}]},"surface":{"Kind":1,"Start":0,"End":0}})" + "\n" +
           owner(R"({"account":"p|a"})") + user3},
  };
  if (large) {
    // Longer than a reader's first buffer: read in several parts.
    files.emplace_back("over_a_megabyte", Line(testing::User(0, std::string(3u << 19, 'y'))) + asst1 + tool2 + user3);
    // Lines over the cap fail a load but only end a count.
    files.emplace_back("long", user0 + std::string(9u << 20, 'x') + "\n" + asst1);
  }
  return files;
}

// Folders of every kind of file, small and large, few and many: however
// the reading is shared out, the listing is the same.
TEST_F(Listing, AgreesWithSessionsAndLoadOnEveryKindOfFile) {
  struct Shape {
    const char* name;
    bool large;  // with the files longer than a reader's buffer
    int copies;  // of every small kind, under names of their own
  };
  for (const Shape& shape : {Shape{"few small files", false, 1}, Shape{"few files, some large", true, 1},
                             Shape{"many files, some large", true, 5}}) {
    SCOPED_TRACE(shape.name);
    const std::string dir = project_->Dir() + "/sessions/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    size_t written = 0;
    for (int copy = 0; copy < shape.copies; ++copy) {
      for (const auto& [name, data] : EveryKindOfFile(shape.large && copy == 0)) {
        Write(dir + name + (copy == 0 ? "" : "_" + std::to_string(copy)) + ".jsonl", data);
        ++written;
      }
    }
    std::filesystem::create_directories(dir + "folder.jsonl");
    std::filesystem::create_symlink("plain.jsonl", dir + "linked.jsonl");
    std::filesystem::create_symlink("missing.jsonl", dir + "dangling.jsonl");
    // Opening a pipe waits for a writer that never comes: it is listed
    // without being read, and does not load.
    ASSERT_EQ(::mkfifo((dir + "pipe.jsonl").c_str(), 0600), 0);
    std::filesystem::create_symlink("pipe.jsonl", dir + "to_pipe.jsonl");

    auto listed = project_->List(kOwner);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    auto sessions = project_->Sessions();
    ASSERT_TRUE(sessions.has_value());
    ASSERT_EQ(listed->size(), sessions->size());
    ASSERT_EQ(listed->size(), written + 4);  // the links and the pipe, not the folder
    for (const Info& want : *sessions) {
      auto it =
          std::find_if(listed->begin(), listed->end(), [&](const history::Listing& l) { return l.Info.ID == want.ID; });
      ASSERT_NE(it, listed->end()) << want.ID;
      EXPECT_EQ(it->Info.Events, want.Events) << want.ID;
      EXPECT_EQ(it->Info.Preview, want.Preview) << want.ID;
      EXPECT_EQ(it->Info.Updated, want.Updated) << want.ID;
      EXPECT_EQ(it->Info.Damaged, want.Damaged) << want.ID;
      LoadNotes notes;
      auto log = project_->Load(want.ID, &notes);
      EXPECT_EQ(it->Loads, log.has_value()) << want.ID << ": " << (log ? "" : log.error().message());
      if (log) {
        EXPECT_EQ(it->Info.Damaged, notes.Damaged) << want.ID;
      }
      if (want.ID.ends_with("pipe")) {
        ASSERT_FALSE(log.has_value());
        EXPECT_TRUE(platform::fs::IsNotRegular(log.error())) << log.error().message();
      }
      std::vector<std::string> kept, loaded;
      for (const auto& p : it->Kept) kept.push_back(platform::json::Encode(*p.ToJson()));
      if (log) {
        for (const auto& e : (*log)->Events()) {
          if (e.Type == kOwner) loaded.push_back(platform::json::Encode(*e.Payload.ToJson()));
        }
      }
      EXPECT_EQ(kept, loaded) << want.ID;
    }
  }
}

// In a small folder and in one of many files alike.
TEST_F(Listing, ACacheGivesWhatAFreshReadingGives) {
  for (int others : {0, 70}) {
    SCOPED_TRACE(std::to_string(others) + " other conversations");
    for (const Info& left : project_->Sessions().value_or(std::vector<Info>{})) {
      ASSERT_TRUE(project_->Delete(left.ID).has_value());
    }
    for (int i = 0; i < others; ++i) {
      ASSERT_TRUE(project_->Append("o" + std::to_string(i), std::vector{testing::User(0, "other")}).has_value());
    }
    ListingCache cache;
    auto same = [&](std::string_view when) {
      auto cached = project_->List(kOwner, &cache);
      auto fresh = project_->List(kOwner);
      ASSERT_TRUE(cached.has_value() && fresh.has_value()) << when;
      ASSERT_EQ(cached->size(), fresh->size()) << when;
      for (size_t i = 0; i < fresh->size(); ++i) {
        EXPECT_EQ((*cached)[i].Info.ID, (*fresh)[i].Info.ID) << when;
        EXPECT_EQ((*cached)[i].Info.Events, (*fresh)[i].Info.Events) << when;
        EXPECT_EQ((*cached)[i].Info.Preview, (*fresh)[i].Info.Preview) << when;
        EXPECT_EQ((*cached)[i].Info.Updated, (*fresh)[i].Info.Updated) << when;
        EXPECT_EQ((*cached)[i].Loads, (*fresh)[i].Loads) << when;
        EXPECT_EQ((*cached)[i].Kept.size(), (*fresh)[i].Kept.size()) << when;
      }
    };
    ASSERT_TRUE(project_->Append("a", std::vector{testing::User(0, "one")}).has_value());
    ASSERT_TRUE(project_->Append("b", std::vector{testing::Assistant(0, "x")}).has_value());
    same("first");
    same("unchanged");
    // An append, a damaged tail, a new conversation and a removed one.
    ASSERT_TRUE(project_->Append("b", std::vector{testing::User(1, "later")}).has_value());
    same("after an append");
    const std::string a = project_->SessionPath("a");
    Write(a, Read(a) + "{\"seq\":");
    same("after a torn line");
    ASSERT_TRUE(project_->Append("c", std::vector{testing::User(0, "new")}).has_value());
    ASSERT_TRUE(project_->Delete("b").has_value());
    same("after a new and a removed one");
    auto listed = project_->List(kOwner, &cache);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u + static_cast<size_t>(others));
  }
}

// Newest first, and files of the same time in name order, whichever way
// the folder is read; what is not a session leaves no gap.
TEST_F(Listing, NewestFirstAndEqualTimesInNameOrder) {
  for (int count : {7, 90}) {
    SCOPED_TRACE(std::to_string(count) + " files");
    const std::string dir = project_->Dir() + "/sessions/";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::pair<int64_t, std::string>> want;  // (-seconds, name)
    const std::string data = Line(testing::User(0, "p"));
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string((i * 37) % count);
      const int64_t seconds = 1'700'000'000 + (i * 7) % 5;  // many equal times
      Write(dir + name + ".jsonl", data);
      const struct ::timespec times[2] = {{seconds, 0}, {seconds, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir + name + ".jsonl").c_str(), times, 0), 0);
      want.emplace_back(-seconds, name);
      if (i % 3 == 0) std::filesystem::create_directories(dir + name + "_folder.jsonl");
    }
    std::sort(want.begin(), want.end());
    auto listed = project_->List(kOwner);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*listed)[i].Info.ID, want[i].second) << i;
      EXPECT_TRUE((*listed)[i].Loads) << i;
      EXPECT_EQ((*listed)[i].Info.Preview, "p") << i;
    }
  }
}

TEST_F(Listing, NoSessionsFolderIsAnEmptyList) {
  std::filesystem::remove_all(project_->Dir() + "/sessions");
  auto listed = project_->List(kOwner);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace brevon::history
