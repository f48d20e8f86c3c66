#include "desktop/conversations/session_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brevon::conversations {
namespace {

namespace json = platform::json;

class RecordingReplyWriter : public platform::http::ResponseWriter {
 public:
  // Fails every write after the first `accepted` ones.
  explicit RecordingReplyWriter(size_t accepted = SIZE_MAX) : accepted_(accepted) {}
  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    ++writes_;
    if (writes_ > accepted_) return false;
    body_.append(data);
    return true;
  }
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }

  int status() const { return status_; }
  size_t writes() const { return writes_; }
  const std::string& body() const { return body_; }
  const platform::http::Header& headers() const { return header_; }

 private:
  platform::http::Header header_;
  int status_ = 0;
  size_t accepted_;
  size_t writes_ = 0;
  std::string body_;
};

// Messages of every shape the reply holds, varied by index: escapes, text
// that is not UTF-8, characters of every width, tool blocks with borrowed
// outputs, reviews.
std::vector<MessageView> VariedMessages(size_t n) {
  auto shared = std::make_shared<conversation::Payload>(conversation::Message{
      "tool",
      {conversation::ToolResult("c", "1\tint x = f(\"a\");\n<&>\xff\xe2\x80\xa8\xf0\x9f\x98\x80", false)},
      "",
      false});
  std::vector<MessageView> out;
  for (size_t i = 0; i < n; ++i) {
    MessageView m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Seq = static_cast<int64_t>(i);
    m.Text = "message " + std::to_string(i) + " \"quoted\"\t\x01 caf\xc3\xa9 \xc3";
    BlockView text;
    text.Kind = ViewText::Borrowed("text");
    text.Text = m.Text;
    m.Blocks.push_back(text);
    if (i % 2 == 1) {
      BlockView tool;
      tool.Kind = ViewText::Borrowed("tool");
      tool.ID = "call_" + std::to_string(i);
      tool.Tool = ViewText::Borrowed("bash");
      tool.Arguments = R"({"command":"ls \"x\""})";
      tool.OutputHolder = *shared;
      tool.SharedOutput = shared->message()->Content[0].Text;
      tool.ExitCode = static_cast<int64_t>(i % 3);
      m.Blocks.push_back(tool);
      m.ToolCalls.push_back({tool.ID.str(), "bash", tool.Arguments});
    }
    if (i % 97 == 0) {
      history::Review r;
      r.TurnID = "turn-" + std::to_string(i);
      r.AssistantSeq = static_cast<int64_t>(i);
      r.Status = "completed";
      m.Review = std::make_shared<const history::Review>(r);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// What encoding the reply as one document gives.
std::string AsOneDocument(const std::vector<MessageView>& messages, const json::Ordered& recoveries,
                          const json::Ordered& unattached) {
  json::Ordered list = json::Ordered::array();
  for (const auto& m : messages) list.push_back(ToJson(m));
  return json::Encode(json::Ordered{
             {"messages", std::move(list)}, {"recoveries", recoveries}, {"unattachedReviews", unattached}}) +
         "\n";
}

// Short replies are encoded on the calling thread, long ones with helpers;
// the sizes straddle where runs of messages begin and end and where the
// helpers start.
TEST(SessionReply, SameBytesAsTheDocumentAtEverySize) {
  history::Review recovery;
  recovery.TurnID = "r1";
  recovery.Status = "interrupted";
  const json::Ordered recoveries = json::Ordered::array({history::ToJson(recovery)});
  const json::Ordered unattached = json::Ordered::array();
  for (size_t n : {0, 1, 127, 128, 129, 1023, 1024, 1025, 5000}) {
    const auto messages = VariedMessages(n);
    RecordingReplyWriter w;
    const size_t written = WriteSessionReply(w, messages, recoveries, unattached);
    const std::string want = AsOneDocument(messages, recoveries, unattached);
    EXPECT_EQ(w.status(), 200) << n;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json") << n;
    EXPECT_EQ(w.body().size(), want.size()) << n;
    EXPECT_TRUE(w.body() == want) << n << " messages: the reply differs from the document";
    EXPECT_EQ(written, want.size()) << n;
  }
}

// A client that goes away stops the encoding: nothing more is written, and
// the helpers are joined rather than left waiting for room.
TEST(SessionReply, StopsWhenTheClientIsGone) {
  const auto messages = VariedMessages(5000);
  const size_t whole = AsOneDocument(messages, json::Ordered::array(), json::Ordered::array()).size();
  for (size_t accepted : {0, 1, 3}) {
    RecordingReplyWriter w(accepted);
    const size_t written = WriteSessionReply(w, messages, json::Ordered::array(), json::Ordered::array());
    EXPECT_EQ(w.writes(), accepted + 1) << accepted;
    EXPECT_LT(written, whole) << accepted;
  }
}

}  // namespace
}  // namespace brevon::conversations
