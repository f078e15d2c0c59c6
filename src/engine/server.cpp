#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/address.hpp"
#include "engine/connection.hpp"
#include "engine/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/router.hpp"

namespace engine {

// The event loop owns every connection's slot: the table, its indexes and
// the counts the caps read are changed on the loop's thread alone. The
// accepting thread and the threads that serve requests hand it what they
// have (a new socket; a connection back, or word that it is trusted or
// over) through a mailbox, the one thing they share with it under a lock.
struct Server::State : std::enable_shared_from_this<Server::State> {
  int listenFd = -1;
  int pollFd = -1;   // epoll: the connections in the loop, and wakeFd
  int wakeFd = -1;   // eventfd: the mailbox has something, or the end has come
  int letGoFd = -1;  // eventfd: the loop has let sockets go, for the accepting thread to close
  std::uint16_t port = 0;
  std::string address;  // as bound, for error texts: "127.0.0.1:8096", ":8096"
  std::shared_ptr<const detail::Router> router;
  TransportMaker makeTransport = PlainTransport;

  // Where a connection is and what its peer has sent. The first four are
  // in the loop, which keeps their deadline and (but for Heard) waits for
  // their bytes.
  enum class Phase : std::uint8_t {
    Silent,   // not a byte received since it was accepted
    Heard,    // its first bytes wait unread: the loop had no time for it in its turn
    Idle,     // kept alive after a reply; nothing of its next head yet
    Reading,  // part of a head received (over TLS, of the handshake too)
    Queued,   // its head whole, waiting for a free worker
    Serving,  // a worker serves its request
    Replied,  // its worker is writing the reply, or done with it and handing it back
    Trusted,  // passed the key check: a thread of its own serves it to its end
    Leaving,  // closed for room while a thread holds it: no longer counted; closed once handed back
  };
  static constexpr std::size_t kPhases = 9;
  static constexpr bool inLoop(Phase p) { return p <= Phase::Reading; }
  // Its socket in the epoll set: a Heard one has said what makes it
  // readable, and waits for its turn without waking the loop again.
  static constexpr bool watched(Phase p) { return inLoop(p) && p != Phase::Heard; }
  static constexpr bool onThread(Phase p) { return p >= Phase::Serving; }

  struct Slot {
    int fd;
    detail::Clock::time_point opened;
    sockaddr_storage peer;
    socklen_t peerLength;
    detail::Clock::time_point due;  // in the loop: when its head must be whole
    // Made when it first speaks; away while a thread holds it.
    std::unique_ptr<detail::Connection> connection;
    Phase phase = Phase::Silent;
  };
  using Iterator = std::map<std::uint64_t, Slot>::iterator;

  // The loop's alone.
  std::map<std::uint64_t, Slot> open;                    // by arrival, so the oldest comes first
  std::array<std::set<std::uint64_t>, kPhases> byPhase;  // arrivals, oldest first
  std::set<std::pair<detail::Clock::time_point, std::uint64_t>> dues;  // those in the loop
  std::deque<std::uint64_t> queue;  // whole heads waiting for a worker; may hold closed ones
  std::uint64_t arrivals = 0;
  std::size_t highWater = 0;         // the most open at once since memory was last given back
  std::optional<Error> loopFailure;  // the loop could not go on; Serve reports it after joining it
  static constexpr std::uint64_t kWakeEvent = UINT64_MAX;

