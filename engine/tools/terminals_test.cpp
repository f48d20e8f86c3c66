/*
 * Checks the ring buffer and the sanitizer as plain functions, and the terminal manager by running
 * real /bin/sh commands in /tmp. The process tests build their own Terminals, so ids count from
 * term-1 and the expected messages can name them. Commands that end are started with a long wait
 * and come back settled, while long sleeps get a short or zero wait and come back running. Output
 * arrives on a capture thread, so a test that needs bytes from a running shell polls the captured
 * total before it asserts.
 */
#include "engine/tools/terminals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "engine/tools/process_tools_testing.h"

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;

using testing::GoneWithin;

// The default wait is an upper bound: Start returns as soon as the shell's end is reported. A
// failed start is recorded without aborting the test, and the caller gets an empty TerminalRead,
// whose id is blank.
TerminalRead MustStart(Terminals& m, const std::string& command, std::chrono::milliseconds wait = 10s) {
  auto r = m.Start(command, "/tmp", "/bin/sh", wait);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r.value_or(TerminalRead{});
}

// Waits until the readers have stored `total` bytes.
TerminalRead ReadWhenCaptured(const Terminals& m, const std::string& id, uint64_t total) {
  // The deadline turns missing output into a failed assertion in the caller instead of a hang. The
  // total counts raw bytes since the start, so it can exceed what the window keeps.
  auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = m.Read(id, std::nullopt, 0);
    if ((r && r->total >= total) || std::chrono::steady_clock::now() > until) return r.value_or(TerminalRead{});
    std::this_thread::sleep_for(10ms);
  }
}

TEST(OutputRing, KeepsTheLastBytesWithAbsoluteOffsets) {
  std::mt19937 rng(3);
  for (size_t cap : {1, 7, 64}) {
    OutputRing ring(cap);
    std::string all;
    for (int i = 0; i < 200; ++i) {
      // Lengths run from 0 to 2 * cap + 2, which covers empty appends, wraps past the end and
      // chunks larger than the whole ring. The fixed seed makes a failure repeatable.
      std::string chunk(rng() % (2 * cap + 3), '\0');
      for (char& c : chunk) c = static_cast<char>('a' + rng() % 26);
      ring.Append(chunk);
      all += chunk;
      size_t kept = std::min(cap, all.size());
      ASSERT_EQ(ring.total(), all.size());
      ASSERT_EQ(ring.start(), all.size() - kept);
      ASSERT_EQ(ring.Copy(ring.start(), ring.total()), all.substr(all.size() - kept));
      // Moves both ends inward to test a range inside the window. With fewer than two kept bytes,
      // kept - 2 would wrap around, being unsigned.
      if (kept > 2) {
        ASSERT_EQ(ring.Copy(ring.start() + 1, ring.total() - 1), all.substr(all.size() - kept + 1, kept - 2));
      }
    }
  }
}

TEST(SanitizeTerminal, DropsEscapeSequences) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Two literals are split because a hex escape takes every hex digit after it: "\x07after" would
  // swallow the "af". In the last case each undecodable byte becomes its own three-byte U+FFFD, so
  // sanitized text can be longer than the offsets suggest.
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m plain", "red plain"},
      {"\x1b]0;window title\x07"
       "after",
       "after"},
      {"a\x1b"
       "7b",
       "ab"},
      {"line\r\nback\bspace", "line\r\nback\bspace"},
      {"cut at the end\x1b", "cut at the end"},
      {"\x1b[12;3", ""},  // unfinished control sequence drops the rest
      {"x\x1b]title no bell", "x"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // a character cut at the window's edge
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeTerminal(c.raw), c.want) << c.raw;
}

TEST(Terminals, IdsKeepCountingAfterFailuresAndDispose) {
  Terminals m;
  EXPECT_EQ(MustStart(m, "true").id, "term-1");
  auto failed = m.Start("true", "/tmp", "/no/such/shell", 1s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("/no/such/shell"), std::string::npos);
  auto missing_dir = m.Start("true", "/no/such/folder", "/bin/sh", 1s);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(), "chdir /no/such/folder: no such file or directory");
  // The two failed starts used up term-2 and term-3, since the number is taken before the spawn
  // and not given back.
  EXPECT_EQ(MustStart(m, "true").id, "term-4");
  m.Dispose();
  EXPECT_EQ(m.FormatList(), "No background terminals are open. Start one with the terminal tool, action start.");
  EXPECT_EQ(MustStart(m, "true").id, "term-5");
}

