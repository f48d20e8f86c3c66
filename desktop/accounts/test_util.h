// Test helpers around the account session: a stand-in for `secret-tool` that
// keeps its item in a file and logs its arguments, and the tokens of an
// account signed in at the fake account service.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/fs/fs.h"
#include "desktop/accounts/tokens.h"
#include "testkit/fake_account.h"
#include "testkit/temp_dir.h"

namespace brevon::accounts::testing {

using testkit::TempDir;

// What a finished sign-in saves for "<subject>|<account>": tokens the service
// issued for that profile, good for an hour.
inline Tokens IssuedTokens(testkit::FakeAccountService& svc, const std::string& subject, const std::string& account) {
  auto issued = svc.Issue(testkit::FakeAccountService::Profile(subject, account));
  Tokens t;
  t.AccessToken = issued.access_token;
  t.RefreshToken = issued.refresh_token;
  t.ExpiresAt =
      std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now() + std::chrono::hours(1));
  t.Subject = subject;
  t.AccountID = account;
  return t;
}

// A `secret-tool` in <dir>/bin that logs each argument list to <dir>/args.log
// and keeps the item in <dir>/item. While <dir>/refuse exists, "store" fails
// the way a locked keyring does.
class FakeSecretTool {
 public:
  explicit FakeSecretTool(const TempDir& dir) : dir_(dir.path()) {
    (void)platform::fs::MkdirAll(dir_ + "/bin");
    const std::string script =
        "#!/bin/bash\n"
        "echo \"$*\" >> '" +
        dir_ +
        "/args.log'\n"
        "case \"$1\" in\n"
        "  store)\n"
        "    if [ -e '" +
        dir_ +
        "/refuse' ]; then cat >/dev/null;"
        " echo 'Cannot create an item in a locked collection' >&2; exit 1; fi\n"
        "    cat > '" +
        dir_ +
        "/item' ;;\n"
        "  lookup) [ -e '" +
        dir_ + "/item' ] || exit 1; cat '" + dir_ +
        "/item' ;;\n"
        "  clear) rm -f '" +
        dir_ +
        "/item' ;;\n"
        "esac\n";
    (void)platform::fs::WriteFile(bin() + "/secret-tool", script, 0755);
    ::chmod((bin() + "/secret-tool").c_str(), 0755);
  }
  std::string bin() const { return dir_ + "/bin"; }
  std::string item_path() const { return dir_ + "/item"; }
  void Refuse(bool on) {
    if (on) {
      (void)platform::fs::WriteFile(dir_ + "/refuse", "");
    } else {
      ::unlink((dir_ + "/refuse").c_str());
    }
  }
  std::string Log() const {
    auto text = platform::fs::ReadFile(dir_ + "/args.log");
    return text ? *text : "";
  }

 private:
  std::string dir_;
};

}  // namespace brevon::accounts::testing
