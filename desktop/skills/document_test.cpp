/*
 * Pins the document functions to exact strings, since stored files, hashes and error sentences
 * depend on them byte for byte. Most tests walk a table of inputs and compare against literals,
 * and the hash tests rebuild the expected value from its definition with Sha256Hex. Round trips
 * feed rendered or edited documents back through ParseSkillDocument. Only the destination test
 * touches the disk, inside a temporary folder holding real folders and symbolic links.
 */
#include "desktop/skills/document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "desktop/skills/test_util.h"

namespace brevon::skills {
namespace {

// The loop branches on `error`: when it is set, the four expected fields are ignored, and when it
// is empty, all of them are compared, including an empty body.
struct ParseCase {
  const char* label;
  std::string text;
  std::string name;  // empty: expect `error`
  std::string description;
  std::string body;
  std::string dialect;
  std::string error;
};

TEST(SkillDocument, ParsesTheFrontMatterDialects) {
  const std::string bom = "\xEF\xBB\xBF";
  // Neighbouring rows mark the borders of a rule. A fence may be followed by spaces but not by a
  // tab, a key indented by a space is ignored while a tab-indented one is read, and "Metadata"
  // differs from "metadata". In the CRLF row the break inside the body survives, because only the
  // ends of the body are trimmed.
  const ParseCase cases[] = {
      {"plain", "---\nname: Deploy\ndescription: Ship it\n---\n\nBody text\n", "Deploy", "Ship it", "Body text",
       "standard", ""},
      {"byte-order mark", bom + "---\nname: Deploy\ndescription: Ship it\n---\nBody\n", "Deploy", "Ship it", "Body",
       "standard", ""},
      {"CRLF throughout", "---\r\nname: Deploy\r\ndescription: Ship it\r\n---\r\nLine one\r\nLine two\r\n", "Deploy",
       "Ship it", "Line one\r\nLine two", "standard", ""},
      {"fence with trailing blanks", "--- \t\nname: a\ndescription: b\n---  \nx", "", "", "", "",
       "a skill needs YAML frontmatter"},
      {"fence with trailing spaces", "---   \nname: a\ndescription: b\n--- \nx", "a", "b", "x", "standard", ""},
      {"four dashes", "----\nname: a\ndescription: b\n---\n", "", "", "", "", "a skill needs YAML frontmatter"},
      {"blank before the dashes", " ---\nname: a\ndescription: b\n---\n", "", "", "", "",
       "a skill needs YAML frontmatter"},
      {"too short", "--", "", "", "", "", "a skill needs YAML frontmatter"},
      {"not closed", "---\nname: a\ndescription: b\n", "", "", "", "", "the frontmatter is not closed"},
      {"no name", "---\ndescription: b\n---\n", "", "", "", "", "a skill needs a name in its frontmatter"},
      {"no description", "---\nname: a\n---\n", "", "", "", "", "a skill needs a description in its frontmatter"},
      {"JSON-quoted name with escaped ampersand", "---\nname: \"Tom \\u0026 Jerry\"\ndescription: d\n---\n",
       "Tom & Jerry", "d", "", "standard", ""},
      {"single-quoted name with doubled quote", "---\nname: 'It''s here'\ndescription: d\n---\n", "It's here", "d", "",
       "standard", ""},
      {"unclosed double quote kept", "---\nname: \"Half\ndescription: d\n---\n", "\"Half", "d", "", "standard", ""},
      {"space-indented name ignored", "---\nname: top\n  name: nested\ndescription: d\n---\n", "top", "d", "",
       "standard", ""},
      {"tab-indented name read", "---\nname: top\n\tname: tabbed\ndescription: d\n---\n", "tabbed", "d", "", "standard",
       ""},
      {"key with a space ignored", "---\nname: a\nmy name: b\ndescription: d\n---\n", "a", "d", "", "standard", ""},
      {"later key wins", "---\nname: first\nname: second\ndescription: d\n---\n", "second", "d", "", "standard", ""},
      {"empty metadata makes it extended", "---\nname: a\ndescription: d\nmetadata:\n---\n", "a", "d", "", "extended",
       ""},
      {"metadata with a value", "---\nname: a\ndescription: d\nmetadata: {}\n---\n", "a", "d", "", "extended", ""},
      {"Metadata is not metadata", "---\nname: a\ndescription: d\nMetadata:\n---\n", "a", "d", "", "standard", ""},
  };
  for (const ParseCase& c : cases) {
    // Names the row in a failure message, which would otherwise show only the shared assertion
    // line.
    SCOPED_TRACE(c.label);
    auto doc = ParseSkillDocument(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.error);
      // A failed result holds no document, so the field comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->Name, c.name);
    EXPECT_EQ(doc->Description, c.description);
    EXPECT_EQ(doc->Body, c.body);
    EXPECT_EQ(doc->Dialect, c.dialect);
  }
}

// Mixes accepted and ignored lines in one document, so that an ignored line is also shown not to
// disturb the ones after it.
TEST(SkillDocument, ReadsMetadataAtTheTopAndTwoSpacesDeep) {
  const std::string doc =
      "---\n"
      "name: a\n"
      "description: d\n"
      "source: top-level\n"
      "license: MIT\n"
      "custom: ignored\n"
      "metadata:\n"
      "  source: \"nested\"\n"
      "  category: 'dev''s'\n"
      "    version: four-deep\n"
      "\tsource_url: tabbed\n"
      "  source_url: https://example.com/x\n"
      "---\n"
      "body\n";
  auto meta = SkillDocumentMetadata(doc);
  // The nested "source" replaces the top-level one. "version" is missing because its line is four
  // spaces deep, and the tabbed "source_url" is skipped without closing the block, so the line
  // after it still supplies the address. "custom" and "name" are not provenance keys. The doubled
  // quote in 'dev''s' comes out single.
  EXPECT_EQ(
      meta,
      (std::map<std::string, std::string>{
          {"source", "nested"}, {"license", "MIT"}, {"category", "dev's"}, {"source_url", "https://example.com/x"}}));
  // A top-level line closes the block: later indented keys are not read.
  auto closed = SkillDocumentMetadata("---\nmetadata:\n  version: 1\nother: x\n  category: late\n---\n");
  // "category" follows "other", which ended the block, so only the version remains; it is kept as
  // text, not as a number.
  EXPECT_EQ(closed, (std::map<std::string, std::string>{{"version", "1"}}));
  EXPECT_TRUE(SkillDocumentMetadata("no front matter").empty());
}

TEST(SkillDocument, RenderReadsBack) {
  std::string doc = RenderSkillDocument("A <b> & c", "Line \"quoted\"", "\n  Body\n\n");
  EXPECT_EQ(doc, "---\nname: \"A \\u003cb\\u003e \\u0026 c\"\ndescription: \"Line \\\"quoted\\\"\"\n---\n\nBody\n");
  auto parsed = ParseSkillDocument(doc);
  ASSERT_TRUE(parsed);
  // Parsing undoes the escaping, so the name equals the original argument again.
  EXPECT_EQ(parsed->Name, "A <b> & c");
  EXPECT_EQ(parsed->Description, "Line \"quoted\"");
  EXPECT_EQ(parsed->Body, "Body");
  EXPECT_EQ(parsed->Dialect, "standard");
}

TEST(SkillDocument, EditKeepsOtherLinesAndDropsFoldedContinuations) {
  // Mixed line endings are intended: the fence and the name end in CRLF and the description in LF,
  // which shows that a rewritten line takes its ending from the line it replaces and not from the
  // document.
  const std::string doc =
      "---\r\n"
      "name: old\r\n"
      "description: >\n"
      "  folded line one\n"
      "  folded line two\n"
      "\n"
      "custom: kept\n"
      "metadata:\n"
      "  source: s\n"
      "name : odd form stays\n"
      "---\n"
      "old body\n";
  auto edited = EditSkillDocument(doc, "New & name", "New description", "  new body  ");
  ASSERT_TRUE(edited) << edited.error().message();
  // Both folded lines and the blank line after them went with the old description, while "
  // source: s" stays although it is indented too, because the line before it was not rewritten.
  EXPECT_EQ(*edited,
            "---\r\n"
            "name: \"New \\u0026 name\"\r\n"
            "description: \"New description\"\n"
            "custom: kept\n"
            "metadata:\n"
            "  source: s\n"
            "name : odd form stays\n"
            "---\n\nnew body\n");
  auto again = ParseSkillDocument(*edited);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Description, "New description");
  // The untouched "metadata:" line keeps the document extended after an edit.
  EXPECT_EQ(again->Dialect, "extended");

