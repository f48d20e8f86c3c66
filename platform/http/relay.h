// Carries bytes between curl and a socket that a Dialer connected.
//
// The libcurl of Debian 12 cannot adopt an already connected socket (it
// calls connect() on it again and fails), so a dialed connection is reached
// through a private Unix socket instead: curl connects to the relay's
// listener, and the relay copies bytes both ways between that connection
// and the dialed socket. It runs on the thread that drives the transfer, as
// part of its poll loop; it starts no threads. Internal to http_client.cpp.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace brevon::platform::http {

class SocketRelay {
 public:
  // Takes ownership of `dialed` (closed by the destructor).
  explicit SocketRelay(int dialed);
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  // Opens the listener; its abstract name (without the leading NUL) is what
  // curl is told to connect to.
  Status Listen();
  const std::string& abstract_name() const { return name_; }

  // Moves whatever can move without blocking.
  void Step();
  // The descriptors to wait on before the next Step.
  void WaitFds(std::vector<curl_waitfd>& out) const;

 private:
  struct Pipe {
    int* from;
    int* to;
    std::string buf;
    bool eof = false;
    bool shut = false;
  };
  void Accept();
  void Move(Pipe& p);

  int listener_ = -1;
  int curl_side_ = -1;
  int dialed_ = -1;
  std::string name_;
  Pipe up_{&curl_side_, &dialed_, {}};    // request bytes
  Pipe down_{&dialed_, &curl_side_, {}};  // reply bytes
};

}  // namespace brevon::platform::http
