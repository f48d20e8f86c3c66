/*
 * Replacing the held descriptor closes the old one first; negative values count as none held.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace brevon::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace brevon::platform