TEST(Terminals, StartMessages) {
  Terminals m;
  auto ok = MustStart(m, "echo hi; echo err >&2");
  EXPECT_FALSE(ok.running);
  EXPECT_EQ(ok.exit_code, 0);
  // Both streams are captured; their order across pipes is not fixed.
  ok = ReadWhenCaptured(m, ok.id, 7);
  // The read above waited for 7 bytes, 3 for "hi\n" and 4 for "err\n".
  EXPECT_TRUE(ok.text == "hi\nerr\n" || ok.text == "err\nhi\n") << ok.text;

  auto failed = MustStart(m, "exit 3");
  EXPECT_EQ(failed.StartedMessage(),
            "Started term-2 in tmp. It exited before returning with code 3.\n\n(no output captured yet)");

  auto killed = MustStart(m, "kill -9 $$");
  // A shell ended by a signal has no exit code of its own; -1 marks it, and the message then
  // leaves the code out.
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.StartedMessage(), "Started term-3 in tmp. It exited before returning.\n\n(no output captured yet)");

  auto running = MustStart(m, "echo ready; sleep 30", 300ms);
  EXPECT_TRUE(running.running);
  EXPECT_GT(running.pid, 0);
  EXPECT_EQ(running.StartedMessage().substr(0, running.StartedMessage().find('\n')),
            fmt::format("Started term-4 (pid {}) in tmp. It is still running.", running.pid));
  EXPECT_NE(running.StartedMessage().find(
                "\nUse terminal { action: \"output\", id: \"term-4\" } to read more output, and terminal { action: "
                "\"stop\", id: \"term-4\" } to shut it down."),
            std::string::npos);
  EXPECT_EQ(m.StopAll(), 1);
}

// A command that dies at once must show why: its end is reported only
// with everything it printed before.
TEST(Terminals, AnEndComesWithTheOutputBeforeIt) {
  Terminals m;
  // Repeated because a lost race between the reaping and capture threads would show only in some
  // runs. The text comes straight from Start, with no polling.
  for (int i = 0; i < 30; ++i) {
    auto t = MustStart(m, "echo bad; exit 3");
    ASSERT_FALSE(t.running);
    EXPECT_EQ(t.exit_code, 3);
    EXPECT_EQ(t.text, "bad\n") << "start " << i;
  }
  // Something left running in the background keeps the pipes open; the
  // shell's end is still reported, with its output.
  auto left = MustStart(m, "sleep 30 & echo $!; echo started");
  EXPECT_FALSE(left.running);
  EXPECT_EQ(left.exit_code, 0);
  ASSERT_NE(left.text.find("\nstarted\n"), std::string::npos) << left.text;
  // The pid is on the first line, and stoi stops at the newline. The sleeper is killed by pid
  // because Stop sends no signal once the shell has ended.
  const int sleeper = std::stoi(left.text);
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(GoneWithin(sleeper, 5s));
}

TEST(Terminals, WindowOffsetsAfterThreeHundredThousandBytes) {
  Terminals m;
  auto t = MustStart(m, "head -c 300000 /dev/zero | tr '\\000' a");
  auto last = ReadWhenCaptured(m, t.id, 300000);
  ASSERT_EQ(last.total, 300000u);
  // With no offset and a tail of 0 the default of 8192 applies: 300000 - 8192 = 291808.
  EXPECT_EQ(last.start_offset, 291808u);
  EXPECT_EQ(last.text.size(), 8192u);
  EXPECT_EQ(last.Format().substr(0, last.Format().find("\n\n")),
            "term-1 \u00b7 exited 0 \u00b7 output characters 291808-300000 of 300000.");

  struct Case {
    std::optional<int64_t> offset;
    int64_t tail;
    uint64_t start, end;
    bool discarded;
  };
  // The oldest byte still held, 37856. Offsets below it are answered from here and flagged as
  // discarded.
  const uint64_t kept = 300000 - 262144;
  // Reads are capped at 65536 bytes, so a tail of 1000000 starts at 234464. An offset equal to the
  // total is valid and gives an empty range.
  const Case cases[] = {
      {0, 0, kept, kept + 65536, true},
      {-5, 0, kept, kept + 65536, true},
      {300000, 0, 300000, 300000, false},
      {299990, 0, 299990, 300000, false},
      {std::nullopt, 100, 299900, 300000, false},
      {std::nullopt, -1, 291808, 300000, false},
      {std::nullopt, 1000000, 300000 - 65536, 300000, false},
  };
  for (const auto& c : cases) {
    auto r = m.Read(t.id, c.offset, c.tail);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->start_offset, c.start) << c.offset.value_or(-99) << "/" << c.tail;
    EXPECT_EQ(r->end_offset, c.end) << c.offset.value_or(-99) << "/" << c.tail;
    EXPECT_EQ(r->discarded, c.discarded);
    // Holds only because the output is all plain letters, which sanitizing leaves unchanged.
    EXPECT_EQ(r->text.size(), c.end - c.start);
  }
  auto from_zero = m.Read(t.id, 0, 0)->Format();
  EXPECT_EQ(from_zero.substr(0, from_zero.find("\n\n")),
            fmt::format("term-1 \u00b7 exited 0 \u00b7 output characters {}-{} of 300000 (older output was discarded "
                        "from the buffer).\nRead further with terminal {{ action: \"output\", id: \"term-1\", offset: "
                        "{} }}.",
                        kept, kept + 65536, kept + 65536));
  EXPECT_EQ(m.Read(t.id, 300000, 0)->Format(),
            "term-1 \u00b7 exited 0 \u00b7 output characters 300000-300000 of 300000.\n\n(no new output)");
}

