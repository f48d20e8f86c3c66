/*
 * Checks the bytes that reach the client: frame text, padding and shortened first lines. A
 * RecordingWriter plays a connection with or without flushing and keeps the body, while
 * BrokenWriter fails its writes and counts them. The padding test is one running sequence, each
 * step building on the pending count the last one left.
 */
#include <gtest/gtest.h>

#include "desktop/turn_routes/event_stream.h"

namespace brevon::turn_routes {
namespace {

namespace json = platform::json;
using platform::http::RecordingWriter;

TEST(SendEvent, WritesOneFrameAndFlushes) {
  RecordingWriter w(true);
  json::Ordered data{{"sessionId", "s"}, {"turnId", "turn-X"}};
  SendEvent(w, true, nullptr, "started", &data);
  EXPECT_EQ(w.body(), "event: started\ndata: {\"sessionId\":\"s\",\"turnId\":\"turn-X\"}\n\n");
  EXPECT_EQ(w.flushes(), 1);
  SendEvent(w, true, nullptr, "interrupted", nullptr);
  EXPECT_TRUE(w.body().ends_with("event: interrupted\ndata: null\n\n"));
  json::Ordered html{{"text", "<b>&\xff"}};
  SendEvent(w, true, nullptr, "delta", &html);
  // The angle brackets and ampersand are escaped, and the invalid byte 0xff becomes the
  // replacement character.
  EXPECT_TRUE(w.body().ends_with("data: {\"text\":\"\\u003cb\\u003e\\u0026\\ufffd\"}\n\n"));
}

TEST(IdleSSEWriter, PadsAfterStartedAndApprovalOnly) {
  RecordingWriter inner(false);
  IdleSSEWriter idle(inner);
  json::Ordered data{{"text", "hi"}};
  SendEvent(idle, false, &idle, "started", &data);
  std::string started = "event: started\ndata: {\"text\":\"hi\"}\n\n";
  EXPECT_EQ(inner.body(), started + IdlePaddingLine());
  EXPECT_EQ(IdlePaddingLine().size(), 16384u);
  EXPECT_TRUE(IdlePaddingLine().starts_with(": "));
  EXPECT_TRUE(IdlePaddingLine().ends_with(" \n\n"));
  EXPECT_EQ(idle.pending(), 0u);

  SendEvent(idle, false, &idle, "delta", &data);
  // "delta" is two letters shorter than "started", so 34 bytes wait where the first frame had 36;
  // SendEvent adds no padding after a delta.
  EXPECT_EQ(idle.pending(), started.size() - 8 + 6);  // "delta" frame
  size_t before = inner.body().size();
  idle.Pad(false);  // the tick after a delta
  EXPECT_EQ(inner.body().size(), before + 16384);
  before = inner.body().size();
  idle.Pad(false);  // nothing new, no approval waiting
  EXPECT_EQ(inner.body().size(), before);
  idle.Pad(true);  // an approval waits: padding every tick
  EXPECT_EQ(inner.body().size(), before + 16384);
}

// A writer whose client has gone away.
class BrokenWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  bool Write(std::string_view) override {
    ++writes;
    return false;
  }
  bool Flush() override { return false; }
  bool CanFlush() const override { return false; }
  int writes = 0;

 private:
  platform::http::Header h_;
};

TEST(IdleSSEWriter, StopsPaddingAfterAFailedWrite) {
  BrokenWriter inner;
  IdleSSEWriter idle(inner);
  EXPECT_FALSE(idle.Write("event: x\n\n"));
  EXPECT_TRUE(idle.failed());
  idle.Pad(true);
  // Only the failed write itself arrived; even forced padding is held back after it.
  EXPECT_EQ(inner.writes, 1);
}

TEST(FirstLine, CutsLongLinesByCharacters) {
  EXPECT_EQ(FirstLine("ls -la\nrm x"), "ls -la");
  EXPECT_EQ(FirstLine(""), "");
  std::string e160;
  for (int i = 0; i < 160; ++i) e160 += "\xC3\xA9";
  // This is 160 characters but 320 bytes: the limit counts characters, so the line stays whole,
  // and one more character gets it cut.
  EXPECT_EQ(FirstLine(e160), e160);
  EXPECT_EQ(FirstLine(e160 + "x\nmore"), e160 + "...");
}

}  // namespace
}  // namespace brevon::turn_routes
