/*
 * Exercises the built-in skill catalogue at two levels. Most checks go through the shared
 * `Builtin()` instance and pin what ships: ids, display names, resource counts and error
 * sentences. Small in-memory trees passed to a local `Catalogue` cover cases the shipped data does
 * not have, such as absent metadata or a stray file. The last test takes a shipped script out of
 * the catalogue, writes it to a temporary folder and runs it against a real server process.
 */
#include "desktop/skills/catalogue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.h"
#include "desktop/skills/test_util.h"

#include "desktop/skills/bundle.h"
#include "desktop/skills/document.h"
#include "desktop/skills/folder.h"

namespace brevon::skills {
namespace {

// Pins the first and last ids as well as the size, so a reordered list fails even when no skill
// was added or removed.
TEST(BuiltinCatalogue, ListsTheEightSkillsInOrder) {
  auto list = Builtin().List();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().ID, "builtin:security-review");
  EXPECT_EQ(list.back().ID, "builtin:webapp-testing");
  // A slug alone does not yield these names: "flutter-responsive-layout" becomes the plural
  // "Layouts", and "react-best-practices" gains "Next.js".
  const std::pair<std::string, std::string> display[] = {
      {"flutter-responsive-layout", "Flutter Responsive Layouts"},
      {"react-best-practices", "React / Next.js Best Practices"},
      {"webapp-testing", "Web Application Testing"},
  };
  for (const auto& [slug, name] : display) {
    auto r = Builtin().Find("builtin:" + slug);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, name);
  }
  for (const Resource& r : list) {
    EXPECT_FALSE(r.Description.empty()) << r.Slug;
    EXPECT_TRUE(r.Version.starts_with("1.0.0+")) << r.Slug;
    // "1.0.0+" is 6 characters, so exactly 12 must follow the plus sign.
    EXPECT_EQ(r.Version.size(), 6u + 12u) << r.Slug;
  }
  // A bare slug, another prefix, an unknown slug and an empty id must all end in the same
  // sentence.
  for (const char* bad : {"security-review", "user:1", "builtin:flutter-development", ""}) {
    EXPECT_EQ(Builtin().Find(bad).error().message(), "no such built-in skill");
  }
}

TEST(BuiltinCatalogue, MissingMetadataFallsBackToDefaults) {
  // Two ways for metadata to be unusable: "plain" has no metadata.json, and "odd" has one whose
  // name is a number instead of a string. Both must give the same defaults.
  static const platform::EmbeddedFS tree({{"builtin/plain/SKILL.md", "---\nname: plain\ndescription: d\n---\n"},
                                          {"builtin/odd/metadata.json", "{\"name\": 5}"},
                                          {"builtin/odd/SKILL.md", "x"}});
  Catalogue c(tree, {{"plain", "Plain Skill"}, {"odd", "Odd Skill"}});
  for (const Resource& r : c.List()) {
    // The display name comes from the table handed to the constructor, so it survives without
    // metadata.
    EXPECT_EQ(r.Name, r.Slug == "plain" ? "Plain Skill" : "Odd Skill");
    EXPECT_EQ(r.Version, "Unknown");
    EXPECT_EQ(r.Source, "Metadata unavailable");
    EXPECT_EQ(r.License, "Not provided");
    // "plain" does carry "description: d" in its SKILL.md, yet the listing stays empty: the front
    // matter is not used as a substitute.
    EXPECT_EQ(r.Description, "");
  }
}

TEST(BuiltinCatalogue, PathsAndResourceReads) {
  auto react = Builtin().Paths("builtin:react-best-practices");
  ASSERT_TRUE(react);
  // The same total as in the table of EveryShippedSkillPassesItsReads; a resource added to or
  // removed from this skill changes both numbers. Of the 76, 72 lie under references/rules/, which
  // leaves 4 elsewhere.
  EXPECT_EQ(react->size(), 76u);
  EXPECT_TRUE(std::is_sorted(react->begin(), react->end()));
  EXPECT_EQ(std::count(react->begin(), react->end(), "SKILL.md"), 0);
  EXPECT_EQ(std::count(react->begin(), react->end(), "metadata.json"), 0);
  EXPECT_EQ(std::count_if(react->begin(), react->end(),
                          [](const std::string& p) { return p.starts_with("references/rules/"); }),
            72);

  // The id is unknown here too, so getting the path error shows that the path is judged before the
  // skill is looked up. "references" has one component and "references/a/b/c/d" has five, on
  // either side of the allowed 2 to 4.
  for (const char* bad : {"references", "other/a.md", "references/a/b/c/d", "../x", "references/a:b"}) {
    EXPECT_EQ(Builtin().ReadResource("builtin:nope", bad).error().message(), "invalid skill resource path") << bad;
  }
  // With an acceptable path the unknown id is what gets reported; with a known id, the missing
  // file is.
  EXPECT_EQ(Builtin().ReadResource("builtin:nope", "references/a.md").error().message(), "no such built-in skill");
  EXPECT_EQ(Builtin().ReadResource("builtin:security-review", "references/absent.md").error().message(),
            "no such built-in skill resource");
  auto licence = Builtin().ReadResource("builtin:security-review", "assets/licenses/LICENSE.txt");
  ASSERT_TRUE(licence);
  EXPECT_EQ(licence->Path, "assets/licenses/LICENSE.txt");

  // Skill "a" has a second SKILL.md inside a resource folder, which counts as an ordinary
  // resource; only the one at the skill's root is left out. Skill "b" has a file outside the
  // resource folders, and that makes its whole listing fail instead of being skipped.
  static const platform::EmbeddedFS tree({{"builtin/a/SKILL.md", "x"},
                                          {"builtin/a/references/SKILL.md", "y"},
                                          {"builtin/b/SKILL.md", "x"},
                                          {"builtin/b/notes.txt", "stray"}});
  Catalogue c(tree, {{"a", "A"}, {"b", "B"}});
  EXPECT_EQ(*c.Paths("builtin:a"), std::vector<std::string>{"references/SKILL.md"});
  EXPECT_EQ(c.Paths("builtin:b").error().message(), "the built-in skill resources are unavailable");
}

