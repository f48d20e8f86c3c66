// One store operation as a whole process, so that it can be timed beside
// other programs (bench/compare.sh):
//   store_run make ROOT WORKSPACE COUNT BYTES   COUNT conversations c0… of BYTES each
//   store_run load ROOT WORKSPACE ID            prints the number of events
//   store_run list ROOT WORKSPACE               the conversation list's reading;
//                                               prints how many would load
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/conversation.h"
#include "engine/history/store.h"

int main(int argc, char** argv) {
  using namespace brevon;
  const std::string op = argc > 1 ? argv[1] : "";
  if (!((op == "make" && argc == 6) || (op == "load" && argc == 5) || (op == "list" && argc == 4))) {
    std::fprintf(stderr,
                 "usage: store_run make ROOT WORKSPACE COUNT BYTES | load ROOT WORKSPACE ID | list ROOT WORKSPACE\n");
    return 2;
  }
  auto store = history::Open(argv[2]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  auto project = store->Project(argv[3]);
  if (!project) {
    std::fprintf(stderr, "%s\n", project.error().message().c_str());
    return 1;
  }
  if (op == "make") {
    const auto events = bench::Conversation(std::strtoull(argv[5], nullptr, 10));
    const long count = std::strtol(argv[4], nullptr, 10);
    for (long i = 0; i < count; ++i) {
      if (auto st = project->Append("c" + std::to_string(i), events); !st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (op == "load") {
    auto log = project->Load(argv[4]);
    if (!log) {
      std::fprintf(stderr, "%s\n", log.error().message().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>((*log)->Len()));
    return 0;
  }
  auto list = project->List("reridav/activity-owner");
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().message().c_str());
    return 1;
  }
  long loads = 0;
  for (const auto& l : *list) loads += l.Loads ? 1 : 0;
  std::printf("%ld\n", loads);
  return 0;
}