  // The mailbox.
  struct Accepted {
    int fd;
    sockaddr_storage peer;
    socklen_t peerLength;
    detail::Clock::time_point at;
  };
  enum class Word { Replied, Trusted, KeepAlive, Over };
  struct Handback {
    std::uint64_t arrival;
    Word word;
    std::unique_ptr<detail::Connection> connection;  // with KeepAlive
  };
  std::mutex mailLock;
  std::condition_variable allEnded;
  // The accepting thread keeps no more than this many waiting for the loop:
  // the rest wait in the kernel's listen queue, holding no descriptor, and
  // the loop never works through a backlog of its own.
  static constexpr std::size_t kPendingArrivals = 64;
  std::condition_variable arrivalsTaken;
  std::vector<Accepted> accepted;
  std::vector<Handback> handbacks;
  // Sockets the loop is done with, closed by the accepting thread: tearing
  // down a TCP connection is kernel work the size of accepting one, and
  // under a flood the loop closes one for each arrival.
  std::vector<int> letGo;
  // The loop's: those let go since the last hand-over.
  std::vector<int> letGoBatch;
  // The loop's: the silent connections found readable in this turn, kept
  // with its room for the next.
  std::vector<std::uint64_t> fresh;
  // The loop's: the mail being handled, kept with its room for the next.
  struct {
    std::vector<Accepted> accepted;
    std::vector<Handback> handbacks;
  } taken;
  std::size_t threads = 0;  // serving a connection; the destructor waits for none
  std::atomic<bool> stopping = false;
  // Set with each post: a hint for the loop, which takes the mail under the lock.
  std::atomic<bool> mailWaiting = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    handbacks.clear();  // their connections go before their sockets close
    for (const Accepted& a : accepted) ::close(a.fd);
    for (auto& [arrival, slot] : open) {
      slot.connection.reset();
      ::close(slot.fd);
    }
    for (const int fd : letGo) ::close(fd);
    for (const int fd : letGoBatch) ::close(fd);
    if (letGoFd >= 0) ::close(letGoFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (pollFd >= 0) ::close(pollFd);
    if (listenFd >= 0) ::close(listenFd);
  }

  // Any thread.
  void wake();
  // Ends accepting and, through the loop, every connection.
  void stop();
  // The accepting thread's: closes the sockets let go, and waits while
  // kPendingArrivals wait for the loop.
  void awaitRoomForArrivals();
  // The accepting thread's, when letGoFd is readable: closes those let go.
  void closeLetGo();
  void post(Accepted a);
  // A serving thread's word about its connection; the last one (KeepAlive
  // or Over) also ends the thread's count.
  void post(Handback h, bool last);

  // The loop's own thread from here on. It reads the heads of the
  // connections in it and closes those out of time; it runs beside the
  // accepting thread, so that the work of TLS handshakes never slows the
  // accepting down.
  void runLoop();

 private:
  std::size_t count(Phase p) const { return byPhase[static_cast<std::size_t>(p)].size(); }
  std::size_t live() const { return open.size() - count(Phase::Leaving); }
  std::size_t untrusted() const { return live() - count(Phase::Trusted); }
  std::size_t speaking() const {
    return live() - count(Phase::Trusted) - count(Phase::Silent) - count(Phase::Heard);
  }