TEST(Terminals, LimitOfSixteenRunning) {
  Terminals m;
  for (int i = 0; i < 16; ++i) MustStart(m, "sleep 30", 0ms);
  auto over = m.Start("sleep 30", "/tmp", "/bin/sh", 0ms);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "at most 16 background terminals can run at once; stop one first");
  ASSERT_TRUE(m.Stop("term-3", 2s).has_value());
  // The refused start returned before taking a number, so the next id is 17, not 18.
  EXPECT_EQ(MustStart(m, "sleep 30", 0ms).id, "term-17");
  EXPECT_EQ(m.StopAll(), 16);
}

TEST(Terminals, PruningKeepsTheTwentyNewestFinished) {
  Terminals m;
  MustStart(m, "sleep 30", 0ms);  // running ones are never pruned
  for (int i = 0; i < 25; ++i) MustStart(m, "true");
  // Pruning starts with term-23, when 21 have finished, and drops one per start: term-2 then,
  // term-6 here. Adding this one leaves 21 finished, term-7 to term-27.
  MustStart(m, "true");  // prunes before it registers
  std::string list = m.FormatList();
  EXPECT_NE(list.find("- term-1 \u00b7 running"), std::string::npos);
  // The space after the number keeps term-2 from matching term-20.
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(list.find(fmt::format("- term-{} ", i)), std::string::npos) << i;
  for (int i = 7; i <= 27; ++i) EXPECT_NE(list.find(fmt::format("- term-{} ", i)), std::string::npos) << i;
  m.StopAll();
}

TEST(Terminals, StopSignalsTheGroup) {
  Terminals m;
  // A shell that traps TERM reports its own exit code; its child dies with it.
  auto t = MustStart(m, "trap 'exit 143' TERM; sleep 30 & echo $!; wait", 300ms);
  // Two bytes are the shortest possible pid line, one digit and a newline.
  auto child = ReadWhenCaptured(m, t.id, 2);
  int child_pid = std::stoi(child.text);
  auto stopped = m.Stop(t.id, 5s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->StopMessage(), "Stopped term-1. Exit code 143.");
  EXPECT_TRUE(GoneWithin(child_pid, 5s));

  // One that dies of the signal has no code and lists as terminated.
  auto plain = MustStart(m, "sleep 30", 100ms);
  stopped = m.Stop(plain.id, 5s);
  EXPECT_EQ(stopped->StopMessage(), "Stopped term-2.");
  EXPECT_NE(m.FormatList().find("- term-2 \u00b7 terminated \u00b7 sleep 30 \u00b7 "), std::string::npos);

  // One that ignores TERM is killed after the grace.
  auto stubborn = MustStart(m, "trap '' TERM; echo ready; while :; do sleep 1; done", 300ms);
  // The 6 bytes of "ready\n" prove the trap is set, since the echo comes after it; an earlier
  // SIGTERM would end the shell within the grace.
  ReadWhenCaptured(m, stubborn.id, 6);
  stopped = m.Stop(stubborn.id, 200ms);
  EXPECT_EQ(stopped->StopMessage(), "Stopped term-3.");

  // An ended terminal gets no signal and keeps its code.
  auto done = MustStart(m, "exit 4");
  EXPECT_EQ(m.Stop(done.id, 1s)->StopMessage(), "Stopped term-4. Exit code 4.");
  EXPECT_EQ(m.Stop(" ", 1s).error().message(), "no terminal id was given. Use the list action to see open terminals");
  EXPECT_EQ(m.Read("term-99", std::nullopt, 0).error().message(),
            "no background terminal named \"term-99\". Use the list action to see open terminals");
}

TEST(Terminals, ListingOldestFirst) {
  Terminals m;
  MustStart(m, "  printf abc  ");
  MustStart(m, "sleep 30", 0ms);
  ReadWhenCaptured(m, "term-1", 3);
  // The age runs from the start until now, even for an ended terminal, so "0s" needs the listing
  // within half a second of the first start. The command's outer spaces are trimmed for the list
  // only.
  EXPECT_EQ(m.FormatList(),
            "Background terminals:\n- term-1 \u00b7 exited 0 \u00b7 printf abc \u00b7 0s \u00b7 3 characters captured"
            "\n- term-2 \u00b7 running \u00b7 sleep 30 \u00b7 0s \u00b7 0 characters captured");
  EXPECT_EQ(RoundedSeconds(65s + 400ms), "1m5s");
  EXPECT_EQ(RoundedSeconds(3603s), "1h0m3s");
  m.Dispose();
}

TEST(Terminals, DisposeKillsWhatStillRuns) {
  int pid = 0;
  {
    Terminals m;
    // An ignored TERM is inherited by the sleep, so only a SIGKILL ends either process. Leaving
    // the scope runs the destructor rather than Dispose, so no SIGTERM and grace come first.
    pid = MustStart(m, "trap '' TERM; sleep 30", 100ms).pid;
  }
  EXPECT_TRUE(GoneWithin(pid, 5s));
}

}  // namespace
}  // namespace brevon::tools
