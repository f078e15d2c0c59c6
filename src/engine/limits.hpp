// Every limit the HTTP server keeps, in one record. The defaults are the
// documented values (README, docs/operations.md "Limits"); tests inject small
// ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace engine {

struct Limits {
  // The first request head must arrive whole within this time of the
  // connection's opening.
  std::chrono::milliseconds head{60'000};
  // On a kept-alive connection, the next head must arrive whole within this
  // time of the end of the previous reply.
  std::chrono::milliseconds idle{75'000};
  // Each read of a request body must bring bytes within this time.
  std::chrono::milliseconds bodyRead{60'000};
  // Each write of a reply must make progress within this time.
  std::chrono::milliseconds write{60'000};
  // A longer request body is answered 413 and the connection closes.
  std::uint64_t body = 8u << 20;
  // Connections open at once.
  std::size_t connections = 4096;
  // Of those, connections none of whose requests has passed the key check yet;
  // at this cap a new connection closes the oldest silent one, else the oldest
  // of them.
  std::size_t untrusted = 2048;
  // A connection counts as silent at the untrusted cap only once it has sent
  // nothing for this long: a peer with a request sends it at once, but under
  // a flood of arrivals the cap turns over faster than that request is read.
  std::chrono::milliseconds silent{100};
  // Of the untrusted ones, those that have spoken and are being read (a TLS
  // handshake or a request head in progress, or a reply given and the next
  // head awaited): each holds its read state and, over TLS, the handshake's
  // (about 75 kB). One whose first bytes wait unread holds nothing yet. At
  // this cap the oldest of them is closed.
  std::size_t speaking = 256;
  // Threads serving requests of untrusted connections at once; further
  // whole heads wait their turn. A trusted connection has a thread of its own.
  std::size_t workers = 32;
};

// The defaults, with both connection caps lowered to fit the process's
// descriptor limit as it is now: each connection may hold a second
// descriptor (the ARP file) while its request runs, and a fixed reserve
// stays free for tool runs and the process's own files.
Limits DefaultLimits();

}  // namespace engine