  void setPhase(Iterator it, Phase to);
  // Into the loop: its deadline and its socket watched; false when epoll refuses it.
  [[nodiscard]] bool watch(Iterator it);
  // Its socket watched (its deadline kept as it is); false when epoll refuses it.
  [[nodiscard]] bool watchSocket(Iterator it);
  void takeMail();
  void handle(Handback h);
  // Reads the sockets epoll found readable, taking the mail in between:
  // first those that have spoken (a head or a handshake under way), then
  // the first bytes of new ones, newest first, for as long as the turn's
  // budget lasts; the rest wait as Heard.
  void readReady(std::span<const epoll_event> events);
  // The first bytes of new connections, this turn's and those Heard,
  // newest first, until the turn has had kTurn.
  void speakNewestFirst(detail::Clock::time_point turnBegan);
  // A silent connection readable, left for a later turn: Heard, or closed
  // when its peer has gone.
  void defer(std::uint64_t arrival);
  void admit(const Accepted& a);
  // The socket of a connection in the loop is readable (Heard: its turn has come).
  void pump(std::uint64_t arrival);
  // Starts its connection: it has sent its first bytes. False when it was closed.
  [[nodiscard]] bool speak(Iterator it);
  // Reads what has come of the head of a connection in the loop: on to a
  // worker once whole.
  void readOn(Iterator it);
  // Its head is whole: to a worker, or to the queue for one.
  void handOff(Iterator it);
  // Starts a thread on the connection; false when none can start.
  bool startWorker(Iterator it);
  void startQueued();
  void expire(detail::Clock::time_point now);
  int msUntilExpiry(detail::Clock::time_point now) const;
  // Closes one untrusted connection for room, if there is one.
  bool makeRoom(detail::Clock::time_point now);
  // The oldest connection in these phases with no bytes waiting unread,
  // among the oldest few of each (opened no later than openedBy); else,
  // when anyOld, the oldest of them.
  Iterator oldestQuiet(std::initializer_list<Phase> phases, bool anyOld,
                       detail::Clock::time_point openedBy = detail::Clock::time_point::max());
  // The oldest connection in these phases, whatever it has sent.
  Iterator oldestIn(std::initializer_list<Phase> phases);
  void evict(Iterator it);
  // Closes a connection the loop holds, or one its thread has handed back.
  void closeSlot(Iterator it);
  // Its socket to be closed by the accepting thread (now, at the end).
  void release(int fd);
  void handOverLetGo();
  // At the end: every connection shut down, those in the loop or the queue closed.
  void dropAll();
  // Whether now is the time to give freed memory back to the system.
  bool trimDue();
};

namespace detail {

namespace {

// Small stacks keep many trusted connections cheap; the sanitizers need
// more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kConnectionStack = 2 << 20;
#else
constexpr std::size_t kConnectionStack = 256 << 10;
#endif

// How many of the oldest candidates a choice of whom to close for room
// looks at: each look is a system call, made per arrival under a flood.
constexpr std::size_t kLook = 16;

// How long a turn of the loop may spend on new connections' first bytes
// (over TLS, a handshake's first step each, the costliest work it does)
// before it takes the mail and looks at its sockets again; the rest wait
// as Heard.
constexpr auto kTurn = std::chrono::milliseconds(2);

// Bytes the peer has sent that nobody has read yet: the peer is talking,
// whatever the table says.
bool bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// What a connection that has been silent so far has for us: nothing yet,
// its first bytes, or nothing ever (its peer closed or failed).
enum class FirstBytes { None, Some, Gone };
FirstBytes peekFirstBytes(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return FirstBytes::Some;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return FirstBytes::None;
  return FirstBytes::Gone;
}

struct ThreadStart {
  std::shared_ptr<Server::State> state;
  std::uint64_t arrival;
  std::unique_ptr<Connection> connection;
};

// Errors of accept(2) that say nothing about the listening socket itself:
// a connection that went away, or resources that may come back.
bool acceptMayRecover(int err) {
  switch (err) {
    case EAGAIN:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

void setOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);  // best effort: only tuning
}

Connection::After serveOne(Connection& connection) {
  try {
    return connection.serve();
  } catch (const std::exception& e) {
    WriteErr(fmt::format("http: connection ended: {}\n", e.what()));
    return Connection::After::Close;
  }
}

}  // namespace

// A worker: serves one request and hands the connection back to the loop,
// unless the request passed the key check; then the connection is this
// thread's to its end: read, serve, write, and again. Named so that fault
// reports can end their call stack here.
void* connectionMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  const std::shared_ptr<Server::State> state = std::move(start->state);
  const std::uint64_t arrival = start->arrival;
  std::unique_ptr<Connection> connection = std::move(start->connection);
  start.reset();
  using Word = Server::State::Word;
  // The loop hears that the request is answered (and whether it passed the
  // key check) before the reply leaves, so that the peer never acts on a
  // reply the caps have not counted yet.
  bool told = false;
  connection->beforeReply([&](bool trusted) {
    state->post({arrival, trusted ? Word::Trusted : Word::Replied, nullptr}, false);
    told = trusted;
  });
  auto after = serveOne(*connection);
  if (after == Connection::After::KeepAlive && connection->trusted()) {
    if (!told) state->post({arrival, Word::Trusted, nullptr}, false);
    connection->sessionBegins();  // never handed back to the loop
    while (after == Connection::After::KeepAlive) after = serveOne(*connection);
  }
  if (after == Connection::After::Close) connection.reset();  // before the loop closes its socket
  state->post({arrival, connection ? Word::KeepAlive : Word::Over, std::move(connection)}, true);
  return nullptr;
}

}  // namespace detail

void Server::State::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void Server::State::post(Accepted a) {
  bool first;
  {
    std::lock_guard lock(mailLock);
    first = accepted.empty() && handbacks.empty();
    accepted.push_back(a);
    mailWaiting.store(true, std::memory_order_relaxed);
  }
  if (first) wake();  // else the loop has yet to take the mail before it
}

void Server::State::awaitRoomForArrivals() {
  std::vector<int> fds;
  for (;;) {
    bool room;
    {
      std::unique_lock lock(mailLock);
      arrivalsTaken.wait(lock,
                         [this] { return accepted.size() < kPendingArrivals || stopping || !letGo.empty(); });
      fds.swap(letGo);
      room = accepted.size() < kPendingArrivals || stopping;
    }
    for (const int fd : fds) ::close(fd);
    fds.clear();
    if (room) return;
  }
}

