// A connected pair of Unix stream sockets, closed at the end: `ours` for the
// code under test, `peer` for the side the test plays.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    ours = fds[0];
    peer = fds[1];
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }

  // The peer's reads and writes give up after the limit, so that a step the
  // code under test never answers fails the test instead of hanging it.
  void LimitPeerWaits(std::chrono::seconds limit) const {
    timeval t{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  }
  void ClosePeer() {
    ::close(peer);
    peer = -1;
  }
  // Everything the peer receives until our side ends sending.
  std::string PeerReadsAll() const {
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(peer, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

  int ours = -1;
  int peer = -1;
};
