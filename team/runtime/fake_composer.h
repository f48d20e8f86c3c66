// A fake composer for tests of the skeleton bootstrap: a script in a
// temporary folder put first on PATH for the test's lifetime, which logs its
// arguments and environment and builds a small framework skeleton in the
// folder it is asked to create.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fs.h"
#include "team/test_fixture.h"

namespace brevon::team::testing {

// A skeleton with the entries the copy must pass over next to those it
// must bring; $dir is the folder composer was asked to create.
inline constexpr std::string_view kSkeletonScript = R"(
mkdir -p "$dir/bootstrap" "$dir/app/Models" "$dir/.git" "$dir/.halvex/team" "$dir/database" "$dir/public"
printf '{"name":"laravel/laravel"}\n' > "$dir/composer.json"
printf '#!/usr/bin/env php\n' > "$dir/artisan"
printf '<?php return 1;\n' > "$dir/bootstrap/app.php"
printf 'class User {}\n' > "$dir/app/Models/User.php"
printf 'APP_NAME=Laravel\nAPP_KEY=\nAPP_KEY_HINT=keep\nDB_CONNECTION=sqlite\n' > "$dir/.env.example"
printf 'APP_KEY=base64:builtin\n' > "$dir/.env"
printf 'APP_ENV=testing\n' > "$dir/.env.testing"
printf '[core]\n' > "$dir/.git/config"
printf '{}\n' > "$dir/.halvex/team/state.json"
printf '*.sqlite*\n' > "$dir/database/.gitignore"
printf 'skeleton index\n' > "$dir/public/index.php"
)";

class FakeComposer {
 public:
  FakeComposer() {
    path_.emplace("PATH", bin_.path() + ":" + std::getenv("PATH"));
    Write(kSkeletonScript);
  }

  // Replaces the script's work with `body`, ending with `exit_code`.
  void Write(std::string_view body, int exit_code = 0) const {
    std::string script = "#!/bin/bash\nprintf '%s\\n' \"$@\" >> '" + bin_.At("args.log") + "'\nenv > '" +
                         bin_.At("env.log") + "'\ndir=\"$3\"\n";
    script += body;
    script += "\nexit " + std::to_string(exit_code) + "\n";
    ASSERT_TRUE(platform::fs::WriteFile(bin_.At("composer"), script, 0755));
  }

  // The arguments of every run, one a line; "" before the first.
  std::string Args() const { return Read("args.log"); }
  // The environment of the last run.
  std::string Env() const { return Read("env.log"); }
  int Runs() const {
    const std::string log = Args();
    int n = 0;
    for (size_t at = 0; (at = log.find("create-project\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  std::string Read(std::string_view name) const {
    auto data = platform::fs::ReadFile(bin_.At(name));
    return data ? *data : "";
  }

  TempDir bin_;
  std::optional<ScopedEnv> path_;
};

}  // namespace brevon::team::testing