// Every shipped skill must come through the catalogue's own bounded reads,
// parse as an extended document named after its slug, and be copyable into
// the personal store unchanged.
TEST(BuiltinCatalogue, EveryShippedSkillPassesItsReads) {
  const std::pair<std::string, size_t> expected_resources[] = {
      {"security-review", 7},           {"flutter-architecture", 2}, {"flutter-widget-testing", 2},
      {"flutter-responsive-layout", 2}, {"systematic-debugging", 8}, {"verification-before-completion", 2},
      {"react-best-practices", 76},     {"webapp-testing", 6},
  };
  for (const auto& [slug, count] : expected_resources) {
    SCOPED_TRACE(slug);
    const std::string id = "builtin:" + slug;
    auto doc = Builtin().Read(id);
    ASSERT_TRUE(doc) << doc.error().message();
    auto parsed = ParseSkillDocument(*doc);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Name, slug);
    EXPECT_EQ(parsed->Dialect, "extended");
    EXPECT_TRUE(parsed->Body.find("## Brevon AI Reridav integration") != std::string::npos);
    // Not const, because `operator[]` below inserts an empty value for an absent key. A missing
    // key therefore fails the emptiness check instead of throwing.
    auto meta = SkillDocumentMetadata(*doc);
    for (const char* key : {"source", "category", "version", "license"}) {
      EXPECT_FALSE(meta[key].empty()) << key;
    }
    // The program has no address of its own for them: none is made up.
    EXPECT_EQ(meta.count("source_url"), 0u);
    EXPECT_TRUE(Builtin().Find(id)->SourceURL.empty());
    EXPECT_EQ(meta["category"], Builtin().Find(id)->Category);
    auto files = Builtin().Files(id);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), count);
    std::vector<SkillFile> bundle;
    // Copied into the type the personal store works with, so the path rule below is applied to
    // what a copy would hold.
    for (const File& f : *files) bundle.push_back({f.Path, f.Content});
    EXPECT_TRUE(std::any_of(bundle.begin(), bundle.end(),
                            [](const SkillFile& f) { return f.Path == "assets/licenses/LICENSE.txt"; }));
    EXPECT_TRUE(std::any_of(bundle.begin(), bundle.end(),
                            [](const SkillFile& f) { return f.Path == "references/PROVENANCE.txt"; }));
    for (const SkillFile& f : bundle) EXPECT_TRUE(ValidResourcePath(f.Path)) << f.Path;
  }
}

// The server wrapper the web testing skill ships, run for real: a server
// that listens on the IPv6 loopback alone is waited for and seen.
TEST(BuiltinScripts, WithServerSeesAServerOnTheIPv6Loopback) {
  if (!platform::process::LookPath("python3")) GTEST_SKIP() << "no python3";
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The braces zero the port, and binding to port 0 makes the kernel pick a free one.
  // `getsockname` then writes the chosen port back into `addr`.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  // The order matters: `bind` is not tried on a failed socket, and the port is only read after a
  // successful `bind`. A machine without IPv6 skips the test instead of failing it.
  if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (probe >= 0) ::close(probe);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // The port is stored in network byte order and has to be converted before it is printed into the
  // command line.
  const std::string port = std::to_string(ntohs(addr.sin6_port));
  ::close(probe);

  testing::TempDir t;
  auto script = Builtin().ReadResource("builtin:webapp-testing", "scripts/with_server.py");
  ASSERT_TRUE(script) << script.error().message();
  ASSERT_TRUE(platform::fs::WriteFile(t / "with_server.py", script->Content));
  platform::process::Options opts;
  // The server command is a single argument, spaces included, while the command to run once the
  // server answers follows "--" as separate arguments. Both the script name and the file 'ran' are
  // relative, so they depend on `opts.dir` being the temporary folder.
  opts.argv = {"python3",   "with_server.py",
               "--host",    "::1",
               "--port",    port,
               "--timeout", "60",
               "--server",  "python3 -m http.server --bind ::1 " + port,
               "--",        "python3",
               "-c",        "open('ran', 'w').write('yes')"};
  opts.dir = t.str();
  opts.env = platform::process::Environ();
  auto proc = platform::process::Process::Start(opts);
  ASSERT_TRUE(proc) << proc.error().message();
  // Success alone would not show that the inner command was started; the file it writes does.
  EXPECT_TRUE((*proc)->Wait().Success());
  EXPECT_EQ(*platform::fs::ReadFile(t / "ran"), "yes");
}

}  // namespace
}  // namespace brevon::skills