void Server::State::closeLetGo() {
  std::uint64_t count;
  (void)!::read(letGoFd, &count, sizeof count);
  std::vector<int> fds;
  {
    std::lock_guard lock(mailLock);
    fds.swap(letGo);
  }
  for (const int fd : fds) ::close(fd);
}

void Server::State::release(int fd) {
  if (stopping) {
    ::close(fd);
    return;
  }
  letGoBatch.push_back(fd);
}

void Server::State::handOverLetGo() {
  if (letGoBatch.empty()) return;
  bool first;
  {
    std::lock_guard lock(mailLock);
    first = letGo.empty();
    letGo.insert(letGo.end(), letGoBatch.begin(), letGoBatch.end());
    arrivalsTaken.notify_all();
  }
  letGoBatch.clear();
  if (first) {
    const std::uint64_t one = 1;
    (void)!::write(letGoFd, &one, sizeof one);
  }
}

void Server::State::stop() {
  if (stopping.exchange(true)) return;
  ::shutdown(listenFd, SHUT_RDWR);  // wakes the accepting thread
  wake();                           // the loop shuts every connection down
  std::lock_guard lock(mailLock);
  arrivalsTaken.notify_all();
}

void Server::State::post(Handback h, bool last) {
  bool first;
  {
    std::lock_guard lock(mailLock);
    first = accepted.empty() && handbacks.empty();
    handbacks.push_back(std::move(h));
    mailWaiting.store(true, std::memory_order_relaxed);
    if (last && --threads == 0) allEnded.notify_all();
  }
  if (first) wake();
}

void Server::State::setPhase(Iterator it, Phase to) {
  Slot& slot = it->second;
  if (watched(slot.phase) && !watched(to)) ::epoll_ctl(pollFd, EPOLL_CTL_DEL, slot.fd, nullptr);
  if (inLoop(slot.phase) && !inLoop(to)) dues.erase({slot.due, it->first});
  byPhase[static_cast<std::size_t>(slot.phase)].erase(it->first);
  byPhase[static_cast<std::size_t>(to)].insert(it->first);
  slot.phase = to;
}

bool Server::State::watchSocket(Iterator it) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = it->first;
  return ::epoll_ctl(pollFd, EPOLL_CTL_ADD, it->second.fd, &event) == 0;
}

bool Server::State::watch(Iterator it) {
  if (!watchSocket(it)) return false;
  dues.emplace(it->second.due, it->first);
  return true;
}

void Server::State::runLoop() {
  std::array<epoll_event, 64> events;
  while (!stopping) {
    // Heard ones wait for a later turn: within a millisecond, when no
    // socket wakes the loop before.
    int timeout = msUntilExpiry(detail::Clock::now());
    if (count(Phase::Heard) != 0 && (timeout < 0 || timeout > 1)) timeout = 1;
    const int n = ::epoll_wait(pollFd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      loopFailure = Error::FromErrno("epoll_wait", errno);
      stop();  // Serve ends with it
      break;
    }
    readReady(std::span(events.data(), static_cast<std::size_t>(std::max(n, 0))));
    takeMail();
    expire(detail::Clock::now());
    handOverLetGo();
    if (trimDue()) ::malloc_trim(0);
  }
  dropAll();
  // The accepting thread may have ended: the loop closes what is left.
  handOverLetGo();
  std::vector<int> fds;
  {
    std::lock_guard lock(mailLock);
    fds.swap(letGo);
  }
  for (const int fd : fds) ::close(fd);
}

void Server::State::readReady(std::span<const epoll_event> events) {
  const auto turnBegan = detail::Clock::now();
  fresh.clear();
  for (const epoll_event& event : events) {
    if (event.data.u64 == kWakeEvent) {
      std::uint64_t count;
      (void)!::read(wakeFd, &count, sizeof count);
      continue;
    }
    if (const auto it = open.find(event.data.u64); it != open.end() && it->second.phase == Phase::Silent) {
      fresh.push_back(event.data.u64);
      continue;
    }
    pump(event.data.u64);
    // A TLS handshake read is long work: arrivals are taken in between, so
    // that the accepting thread never waits long for the loop, and the
    // kernel's listen queue is emptied as fast as it is without the loop.
    if (mailWaiting.load(std::memory_order_relaxed)) takeMail();
  }
  speakNewestFirst(turnBegan);
}

