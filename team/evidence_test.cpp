/*
 * Exercises the compact form of check output, the stored logs and run archives, and the hashes of
 * files and folders, mostly with inputs exactly at a limit and one step past it. The compaction
 * tests call the free function on strings alone, while the store tests each open a store on a
 * temporary folder and look at the files it leaves or the errors it returns. Expected folder
 * hashes are built here by FolderDigest, apart from the code under test, so a change of the digest
 * format shows up as a failure.
 */
#include "team/evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using platform::crypto::Sha256Hex;
using platform::json::Value;
using testing::ErrorOf;
using testing::J;
using testing::OpenStore;
using testing::TempDir;

const std::string kMarker(kTruncatedMarker);

TEST(CompactCheckOutput, BoundsPlainText) {
  EXPECT_EQ(compactCheckOutput(std::string(8000, 'x')), std::string(8000, 'x'));
  EXPECT_EQ(compactCheckOutput(std::string(8001, 'x')), std::string(8000, 'x') + kMarker);
  // A report of another runner is plain text, kept as it came.
  const std::string other = R"({"tool":"jest",  "failures":[{"message":"a\nStack trace:\nb"}]} trailing)";
  // The double blank and the trailing text would vanish if the report were parsed and encoded
  // again, so equality shows that the input itself came back.
  EXPECT_EQ(compactCheckOutput(other), other);
}

TEST(CompactCheckOutput, ShortensFailureMessagesOfStructuredReports) {
  // Head and tail have the lengths that shortening keeps, 500 and 650, so just the middle should
  // disappear. Together the three make 1200 bytes, the longest message left alone.
  const std::string head(500, 'h'), middle(50, 'm'), tail(650, 't');
  Value report = J(R"({"tool":"phpunit","failures":[{"message":""},{"message":""},{"message":""},"other"],"n":1})");
  report["failures"][0]["message"] = head + middle + tail;        // 1200: kept
  report["failures"][1]["message"] = head + middle + "m" + tail;  // 1201: shortened
  report["failures"][2]["message"] = "short\nStack trace:\n" + std::string(5000, 's');
  // The result is parsed before comparing, so key order and spacing do not matter here.
  Value got = J(compactCheckOutput(platform::json::Encode(report) + "\nrunner noise"));
  EXPECT_EQ(got["failures"][0]["message"], head + middle + tail);
  EXPECT_EQ(got["failures"][1]["message"], head + "\n[body omitted; see log]\n" + tail);
  EXPECT_EQ(got["failures"][2]["message"], "short");
  // An entry that is not an object is passed over, not dropped.
  EXPECT_EQ(got["failures"][3], "other");
  EXPECT_EQ(got["n"], 1);
}

TEST(CompactCheckOutput, CutsTheCompactedReportAt8000Bytes) {
  Value report = J(R"({"tool":"phpunit","failures":[],"x":""})");
  // The frame is the encoded size with an empty x, so 8000 minus the frame is what x may fill.
  // With a frame of 39 bytes, 7961 remain: 1326 escaped characters take 7956 and five y fill the
  // rest.
  const size_t frame = platform::json::Encode(report).size();
  // Each < is written as six bytes, so the cut is measured on the escaped text.
  report["x"] = std::string((8000 - frame) / 6, '<') + std::string((8000 - frame) % 6, 'y');
  const std::string exact = platform::json::Encode(report);
  // The checks below mean nothing unless the report lands exactly on the limit, so the test stops
  // here otherwise.
  ASSERT_EQ(exact.size(), 8000u);
  EXPECT_EQ(compactCheckOutput(exact), exact);
  // One more plain byte makes 8001, and the cut then applies to the encoded report.
  report["x"] = report["x"].get<std::string>() + "y";
  const std::string over = platform::json::Encode(report);
  EXPECT_EQ(compactCheckOutput(over), over.substr(0, 8000) + kMarker);
}

TEST(RecordCheck, KeepsTheFullOutputInTheLogAndACompactFormInTheRecord) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  const std::string output = std::string(199999, 'o') + "\xff\xfe";  // 200001 bytes, not UTF-8 at the end
  auto check = store->recordCheck("app-17", 2, 3, "npm test", output, false);
  ASSERT_TRUE(check) << ErrorOf(check);
  EXPECT_EQ(check->Log, ".halvex/team/checks/app-17-2-3.log");
  EXPECT_EQ(check->Command, "npm test");
  EXPECT_FALSE(check->Passed);
  EXPECT_FALSE(check->Final);
  // The output is not JSON, so the record holds its first 8000 bytes as plain text.
  EXPECT_EQ(check->Output, std::string(8000, 'o') + kMarker);
  const std::string log = dir.At(".halvex/team/checks/app-17-2-3.log");
  // The cut falls between the two last bytes, leaving \xff in front of the marker. The log keeps
  // raw bytes and does not repair them as UTF-8.
  EXPECT_EQ(*platform::fs::ReadFile(log), output.substr(0, 200000) + kMarker);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Recording again replaces the log.
  ASSERT_TRUE(store->recordCheck("app-17", 2, 3, "npm test", "ok", true));
  // The second output is far shorter, so this also shows that nothing of the first log remains
  // behind it.
  EXPECT_EQ(*platform::fs::ReadFile(log), "ok");
}

