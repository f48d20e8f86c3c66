/*
 * Carries bytes both ways between a dialed socket and a connection that curl makes to a Unix
 * socket of this process. Listen comes first and yields the name to connect to; after that the
 * caller alternates Step, which accepts and moves what it can, with waiting on the descriptors
 * from WaitFds. The sockets are non-blocking, so one thread can drive both the relay and the
 * transfer. Each direction has its own buffer and end state, so one can finish while the other
 * still runs.
 */
#include "platform/http/relay.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace brevon::platform::http {

namespace {
constexpr size_t kMaxBuffered = 64 * 1024;

// Resetting the descriptor to -1 makes a second call harmless; otherwise it could close a number
// that has been reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

SocketRelay::SocketRelay(int dialed) : dialed_(dialed) {
  int flags = ::fcntl(dialed_, F_GETFL);
  if (flags >= 0) ::fcntl(dialed_, F_SETFL, flags | O_NONBLOCK);
}

SocketRelay::~SocketRelay() {
  CloseFd(listener_);
  CloseFd(curl_side_);
  CloseFd(dialed_);
}

Status SocketRelay::Listen() {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return Fail(Error(std::string("relay socket: ") + std::strerror(errno)));
  // Binding with only the family asks the kernel for a fresh abstract name.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 || ::listen(listener_, 1) != 0) {
    return Fail(Error(std::string("relay listen: ") + std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  // An abstract name follows a zero byte, so with a 2-byte family a 5-byte name gives a length of
  // 8. A length of 3 or less would mean no name.
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len <= sizeof(sa_family_t) + 1) {
    return Fail(Error(std::string("relay name: ") + std::strerror(errno)));
  }
  name_.assign(addr.sun_path + 1, len - sizeof(sa_family_t) - 1);
  return Ok();
}

void SocketRelay::Accept() {
  if (listener_ < 0 || curl_side_ >= 0) return;
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Abstract names are visible to the whole machine: only a connection
    // from this process (curl's) is served.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == ::getpid()) {
      curl_side_ = fd;
      // One connection is all the relay serves; closing the listener also stops WaitFds from
      // polling it.
      CloseFd(listener_);
      return;
    }
    ::close(fd);
  }
}

void SocketRelay::Move(Pipe& p) {
  for (;;) {
    bool progressed = false;
    // The limit is tested before reading, so a buffer of 65535 bytes can still grow by 16384 to
    // 81919.
    if (!p.eof && p.buf.size() < kMaxBuffered && *p.from >= 0) {
      char chunk[16 * 1024];
      ssize_t n = ::recv(*p.from, chunk, sizeof chunk, 0);
      if (n > 0) {
        p.buf.append(chunk, static_cast<size_t>(n));
        progressed = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        p.eof = true;
      }
    }
    if (!p.buf.empty() && *p.to >= 0) {
      ssize_t n = ::send(*p.to, p.buf.data(), p.buf.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.buf.erase(0, static_cast<size_t>(n));
        progressed = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The receiving side is gone: nothing more can be delivered.
        p.buf.clear();
        p.eof = true;
      }
    }
    // The end is passed on only after the buffer has drained, or the last bytes would be lost.
    // `shut` keeps it to one shutdown.
    if (p.eof && p.buf.empty() && !p.shut && *p.to >= 0) {
      ::shutdown(*p.to, SHUT_WR);
      p.shut = true;
    }
    if (!progressed) return;
  }
}

void SocketRelay::Step() {
  Accept();
  if (curl_side_ < 0) return;
  Move(up_);
  Move(down_);
}

void SocketRelay::WaitFds(std::vector<curl_waitfd>& out) const {
  if (listener_ >= 0) out.push_back({listener_, CURL_WAIT_POLLIN, 0});
  if (curl_side_ < 0) return;
  auto events = [](const Pipe& in, const Pipe& out_pipe) {
    short ev = 0;
    // A full buffer stops polling for input, which slows the sender down. Output is polled only
    // when bytes wait, as a writable socket would otherwise wake the loop constantly.
    if (!in.eof && in.buf.size() < kMaxBuffered) ev |= CURL_WAIT_POLLIN;
    if (!out_pipe.buf.empty()) ev |= CURL_WAIT_POLLOUT;
    return ev;
  };
  if (short ev = events(up_, down_)) out.push_back({curl_side_, ev, 0});
  if (short ev = events(down_, up_)) out.push_back({dialed_, ev, 0});
}

}  // namespace brevon::platform::http
