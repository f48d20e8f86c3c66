/*
 * Formats a timestamped line before taking the lock, then hands it under one mutex to the
 * installed sink or to standard error. That mutex also guards swapping the sink and is not
 * recursive, so a sink must not log.
 */
#include "platform/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace brevon::platform {

namespace {
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void LogLine(std::string_view message) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::scoped_lock lock(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // A short write resumes at the first unsent byte; an error drops the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

LogSink SetLogSink(LogSink sink) {
  std::scoped_lock lock(LogMutex());
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace brevon::platform
