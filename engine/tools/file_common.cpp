/*
 * Builds a tool's parameter schema as JSON text, reads a whole regular file through the
 * workspace's own open, and words the refusal for a path that is not one.
 */
#include "engine/tools/file_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/fs.h"

namespace brevon::tools::filetools {

namespace json = platform::json;

std::string Schema(std::initializer_list<Property> properties, std::initializer_list<std::string_view> required) {
  json::Ordered props = json::Ordered::object();
  for (const Property& p : properties) {
    props[std::string(p.name)] = json::Ordered{{"type", p.type}, {"description", p.description}};
  }
  json::Ordered req = json::Ordered::array();
  for (std::string_view r : required) req.push_back(r);
  return json::Encode(
      json::Ordered{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}});
}

platform::Result<std::string> ReadWhole(const Workspace& ws, const std::string& abs) {
  auto fd = ws.OpenRegular(abs, O_RDONLY);
  // The open's error goes back unchanged, so that callers can still test it with IsNotRegular.
  if (!fd) return platform::Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      return platform::Fail(platform::fs::OsError("read", abs, errno));
    }
    // Only a zero count is the end; a short read adds its bytes and the loop goes on.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string NotRegularText(std::string_view tool, const Workspace& ws, const std::string& abs) {
  return fmt::format("{}: {} is not a regular file.", tool, ws.Display(abs));
}

}  // namespace brevon::tools::filetools
