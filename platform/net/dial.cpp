/*
 * Resolves hosts and opens TCP connections so that cancelling the context can end either wait.
 * LookupIP reads numeric hosts directly; for others it starts glibc's asynchronous lookup and
 * sleeps on a condition variable that both completion and cancellation signal. DialTCP starts a
 * non-blocking connect and polls the socket beside an eventfd that cancellation writes to.
 */
#include "platform/net/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/lock.h"
#include "platform/thread_annotations.h"

namespace brevon::platform::net {

const Error& ErrTimeout() {
  static const Error e("i/o timeout");
  return e;
}

std::string JoinHostPort(const IP& ip, uint16_t port) {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  // The brackets keep the port's colon apart from those of the IPv6 address.
  return fmt::format("[{}]:{}", ip.String(), port);
}

namespace {

// One asynchronous lookup. Shared between the caller and the resolver's
// completion callback, so whichever lets go last frees it: a caller that
// gives up on cancellation never waits for the name server.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  // The request block points at host and hints, so they must live as long as the query does, even
  // after the caller has left.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  ~Pending() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
};

void LookupDone(sigval value) {
  auto* keep = static_cast<std::shared_ptr<Pending>*>(value.sival_ptr);
  {
    // The lock's scope ends before keep is deleted: that may drop the last share, and a mutex must
    // not be destroyed while held.
    std::scoped_lock lock((*keep)->mu);
    (*keep)->done = true;
  }
  (*keep)->cv.notify_all();
  delete keep;
}

std::string GaiText(int code) {
  if (code == EAI_SYSTEM) return std::strerror(errno);
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  return gai_strerror(code);
}

std::vector<IP> AddressesOf(const addrinfo* list) {
  std::vector<IP> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto ip = IP::FromSockaddr(ai->ai_addr);
    // Searching what was already collected keeps the first of any duplicates, and with it the
    // resolver's order.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  return out;
}

}  // namespace

Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view host, LookupOptions options) {
  std::string name(host);
  if (auto err = ctx.Err()) return Fail(WrapErrorf(*err, "lookup {}: {}", name, err->message()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (options.numeric_only) {
    // A numeric host is read without asking a name server: it needs
    // neither the resolver's own thread nor a wait.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
      return Fail(fmt::format("lookup {}: {}", name, GaiText(rc)));
    }
    std::vector<IP> out = AddressesOf(list);
    freeaddrinfo(list);
    return out;
  }
  auto pending = std::make_shared<Pending>();
  pending->host = name;
  pending->hints = hints;
  pending->cb.ar_name = pending->host.c_str();
  pending->cb.ar_request = &pending->hints;

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = LookupDone;
  // A C callback can carry only a raw pointer, so it gets its own share on the heap, which
  // LookupDone deletes.
  auto* keep = new std::shared_ptr<Pending>(pending);
  ev.sigev_value.sival_ptr = keep;
  gaicb* list[1] = {&pending->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &ev); rc != 0) {
    delete keep;
    return Fail(fmt::format("lookup {}: {}", name, GaiText(rc)));
  }

  {
    // Taking the lock in the callback orders its notify after our wait began.
    Registration wake = ctx.OnCancel([&pending] {
      std::scoped_lock inner(pending->mu);
      pending->cv.notify_all();
    });
    // Declared after wake, so the mutex is released before the registration is destroyed; the
    // cancel callback takes this same mutex.
    UniqueLock lock(pending->mu);
    pending->cv.wait(lock, [&]() REQUIRES(pending->mu) { return pending->done || ctx.Done(); });
    // An answer that has arrived wins over a cancellation at the same moment.
    if (!pending->done) {
      Error err = *ctx.Err();
      return Fail(WrapErrorf(err, "lookup {}: {}", name, err.message()));
    }
  }

  if (int rc = gai_error(&pending->cb); rc != 0) return Fail(fmt::format("lookup {}: {}", name, GaiText(rc)));
  return AddressesOf(pending->cb.ar_result);
}

namespace {

// Closes the descriptor unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

Result<int> DialTCP(const Context& ctx, const IP& ip, uint16_t port, std::chrono::milliseconds timeout) {
  std::string addr = JoinHostPort(ip, port);
  auto fail_errno = [&addr](const char* op, int code) {
    return Fail(fmt::format("dial tcp {}: {}: {}", addr, op, std::strerror(code)));
  };
  auto fail_ctx = [&addr](const Error& err) { return Fail(WrapErrorf(err, "dial tcp {}: {}", addr, err.message())); };
  if (auto err = ctx.Err()) return fail_ctx(*err);

  sockaddr_storage sa{};
  unsigned len = ip.ToSockaddr(port, sa);
  Fd sock{::socket(ip.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return fail_errno("socket", errno);
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // EINPROGRESS means the handshake goes on in the background. A connect that succeeds at once
    // skips this whole block.
    if (errno != EINPROGRESS) return fail_errno("connect", errno);
    // The context's cancellation wakes the poll through an eventfd, so a
    // cancelled turn does not wait out the connect limit.
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) return fail_errno("eventfd", errno);
    int wake_fd = wake.fd;
    // Declared after wake, so the registration is destroyed before the descriptor it writes to is
    // closed.
    Registration reg = ctx.OnCancel([wake_fd] {
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
    // A fixed deadline means that a poll cut short by a signal resumes with the time left, not the
    // full timeout.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(WrapErrorf(ErrTimeout(), "dial tcp {}: {}", addr, ErrTimeout().message()));
      pollfd fds[2] = {{sock.fd, POLLOUT, 0}, {wake.fd, POLLIN, 0}};
      // The cast above truncates, so 4.7 ms left becomes 4; polling for 5 avoids waking just short
      // of the deadline. The cap keeps the value within int.
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno("poll", errno);
      }
      // Tested before the socket, so cancellation wins even when the connect finished in the same
      // wake.
      if (auto err = ctx.Err()) return fail_ctx(*err);
      if (n > 0 && fds[0].revents != 0) break;
    }
    // A ready socket only says that the handshake has ended; SO_ERROR says whether it succeeded,
    // and holds the refusal if not.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return fail_errno("getsockopt", errno);
    if (so_error != 0) return fail_errno("connect", so_error);
  }
  // The current flags are read first so that only O_NONBLOCK is cleared.
  int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno("fcntl", errno);
  // Release empties the guard, so the socket stays open for the caller; the error returns above
  // leave it to be closed.
  return sock.Release();
}

}  // namespace brevon::platform::net