  // An edit of an unreadable document returns the parser's own sentence, so the user sees the same
  // wording as on a plain read.
  auto bad = EditSkillDocument("---\nname: a\n", "n", "d", "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the frontmatter is not closed");
}

TEST(SkillSlug, FollowsTheNamingExamples) {
  // The last two rows meet the length limit in different ways. Seventy letters are simply cut to
  // 64, whereas 63 letters with " b" are cut just behind the dash, which is then trimmed to leave
  // 63.
  const std::pair<std::string, std::string> cases[] = {
      {"  Deploy Notes!  ", "deploy-notes"},
      {"Release notes (beta)", "release-notes-beta"},
      {"Web / API tests", "web-api-tests"},
      {"---", "skill"},
      {"!!! ???", "skill"},
      {"\xC3\xA9t\xC3\xA9", "t"},  // accented letters are "other"
      {"\xC3\xA9\xC3\xA8", "skill"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to k
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const auto& [name, slug] : cases) {
    EXPECT_EQ(SkillSlug(name), slug) << name;
    // Ties the two functions together: whatever the maker produces, the checker must accept, the
    // "skill" fallback included.
    EXPECT_TRUE(ValidSkillSlug(SkillSlug(name)));
  }
  // The entry with a final line feed guards the end anchor, since some pattern engines let "$"
  // match before it. The 65 letters are one over the limit that the last check of this test just
  // reaches.
  for (const std::string& bad : {std::string(), std::string("-a"), std::string("a-"), std::string("A"),
                                 std::string("a_b"), std::string("a\n"), std::string(65, 'a')}) {
    EXPECT_FALSE(ValidSkillSlug(bad)) << bad;
  }
  EXPECT_TRUE(ValidSkillSlug(std::string(64, 'a')));
}

TEST(SkillID, IsTimeThenRandomNumber) {
  std::string id = NewSkillID();
  size_t dash = id.find('-');
  ASSERT_NE(dash, std::string::npos);
  // The bound is 1.6 billion seconds written in nanoseconds; a clock value in seconds,
  // milliseconds or microseconds would be far below it.
  EXPECT_GT(std::stoll(id.substr(0, dash)), 1'600'000'000'000'000'000LL);
  EXPECT_NO_THROW((void)std::stoull(id.substr(dash + 1)));
  // Two calls in quick succession must still differ, which is what the random part is for.
  EXPECT_NE(NewSkillID(), id);
}

TEST(SkillHashes, MatchTheirDefinitions) {
  using platform::crypto::Sha256Hex;
  // Covers three normalisations at once: blanks around the name go, the CRLF after the description
  // goes, and the paths are sorted so that "agents" comes before "scripts".
  EXPECT_EQ(SkillContentHash(" n ", "d\r\n", "b", {"scripts/z", "agents/a.yaml"}),
            Sha256Hex("n\n\nd\n\nb\n\nagents/a.yaml\nscripts/z"));
  // With no paths the separator after the body is still there, so the hashed text ends in two line
  // feeds.
  EXPECT_EQ(SkillContentHash("n", "d", "b", {}), Sha256Hex("n\n\nd\n\nb\n\n"));
  EXPECT_EQ(SkillContentHash("n", "d", "line\r\nline", {}), SkillContentHash("n", "d", "line\nline", {}));

  const std::string lf = "---\nname: a\ndescription: d\n---\nbody\n";
  // Built from the LF text character by character, so the two versions differ in nothing but their
  // line endings.
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(SkillDocumentHash(crlf), SkillDocumentHash(lf));
  EXPECT_EQ(SkillDocumentHash(lf), Sha256Hex(lf));
  // A byte-order mark is part of the document hash, even though the parser ignores it.
  EXPECT_NE(SkillDocumentHash("\xEF\xBB\xBF" + lf), SkillDocumentHash(lf));

  std::vector<SkillFile> a = {{"scripts/a.sh", "one"}, {"references/b.md", "two"}};
  // The same two files in reverse order; its first entry is therefore references/b.md, the one
  // changed further down.
  std::vector<SkillFile> b = {a[1], a[0]};
  EXPECT_EQ(BundleContentHash(a), BundleContentHash(b));
  // Spells out the hashed text: one path:hash line per file, sorted by path, joined by a line feed
  // with none at the end.
  EXPECT_EQ(BundleContentHash(a),
            Sha256Hex("references/b.md:" + Sha256Hex("two") + "\nscripts/a.sh:" + Sha256Hex("one")));
  EXPECT_EQ(BundleContentHash({}), Sha256Hex(""));
  b[0].Content = "changed";
  // A changed content shows up here although both paths are the same; SkillContentHash receives
  // only paths and could not notice it.
  EXPECT_NE(BundleContentHash(a), BundleContentHash(b));
  EXPECT_EQ(SkillContentHash("n", "d", "b", {"scripts/a.sh", "references/b.md"}),
            SkillContentHash("n", "d", "b", {"references/b.md", "scripts/a.sh"}));
}

TEST(ResourcePath, OneRuleForEveryReaderAndWriter) {
  // Reaches the edges of the rule from inside: two and four components, a hidden file, and an
  // agent file with an upper-case extension.
  for (const char* ok :
       {"references/a.md", "scripts/x/y/z.sh", "assets/.hidden", "agents/reviewer.YAML", "agents/r.yml"}) {
    EXPECT_TRUE(ValidResourcePath(ok)) << ok;
  }
  // "references/" has 11 characters, so with 190 more the path is 201 bytes long, one over the
  // limit.
  const std::string too_long = "references/" + std::string(190, 'a');
  // The entry with a NUL byte needs its explicit length of 11; built from the literal alone it
  // would stop at "scripts/a", which is valid. The entries with a line feed and U+202E would show
  // a reader a different file name from the one stored.
  for (std::string bad :
       {std::string("references"), std::string("SKILL.md"), std::string("scripts/a/b/c/d"), std::string("/scripts/a"),
        std::string("scripts/../x"), std::string("scripts/a..b"), std::string("scripts/a:b"),
        std::string("scripts\\..\\x"), std::string("scripts/./a"), std::string("scripts//a"), std::string("scripts/a/"),
        std::string("other/a"), std::string("agents/reviewer.json"), std::string("scripts/a\0b", 11), too_long,
        std::string("references/a\nscripts/forged.sh"), std::string("references/\u202Egnp.sh"),
        std::string("scripts/a\tb"), std::string("scripts/a\x7f")}) {
    EXPECT_FALSE(ValidResourcePath(bad)) << bad;
  }
}

TEST(SkillDocument, CheckBoundsWhatMayBeStored) {
  // The accepted document comes first, so the rejections below cannot be explained by the helper
  // producing something unreadable.
  EXPECT_TRUE(CheckSkillDocument(testing::Doc("ok")));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {testing::Doc("big", std::string(kMaxDocumentBytes, 'b')), "a skill document can be at most 512 KB"},
      {testing::Doc("nul", std::string("a\0b", 3)), "a skill document must be UTF-8 text without NUL bytes"},
      {testing::Doc("latin", "caf\xE9"), "a skill document must be UTF-8 text without NUL bytes"},
      {"no front matter", "a skill needs YAML frontmatter"},
  };
  for (const Case& c : cases) {
    auto ok = CheckSkillDocument(c.text);
    ASSERT_FALSE(ok) << c.error;
    EXPECT_EQ(ok.error().message(), c.error);
  }
}

TEST(SafeSkillDestination, RefusesLinksAndEscapes) {
  testing::TempDir t;
  // The layout holds one real folder, one link inside the root that leads out of it, and one link
  // beside the root that leads to it.
  const std::string root = t / "skills";
  ASSERT_TRUE(platform::fs::MkdirAll(root + "/real/scripts"));
  ASSERT_TRUE(platform::fs::MkdirAll(t / "outside"));
  std::filesystem::create_directory_symlink(t / "outside", root + "/linked");
  std::filesystem::create_directory_symlink(root, t / "skills-link");

  // The root itself is an accepted target, since resolving it against itself gives a path that
  // does not leave it.
  EXPECT_TRUE(SafeSkillDestination(root, root));
  EXPECT_TRUE(SafeSkillDestination(root, root + "/real/scripts/new.sh"));
  // None of these components exists yet; the check falls back to the nearest existing ancestor,
  // here the root.
  EXPECT_TRUE(SafeSkillDestination(root, root + "/not-yet/scripts/a"));
  EXPECT_FALSE(SafeSkillDestination(root, root + "/linked/a"));                   // intermediate link
  EXPECT_FALSE(SafeSkillDestination(root, root + "/linked"));                     // the target itself
  EXPECT_FALSE(SafeSkillDestination(t / "skills-link", t / "skills-link/real"));  // the skills folder is a link
  // A sibling of the root: the climb reaches the top of the file system without passing the skills
  // folder, and no link is needed for the refusal.
  EXPECT_FALSE(SafeSkillDestination(root, t / "outside/a"));
  EXPECT_FALSE(SafeSkillDestination(root, "/etc/passwd"));
}

}  // namespace
}  // namespace brevon::skills
