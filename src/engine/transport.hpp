// The byte stream under one connection: the accepted TCP socket itself, or
// TLS over it. The connection reads requests from it and writes replies to
// it, each against a deadline, and never touches the socket directly.
//
//   auto t = engine::PlainTransport(fd, alreadyRead);
//   if (auto opened = t->Open(deadline); !opened) return;       // TLS: the handshake
//   auto n = t->ReadSome(buffer, deadline);                      // 0: the peer ended
//
// The server's event loop uses the two calls that never wait, OpenNow and
// ReadNow, until a request head is whole; the connection's thread then goes
// on with the calls above.
//   std::string_view pieces[] = {head, body};
//   auto sent = t->WriteAll(pieces, limits.write);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "util.hpp"

namespace engine {

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Transport() = default;

  // What must happen before the first request can be read (the TLS
  // handshake), finished by the deadline.
  [[nodiscard]] virtual Result<> Open(Clock::time_point deadline) = 0;
  // Waits until some bytes arrive or the deadline passes: their count (at
  // most out.size()), 0 when the peer has ended the stream, or an error
  // that keeps its errno (ETIMEDOUT at the deadline).
  [[nodiscard]] virtual Result<std::size_t> ReadSome(std::span<char> out, Clock::time_point deadline) = 0;
  // Every piece, in order. A slow reader may take as long as it likes as
  // long as it keeps taking bytes: only a wait for room that lasts longer
  // than stall fails (ETIMEDOUT). An error keeps its errno.
  [[nodiscard]] virtual Result<> WriteAll(std::span<const std::string_view> pieces,
                                          std::chrono::milliseconds stall) = 0;
  // Never waits: moves the opening on with what the socket holds. True once
  // it is done; false when it needs more bytes from the peer; an error
  // keeps its errno, EINPROGRESS when the socket would not take our part at
  // once (Open finishes it, waiting).
  [[nodiscard]] virtual Result<bool> OpenNow() = 0;
  // Never waits: the count of bytes read at once (at most out.size()), 0
  // when the peer has ended the stream, or an error that keeps its errno
  // (EAGAIN when nothing can be read now; EINPROGRESS as for OpenNow).
  [[nodiscard]] virtual Result<std::size_t> ReadNow(std::span<char> out) = 0;
  // Tells the peer that nothing more will come (TLS close_notify, then the
  // TCP FIN); best effort, never waits.
  virtual void EndSending() = 0;
  // The calling thread holds the connection from now to its end (a trusted
  // connection's session): nobody else reads the socket again, so the
  // transport may wait inside its reads. Until then the socket is shared
  // with the server's event loop and every call on it returns at once.
  virtual void SessionBegins() {}
};

// A failed read of a socket: errno's text, except for EAGAIN (nothing has
// arrived yet), the usual end of a read between requests, whose one error is
// made once rather than formatted each time.
Error ReadError(int err);

// Makes the transport of one accepted connection. The caller keeps the
// descriptor and closes it after the transport is gone; received holds the
// bytes the server already read from it, which ReadSome yields first.
using TransportMaker = std::function<std::unique_ptr<Transport>(int fd, std::string_view received)>;

// The TCP socket as it is.
std::unique_ptr<Transport> PlainTransport(int fd, std::string_view received);

}  // namespace engine