// Under a flood of TLS handshakes the loop cannot start them all as fast as
// they come. Taken oldest first, a key holder's would wait behind every one
// before it, each closed for room before its peer could answer; taken
// newest first, it is started in the turn after it arrives, and the oldest
// waiting are the first closed for room (see makeRoom). While some wait
// from an earlier turn the loop is behind, and starts one a turn: a loop
// that did nothing but start handshakes would admit arrivals and close for
// room only in between, and the kernel's listen queue, full, would refuse
// the key holder's connection before any handshake of it began.
void Server::State::speakNewestFirst(detail::Clock::time_point turnBegan) {
  std::sort(fresh.begin(), fresh.end(), std::greater<>());
  auto next = fresh.begin();
  const auto& heard = byPhase[static_cast<std::size_t>(Phase::Heard)];
  const bool behind = !heard.empty();
  for (bool first = true; next != fresh.end() || !heard.empty(); first = false) {
    if (!first && (behind || detail::Clock::now() - turnBegan >= detail::kTurn)) break;
    if (next != fresh.end() && (heard.empty() || *next > *heard.rbegin())) {
      pump(*next++);
    } else {
      pump(*heard.rbegin());
    }
    if (mailWaiting.load(std::memory_order_relaxed)) takeMail();
  }
  for (; next != fresh.end(); ++next) defer(*next);
}

void Server::State::defer(std::uint64_t arrival) {
  const auto it = open.find(arrival);
  if (it == open.end() || it->second.phase != Phase::Silent) return;  // closed for room meanwhile
  switch (detail::peekFirstBytes(it->second.fd)) {
    case detail::FirstBytes::None:
      return;
    case detail::FirstBytes::Gone:
      return closeSlot(it);  // gone before it sent anything: nothing to answer
    case detail::FirstBytes::Some:
      return setPhase(it, Phase::Heard);
  }
}

void Server::State::takeMail() {
  std::vector<Accepted>& arrived = taken.accepted;
  std::vector<Handback>& back = taken.handbacks;
  {
    std::lock_guard lock(mailLock);
    arrived.swap(accepted);
    back.swap(handbacks);
    mailWaiting.store(false, std::memory_order_relaxed);
    arrivalsTaken.notify_all();
  }
  for (Handback& h : back) handle(std::move(h));
  startQueued();
  for (const Accepted& a : arrived) {
    if (stopping) {
      ::close(a.fd);
      continue;
    }
    admit(a);
  }
  arrived.clear();
  back.clear();
  handOverLetGo();
}

void Server::State::handle(Handback h) {
  const auto it = open.find(h.arrival);
  Slot& slot = it->second;
  switch (h.word) {
    case Word::Replied:
      if (slot.phase == Phase::Serving) setPhase(it, Phase::Replied);
      return;
    case Word::Trusted:
      if (slot.phase == Phase::Serving || slot.phase == Phase::Replied) setPhase(it, Phase::Trusted);
      return;
    case Word::Over:
      return closeSlot(it);
    case Word::KeepAlive:
      slot.connection = std::move(h.connection);
      if (slot.phase == Phase::Leaving || stopping) return closeSlot(it);
      slot.due = detail::Clock::now() + router->limits.idle;
      setPhase(it, Phase::Idle);
      if (!watch(it)) return closeSlot(it);
      return readOn(it);  // its next head may be in already
  }
}

// At the untrusted cap, or at the overall cap, an untrusted connection makes
// room (see makeRoom). When none can (every slot held by a trusted
// connection or a request under way), the new one is closed at once.
void Server::State::admit(const Accepted& a) {
  const Limits& limits = router->limits;
  router->connections.accepted.Inc();
  const bool full = live() >= limits.connections;
  if ((full || untrusted() >= limits.untrusted) && !makeRoom(detail::Clock::now())) {
    router->connections.close(full ? detail::ConnectionStats::ConnectionCap
                                   : detail::ConnectionStats::UntrustedCap);
    ::close(a.fd);
    return;
  }
  router->connections.open.Add(1);
  const std::uint64_t arrival = arrivals++;
  const auto it = open.emplace(arrival, Slot{.fd = a.fd,
                                             .opened = a.at,
                                             .peer = a.peer,
                                             .peerLength = a.peerLength,
                                             .due = a.at + limits.head,
                                             .connection = nullptr})
                      .first;
  byPhase[static_cast<std::size_t>(Phase::Silent)].insert(arrival);
  if (!watch(it)) closeSlot(it);
}

