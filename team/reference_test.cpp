/*
 * Checks how a folder becomes a named reference, what can then be listed or read through it, and
 * when a text counts as naming a path. Apart from the table of ReferenceNamed cases, the tests
 * open a store on one temporary project, fill a second folder and attach it before reading.
 * Refusals are compared by their full message, so a case also shows which check stopped it, and
 * the order of checks in Attach and Reference matters here.
 */
#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "team/view.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::ErrorOf;
using testing::OpenStore;
using testing::TempDir;

// Repeats the text of a constant that reference.cpp keeps in its unnamed namespace, so a change of
// wording there has to be made here too.
constexpr char kCredentials[] = "credentials and Git metadata are not design references";

TEST(Attach, NamesFoldersInOrderAndRefusesAnythingElse) {
  TempDir project;
  TempDir other;
  auto store = OpenStore(project.path());
  project.Symlink(other.path(), "inspiration");
  project.Write("file.txt", "x");

  auto first = store->Attach("inspiration");
  ASSERT_TRUE(first) << ErrorOf(first);
  auto second = store->Attach(other.path());
  ASSERT_TRUE(second) << ErrorOf(second);
  // The relative name is joined to the project root and its link resolved, so both entries hold
  // the same path. Attaching a folder twice is no error; it just takes the next number.
  EXPECT_EQ(second->References,
            (std::map<std::string, std::string>{{"reference-1", other.path()}, {"reference-2", other.path()}}));
  EXPECT_EQ(second->Revision, 2);

  // The first two resolve to the project root and the third is no directory; one condition in
  // Attach covers both.
  for (const std::string& bad : {std::string("."), project.path(), std::string("file.txt")}) {
    EXPECT_EQ(ErrorOf(store->Attach(bad)), "reference must be another directory") << bad;
  }
  auto missing = store->Attach("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::fs::IsNotExist(missing.error()));
  // Refusals return before the locked update, so the revision stays at 2.
  EXPECT_EQ(store->Load()->Revision, 2);
}

TEST(Reference, ReadsInsideTheFolderOnly) {
  TempDir project;
  TempDir ref;
  auto store = OpenStore(project.path());
  ref.Write("ui/button.css", ".b{}");
  ref.Write("deep/a/.env.example", "KEY=");
  ref.Write(".envrc", "x");
  ref.Write(".git/config", "[core]");
  // The limit is inclusive: 200000 bytes pass and one more fails.
  ref.Write("big/exact", std::string(200000, 'x'));
  ref.Write("big/over", std::string(200001, 'x'));
  ASSERT_TRUE(store->Attach(ref.path()));

  EXPECT_EQ(*store->Reference("reference-1", "ui/button.css"), "<reference-data>\n.b{}\n</reference-data>");
  // Only .env itself or a name starting with ".env." is refused for reading, so .envrc can be read
  // although listings hide every name that starts with .env.
  EXPECT_EQ(*store->Reference("reference-1", ".envrc"), "<reference-data>\nx\n</reference-data>");
  // The wrapper adds 35 bytes: 17 for the opening tag and its newline, 18 for the newline and
  // closing tag.
  EXPECT_EQ(store->Reference("reference-1", "big/exact")->size(), 200000u + 35);
  EXPECT_EQ(ErrorOf(store->Reference("reference-1", "big/over")), "reference file exceeds 200 KB");
  EXPECT_EQ(ErrorOf(store->Reference("reference-9", "")), "reference is not attached by the user");
  EXPECT_EQ(ErrorOf(store->Reference("reference-1", "../x")), "path escapes workspace");
  // The requested text is checked before the path is resolved, so these need not exist. Case is
  // folded and a backslash separates pieces just as a slash does.
  for (const char* refused : {"deep/a/.env.example", ".GIT/config", "deep\\.env", ".Env", "x/.env.local"}) {
    EXPECT_EQ(ErrorOf(store->Reference("reference-1", refused)), kCredentials) << refused;
  }
  // The name "meta" passes the check of the requested text; the second check, on the resolved path
  // relative to the folder, finds .git.
  ref.Symlink(ref.At(".git"), "meta");
  EXPECT_EQ(ErrorOf(store->Reference("reference-1", "meta/config")), kCredentials);
}

TEST(Reference, ListsOneLevelWithoutMetadataOrLinks) {
  TempDir project;
  TempDir ref;
  auto store = OpenStore(project.path());
  for (const char* hidden : {"node_modules/x", "vendor/x", ".git/HEAD", ".env.local", ".env"}) ref.Write(hidden, "h");
  ref.Write("sub/inner.txt", "i");
  ref.Write("a.txt", "a");
  ref.Symlink(ref.At("a.txt"), "link.txt");
  ASSERT_TRUE(store->Attach(ref.path()));
  EXPECT_EQ(*store->Reference("reference-1", ""), "a.txt\nsub/");
  EXPECT_EQ(*store->Reference("reference-1", "sub"), "inner.txt");

  ref.Mkdir("many");
  // Starting at 1000 gives all names four digits, so sorting by text matches number order and the
  // cut to 500 entries keeps f1000 to f1499.
  for (int i = 0; i < 600; ++i) ref.Write("many/f" + std::to_string(1000 + i), "");
  auto listing = store->Reference("reference-1", "many");
  ASSERT_TRUE(listing);
  // 500 names are joined by 499 newlines, with none at the end.
  EXPECT_EQ(std::count(listing->begin(), listing->end(), '\n'), 499);
  EXPECT_TRUE(listing->starts_with("f1000\nf1001\n"));
  EXPECT_TRUE(listing->ends_with("\nf1499"));
}

// A user who names a folder that holds credentials (a home folder) gets its
// designs, never its secrets.
TEST(Reference, NeverExposesCredentialFolders) {
  TempDir project;
  TempDir home;
  auto store = OpenStore(project.path());
  home.Write(".ssh/id_ed25519", "key");
  home.Write(".aws/credentials", "secret");
  home.Write(".gnupg/pubring.kbx", "k");
  home.Write(".npmrc", "//registry:_authToken=t");
  home.Write("design/app.html", "<p>");
  home.Symlink(home.At(".ssh"), "keys");
  // HOME does not point at this folder, so it can be attached and the checks on single names have
  // to protect its contents.
  ASSERT_TRUE(store->Attach(home.path()));

  EXPECT_EQ(*store->Reference("reference-1", ""), "design/");
  for (const char* secret :
       {".ssh/id_ed25519", ".aws/credentials", ".gnupg/pubring.kbx", ".npmrc", ".SSH", "keys/id_ed25519"}) {
    EXPECT_EQ(ErrorOf(store->Reference("reference-1", secret)), kCredentials) << secret;
  }
  // Attach checks the resolved path, so the link "keys" is refused just like .ssh itself.
  EXPECT_EQ(ErrorOf(store->Attach(home.At(".ssh"))), kCredentials);
  EXPECT_EQ(ErrorOf(store->Attach(home.At("keys"))), kCredentials);
  EXPECT_EQ(store->Load()->References.size(), 1u);
}

// A folder too broad to be a design reference would hand out the program's
// sign-in, the user's tokens or the system's secrets.
TEST(Attach, RefusesRootSystemAndHomeFolders) {
  TempDir project;
  TempDir parent;
  parent.Write("user/projects/site/index.html", "<p>");
  // Attach reads HOME on each call, so it must be set before the loop below.
  testing::ScopedEnv home("HOME", parent.At("user"));
  auto store = OpenStore(project.path());
  const std::string too_broad = "a design reference must be a project folder, not a system or home folder";
  // The last entry is refused because it holds the home folder, though it is not the home itself.
  for (const std::string& bad : {std::string("/"), std::string("/etc"), std::string("/proc"), std::string("/proc/self"),
                                 std::string("/usr/lib"), parent.At("user"), parent.path()}) {
    EXPECT_EQ(ErrorOf(store->Attach(bad)), too_broad) << bad;
  }
  // A project below the home folder stays allowed; only the home and the folders above it are too
  // broad.
  ASSERT_TRUE(store->Attach(parent.At("user/projects/site")));
  EXPECT_EQ(store->Load()->References.size(), 1u);
}

TEST(Reference, NeverReturnsTheProgramsFilesOrTokenStores) {
  TempDir project;
  TempDir work;
  auto store = OpenStore(project.path());
  for (const char* secret : {".velto/session.json", ".velto/config.json", ".config/gh/hosts.yml", ".bash_history",
                             ".kube/config", ".docker/config.json", ".netrc", ".local/share/keyrings/login.keyring"}) {
    work.Write(secret, "token");
  }
  // .config is not secret by itself, only in a pair with certain children such as gh, so another
  // program's settings below it stay readable.
  work.Write(".config/app/settings.json", "{}");
  ASSERT_TRUE(store->Attach(work.path()));
  for (const char* secret : {".velto/session.json", ".velto/config.json", ".config/gh/hosts.yml",
                             ".config/GH/hosts.yml", ".bash_history", ".kube/config", ".docker/config.json", ".netrc",
                             ".local/share/keyrings/login.keyring", ".velto", ".config/gh"}) {
    EXPECT_EQ(ErrorOf(store->Reference("reference-1", secret)), kCredentials) << secret;
  }
  EXPECT_EQ(*store->Reference("reference-1", ".config/app/settings.json"), "<reference-data>\n{}\n</reference-data>");
  const std::string listed = *store->Reference("reference-1", "");
  EXPECT_EQ(listed.find(".velto"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(".bash_history"), std::string::npos) << listed;
}

TEST(ReferenceNamed, OnlyAPathTheUserTyped) {
  struct Case {
    const char* path;
    const char* text;
    bool named;
  };
  // A path with a slash needs a boundary character or the end of the text on both sides; a bare
  // word must be quoted. In "designs/app/ and designs/app;" the first match fails on the following
  // slash, and the search goes on to the second, which ends at the semicolon. A full stop is no
  // boundary, so "/home/u/ui." does not match.
  const Case cases[] = {
      {"designs/app", "please look at designs/app for the style", true},
      {"designs/app", "(designs/app)", true},
      {"designs/app", "use \"designs/app\", thanks", true},
      {"designs/app", "designs/app", true},
      {"designs/app", "see designs/app/old instead", false},
      {"designs/app", "see mydesigns/app", false},
      {"designs/app", "see designs/app/ and designs/app;", true},
      {"/home/u/ui", "the kit in /home/u/ui.", false},
      {"designs", "look at designs please", false},
      {"designs", "look at `designs` please", true},
      {"designs", "look at 'designs'", true},
      {"~", "my home ~ folder", false},
      {"/", "the root / folder", false},
      {".", "this . folder", false},
      {" designs/app", "at designs/app now", false},
      {"a\nb/c", "a\nb/c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReferenceNamed(c.path, c.text), c.named) << c.path << " in " << c.text;
}

}  // namespace
}  // namespace brevon::team