TEST(ArchiveRun, WritesTheRunNamingItself) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  team::Run run;
  run.ID = "1700000000000000000";
  run.Status = "failed";
  run.Attempts = 1;
  run.Output = "worker said \xc3";  // cut inside a character
  ASSERT_TRUE(store->archiveRun("app", run));
  EXPECT_EQ(run.Archive, ".halvex/team/runs/app-1700000000000000000.json");
  const std::string text = *platform::fs::ReadFile(dir.At(run.Archive));
  // The lone lead byte comes out as the replacement character, and the archive path is present
  // because it was set before encoding.
  EXPECT_EQ(text, R"({
  "id": "1700000000000000000",
  "archive": ".halvex/team/runs/app-1700000000000000000.json",
  "status": "failed",
  "attempts": 1,
  "output": "worker said \ufffd",
  "checks": []
})");
}

// ---- fingerprints ----

std::string FolderDigest(std::initializer_list<std::pair<std::string, std::string>> entries) {
  // Entries are hashed in the order given, so callers must list them sorted by name, as FileHash
  // does.
  std::string text("directory-v1", 12);
  text.push_back('\0');
  for (const auto& [name, value] : entries) {
    text += name;
    text.push_back('\0');
    text += value;
    text.push_back('\0');
  }
  return Sha256Hex(text);
}

TEST(FileHash, FilesFoldersAndMissingPaths) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  dir.Write("src/b.txt", "B");
  dir.Write("src/a/c", "C");
  dir.Mkdir("empty");
  dir.Write("copy/b.txt", "B");
  dir.Write("copy/a/c", "C");

  EXPECT_EQ(*store->FileHash("nothing/here.txt"), "missing");
  EXPECT_EQ(*store->FileHash("src/b.txt"), Sha256Hex("B"));
  // An empty folder still has a digest, made from the header alone, and so differs from a missing
  // path.
  EXPECT_EQ(*store->FileHash("empty"), FolderDigest({}));
  // The folder entry "a/" is a prefix of "a/c" and therefore sorts before it.
  const std::string src = FolderDigest({{"a/", "directory"}, {"a/c", Sha256Hex("C")}, {"b.txt", Sha256Hex("B")}});
  EXPECT_EQ(*store->FileHash("src"), src);
  // Names are relative to the hashed folder, so two folders with equal contents get equal digests.
  EXPECT_EQ(*store->FileHash("copy"), src);
  // An empty subfolder is enough to change the digest, because folders are entries too.
  dir.Mkdir("copy/z");
  EXPECT_NE(*store->FileHash("copy"), src);

  // The file was never created here, so the refusal comes from the path test and not from a look
  // at the disk.
  EXPECT_EQ(ErrorOf(store->FileHash(".env")), "worker path targets protected files");
  EXPECT_EQ(ErrorOf(store->FileHash("../x")), "path escapes workspace");
  // Opening a pipe without a writer would block, but the type is refused right after stat.
  ASSERT_EQ(::mkfifo(dir.At("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf(store->FileHash("pipe")), "input pipe is not a regular file");
}

TEST(FileHash, FolderWalkRefusals) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  dir.Write("linked/a", "A");
  // The link points to a plain file in the same folder and is refused all the same.
  dir.Symlink("a", "linked/l");
  EXPECT_EQ(ErrorOf(store->FileHash("linked")),
            "directory read linked contains symlink l; declare its safe target explicitly");
  dir.Write("meta/sub/.git/config", "x");
  EXPECT_EQ(ErrorOf(store->FileHash("meta")), "directory read meta contains protected path sub/.git");
  dir.Mkdir("odd");
  ASSERT_EQ(::mkfifo(dir.At("odd/p").c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf(store->FileHash("odd")), "directory read odd contains a non-regular file");
}

TEST(FileHash, FolderLimits) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  dir.Mkdir("many");
  // These files fill the limit exactly. The folder added afterwards is entry 2001, which shows
  // that folders count as well as files.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(platform::fs::WriteFile(dir.At("many/f" + std::to_string(i)), ""));
  }
  EXPECT_TRUE(store->FileHash("many"));
  dir.Mkdir("many/one-more");
  EXPECT_EQ(ErrorOf(store->FileHash("many")), "directory read many exceeds 2000 entries; declare narrower read paths");

  // The first two files add up to exactly 32 MiB and pass; the single byte in the third goes over.
  dir.Write("big/a", std::string(32 * 1024 * 1024 - 1, 'x'));
  dir.Write("big/b", "y");
  EXPECT_TRUE(store->FileHash("big"));
  dir.Write("big/c", "z");
  EXPECT_EQ(ErrorOf(store->FileHash("big")), "directory read big exceeds 32 MiB; declare narrower read paths");
}

}  // namespace
}  // namespace brevon::team