void Server::State::pump(std::uint64_t arrival) {
  const auto it = open.find(arrival);
  // It may have left the loop since the event was raised.
  if (it == open.end() || !inLoop(it->second.phase)) return;
  if (it->second.phase == Phase::Silent || it->second.phase == Phase::Heard) {
    const auto first = detail::peekFirstBytes(it->second.fd);
    if (first == detail::FirstBytes::Gone)
      return closeSlot(it);  // gone before it sent anything: nothing to answer
    // A Heard one was readable when its turn was put off: it speaks now.
    if (first == detail::FirstBytes::None && it->second.phase == Phase::Silent) return;
    if (!speak(it)) return;
  }
  readOn(it);
}

bool Server::State::speak(Iterator it) {
  // Past the cap on connections being read, the oldest of them makes room:
  // each holds its read state and, over TLS, a handshake's.
  // In the order makeRoom closes them; a whole request is never closed.
  if (speaking() >= router->limits.speaking) {
    auto oldest = oldestQuiet({Phase::Idle, Phase::Replied}, false);
    if (oldest == open.end()) oldest = oldestQuiet({Phase::Idle, Phase::Replied, Phase::Reading}, true);
    if (oldest != open.end()) evict(oldest);
  }
  Slot& slot = it->second;
  detail::setOption(slot.fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Probes find peers that vanished without a word, so their connections end.
  detail::setOption(slot.fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  detail::setOption(slot.fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  detail::setOption(slot.fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  slot.connection = std::make_unique<detail::Connection>(
      makeTransport(slot.fd, {}), router, detail::describeEndpoints(slot.fd, slot.peer, slot.peerLength),
      slot.opened);
  const bool wasHeard = slot.phase == Phase::Heard;
  setPhase(it, Phase::Reading);
  if (wasHeard && !watchSocket(it)) {  // its deadline stood while it was Heard
    closeSlot(it);
    return false;
  }
  return true;
}

void Server::State::readOn(Iterator it) {
  detail::Connection& connection = *it->second.connection;
  switch (connection.readHead(detail::Connection::Wait::No)) {
    case detail::Connection::Head::More:
      return setPhase(it, connection.midHead() ? Phase::Reading : Phase::Idle);
    case detail::Connection::Head::Gone:
      return closeSlot(it);
    case detail::Connection::Head::Whole:
    case detail::Connection::Head::Blocked:
      return handOff(it);
  }
}

void Server::State::handOff(Iterator it) {
  if (count(Phase::Serving) >= router->limits.workers) {
    setPhase(it, Phase::Queued);
    queue.push_back(it->first);
    return;
  }
  if (!startWorker(it)) closeSlot(it);  // no thread to serve it: closed unanswered, as at a cap
}

bool Server::State::startWorker(Iterator it) {
  auto start = std::make_unique<detail::ThreadStart>(
      detail::ThreadStart{shared_from_this(), it->first, std::move(it->second.connection)});
  {
    std::lock_guard lock(mailLock);
    ++threads;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, detail::kConnectionStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, detail::connectionMain, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    it->second.connection = std::move(start->connection);
    std::lock_guard lock(mailLock);
    if (--threads == 0) allEnded.notify_all();
    return false;
  }
  start.release();  // the thread owns it now
  setPhase(it, Phase::Serving);
  return true;
}

void Server::State::startQueued() {
  while (!queue.empty() && count(Phase::Serving) < router->limits.workers && !stopping) {
    const auto it = open.find(queue.front());
    queue.pop_front();
    if (it == open.end() || it->second.phase != Phase::Queued) continue;  // closed meanwhile
    if (!startWorker(it)) closeSlot(it);
  }
}

void Server::State::expire(detail::Clock::time_point now) {
  while (!dues.empty() && dues.begin()->first <= now) {
    const auto it = open.find(dues.begin()->second);
    const auto& connection = it->second.connection;
    router->connections.close(!connection || connection->firstHead() ? detail::ConnectionStats::HeadTime
                                                                     : detail::ConnectionStats::IdleTime);
    closeSlot(it);
  }
}

int Server::State::msUntilExpiry(detail::Clock::time_point now) const {
  if (dues.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(dues.begin()->first - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Whom to close for room, first to last: a silent connection (nothing ever
// received) past limits.silent; one kept alive between requests; a silent
// one still within limits.silent (a peer with a request sends it at once,
// but under a flood the cap turns over faster than that request is read);
// one whose first bytes wait unread (Heard, or silent with bytes found
// waiting: the loop has not got to it, and starts the newest first, so the
// oldest has waited longest); then one with part of a head in, so that a
// request begun outlives every connection that has sent nothing, and a
// handshake under way every one not started. Within the other steps, one
// with bytes waiting unread in its socket is passed over while another is
// there: those bytes are a request as surely as bytes read. A whole request
// (waiting for a worker, or being served) is never closed for room. Returns
// false when none could be closed.
bool Server::State::makeRoom(detail::Clock::time_point now) {
  // Each look costs system calls, so a later one is made only when needed.
  auto it = oldestQuiet({Phase::Silent}, false, now - router->limits.silent);
  if (it == open.end()) it = oldestQuiet({Phase::Idle, Phase::Replied}, false);
  if (it == open.end()) it = oldestQuiet({Phase::Silent}, false);
  // Past the look above, the oldest silent ones all have bytes waiting.
  if (it == open.end()) it = oldestIn({Phase::Heard, Phase::Silent});
  if (it == open.end()) it = oldestQuiet({Phase::Reading}, false);
  if (it == open.end()) it = oldestQuiet({Phase::Idle, Phase::Replied, Phase::Reading}, true);
  if (it == open.end()) return false;
  evict(it);
  return true;
}

Server::State::Iterator Server::State::oldestIn(std::initializer_list<Phase> phases) {
  std::uint64_t oldest = UINT64_MAX;
  for (const Phase p : phases) {
    const auto& inPhase = byPhase[static_cast<std::size_t>(p)];
    if (!inPhase.empty()) oldest = std::min(oldest, *inPhase.begin());
  }
  return oldest == UINT64_MAX ? open.end() : open.find(oldest);
}

Server::State::Iterator Server::State::oldestQuiet(std::initializer_list<Phase> phases, bool anyOld,
                                                   detail::Clock::time_point openedBy) {
  // The oldest few of each phase, merged by arrival; made per arrival under
  // a flood, so on the stack.
  std::array<std::uint64_t, detail::kLook * kPhases> oldest;
  std::size_t found = 0;
  for (const Phase p : phases) {
    std::size_t fromThis = 0;
    for (const std::uint64_t arrival : byPhase[static_cast<std::size_t>(p)]) {
      if (fromThis++ == detail::kLook) break;
      oldest[found++] = arrival;
    }
  }
  std::sort(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(found));
  const std::span candidates(oldest.data(), std::min(found, detail::kLook));
  for (const std::uint64_t arrival : candidates) {
    const auto it = open.find(arrival);
    if (it->second.opened > openedBy) break;  // by arrival, so the rest are younger still
    if (!detail::bytesWaiting(it->second.fd)) return it;
  }
  return anyOld && !candidates.empty() ? open.find(candidates.front()) : open.end();
}

void Server::State::evict(Iterator it) {
  router->connections.close(detail::ConnectionStats::UntrustedCap);
  if (!onThread(it->second.phase)) return closeSlot(it);
  ::shutdown(it->second.fd, SHUT_RDWR);  // its thread, answering or done, hands it back
  setPhase(it, Phase::Leaving);
}

void Server::State::closeSlot(Iterator it) {
  Slot& slot = it->second;
  if (inLoop(slot.phase)) dues.erase({slot.due, it->first});
  if (watched(slot.phase))
    ::epoll_ctl(pollFd, EPOLL_CTL_DEL, slot.fd, nullptr);  // it is closed a little later
  byPhase[static_cast<std::size_t>(slot.phase)].erase(it->first);
  slot.connection.reset();  // before its socket closes
  release(slot.fd);
  router->connections.open.Add(-1);
  open.erase(it);
}

void Server::State::dropAll() {
  for (auto it = open.begin(); it != open.end();) {
    const auto next = std::next(it);
    if (onThread(it->second.phase)) {
      ::shutdown(it->second.fd, SHUT_RDWR);  // its thread ends; the state's end closes it
    } else {
      closeSlot(it);
    }
    it = next;
  }
  queue.clear();
}

bool Server::State::trimDue() {
  // After a flood most of the heap is free but kept. It goes back to the
  // system as the connections that took it go: each time their number falls
  // to a quarter of its most since the last time, by enough to be worth it.
  constexpr std::size_t kWorthIt = 4;
  highWater = std::max(highWater, open.size());
  if (highWater - open.size() < kWorthIt || open.size() > highWater / 4) return false;
  highWater = open.size();
  return true;
}

Server::~Server() {
  Stop();
  std::unique_lock lock(state_->mailLock);
  state_->allEnded.wait(lock, [&] { return state_->threads == 0; });
}

std::uint16_t Server::Port() const { return state_->port; }

void Server::SetTransport(TransportMaker maker) { state_->makeTransport = std::move(maker); }

void Server::Stop() { state_->stop(); }

// One thread accepts; the event loop, on a thread of its own, reads every
// head of a connection not yet trusted (over TLS, the handshake too), so a
// flood of silent or trickling peers costs descriptors, not threads; a
// worker takes a request once its head is whole.
Result<> Server::Serve() {
  using namespace std::chrono_literals;
  State& s = *state_;
  std::chrono::milliseconds pause = 0ms;
  auto wait = [&pause] {
    pause = pause == 0ms ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
    std::this_thread::sleep_for(pause);
  };
  // A failure of the listener itself: the text a fatal stop shows.
  auto acceptFailure = [&s](std::string_view call, int err) {
    return Failure(Error(fmt::format("accept tcp {}: {}", s.address, Error::FromErrno(call, err).Text())));
  };
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = State::kWakeEvent;  // no arrival ever has it
  if (::epoll_ctl(s.pollFd, EPOLL_CTL_ADD, s.wakeFd, &wakeEvent) != 0)
    return acceptFailure("epoll_ctl", errno);
  std::thread loop([&s] { s.runLoop(); });
  // However accepting ends, the loop ends with it; a failure of the loop is
  // the one reported.
  const auto finish = [this, &s, &loop](Result<> result) -> Result<> {
    Stop();
    loop.join();
    if (s.loopFailure)
      return Failure(Error(fmt::format("accept tcp {}: {}", s.address, s.loopFailure->Text())));
    return result;
  };
  for (;;) {
    pollfd p[] = {{s.listenFd, POLLIN, 0}, {s.letGoFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return finish(acceptFailure("poll", errno));
    if (p[1].revents != 0) s.closeLetGo();
    if (p[0].revents == 0) continue;
    for (;;) {
      s.awaitRoomForArrivals();
      State::Accepted a{};
      a.peerLength = sizeof a.peer;
      a.fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&a.peer), &a.peerLength,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (a.fd < 0) {
        const int err = errno;
        if (s.stopping) return finish({});
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (detail::acceptMayRecover(err)) {
          wait();
          break;
        }
        return finish(acceptFailure("accept4", err));
      }
      pause = 0ms;
      a.at = detail::Clock::now();
      s.post(a);
    }
  }
}

Result<std::unique_ptr<Server>> Engine::Listen(const std::string& address) {
  auto bound = detail::ResolveListenAddress(address);
  if (!bound) return Failure(bound.error());

  OneHeap();
  auto state = std::make_shared<Server::State>();
  state->router = router_;
  const std::string text = detail::BoundText(*bound, bound->port);
  auto fail = [&](std::string_view call, int err) {
    return Failure(Error(fmt::format("listen tcp {}: {}", text, Error::FromErrno(call, err).Text())));
  };

  state->pollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->pollFd < 0) return fail("epoll_create1", errno);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) return fail("eventfd", errno);
  state->letGoFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->letGoFd < 0) return fail("eventfd", errno);
  state->listenFd =
      ::socket(bound->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (state->listenFd < 0 && bound->wildcard && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: every IPv4 address instead.
    detail::FallBackToIpv4(*bound);
    state->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  }
  if (state->listenFd < 0) return fail("socket", errno);
  detail::setOption(state->listenFd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (bound->wildcard && bound->address.ss_family == AF_INET6)
    detail::setOption(state->listenFd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&bound->address), bound->length) != 0)
    return fail("bind", errno);
  if (::listen(state->listenFd, SOMAXCONN) != 0) return fail("listen", errno);

  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
    return fail("getsockname", errno);
  state->port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(local).sin_port
                                                 : reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  state->address = detail::BoundText(*bound, state->port);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace engine
