#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include "engine/connection.hpp"
#include "engine/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/router.hpp"

namespace engine {

struct Server::State : std::enable_shared_from_this<Server::State> {
  int listenFd = -1;
  int pollFd = -1;  // epoll: the connections in the loop, and wakeFd
  int wakeFd = -1;  // eventfd: a worker has put a connection back into the loop
  std::uint16_t port = 0;
  std::string address;  // as bound, for error texts: "127.0.0.1:8096", ":8096"
  std::shared_ptr<const detail::Router> router;
  TransportMaker makeTransport = PlainTransport;

  // Where an open connection is: in the event loop, waiting for a whole
  // head (or, before it has spoken, for any byte); with a whole head, in the
  // queue for a worker; or on a thread that serves it.
  enum class Place { Loop, Queue, Thread };

  // An open connection. An evicted one has been shut down to make room and
  // no longer counts against the caps; its thread is ending.
  struct Slot {
    int fd;
    detail::Clock::time_point opened;
    sockaddr_storage peer;
    socklen_t peerLength;
    detail::Clock::time_point due;  // in the loop: when its head must be whole
    // Made when it first speaks; away while a thread serves it.
    std::unique_ptr<detail::Connection> connection;
    Place place = Place::Loop;
    bool spoke = false;
    bool trusted = false;
    // Closed, or evicted to make room: no longer counted; its thread or the
    // loop, whichever holds it, closes it.
    bool evicted = false;
    bool pumping = false;  // the loop is reading it, without the lock
  };
  using Iterator = std::map<std::uint64_t, Slot>::iterator;

  std::mutex mutex;
  std::condition_variable allEnded;
  std::map<std::uint64_t, Slot> open;  // by arrival, so the oldest comes first
  std::set<std::pair<detail::Clock::time_point, std::uint64_t>> dues;  // those in the loop
  std::set<std::uint64_t> silent;   // in the loop, not a byte sent yet
  std::set<std::uint64_t> spoken;   // untrusted, spoken, not evicted
  std::deque<std::uint64_t> queue;  // whole heads waiting for a worker; may hold closed ones
  static constexpr std::uint64_t kWakeEvent = UINT64_MAX;
  std::uint64_t arrivals = 0;
  std::size_t live = 0;       // open and not evicted
  std::size_t untrusted = 0;  // of those, not trusted
  std::size_t highWater = 0;  // the most open at once since memory was last given back
  std::size_t threads = 0;
  std::size_t workers = 0;  // threads serving a connection not trusted
  bool stopping = false;
  std::optional<Error> loopFailure;  // the loop could not go on; Serve reports it

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (auto& [arrival, slot] : open) {  // only those in the loop or the queue are left
      slot.connection.reset();
      ::close(slot.fd);
    }
    if (wakeFd >= 0) ::close(wakeFd);
    if (pollFd >= 0) ::close(pollFd);
    if (listenFd >= 0) ::close(listenFd);
  }

  // All of these are called with the mutex held, except pump(), trust(),
  // wake() and runLoop().
  void admit(int fd, const sockaddr_storage& peer, socklen_t peerLength);
  // The event loop: reads the heads of the connections in it, closes those
  // out of time. Runs on its own thread, beside the accepting one, so that
  // the work of TLS handshakes never slows the accepting down.
  void runLoop();
  // Wakes the loop, to see a new deadline or the end.
  void wake();
  // The socket of a connection in the loop is readable.
  void pump(std::uint64_t arrival);
  void expire(detail::Clock::time_point now);
  int msUntilExpiry(detail::Clock::time_point now) const;
  void trust(std::uint64_t arrival);
  // A thread is done with its connection: back to the loop for its next
  // head (connection set), or closed.
  void release(Iterator it, std::unique_ptr<detail::Connection> connection);
  // The arrival of the next connection in the queue, when a worker is free
  // to take it.
  std::optional<std::uint64_t> nextInQueue();
  // Makes the caller's thread, done with its own connection, the worker of
  // the queued one.
  std::unique_ptr<detail::Connection> takeQueued(std::uint64_t arrival);
  // Closes a connection (one on a thread, or being read by the loop, is
  // shut down and left for its holder to close).
  void drop(Iterator it);
  // Closes those in the loop or the queue, at the end.
  void dropAll();
  // Whether now is the time to give freed memory back to the system.
  bool trimDue();

 private:
  // Starts its connection: it has sent its first bytes.
  void speak(Iterator it);
  // Its head is whole: to a worker, or to the queue for one.
  void handOff(Iterator it);
  // Starts a worker thread on the connection; false when none can start.
  bool startWorker(std::uint64_t arrival, std::unique_ptr<detail::Connection>& connection);
  void intoLoop(Iterator it);
  void outOfLoop(Iterator it);
  // The connection no longer counts against the caps.
  void retire(Iterator it);
  void closeSlot(Iterator it);
  // Closes one untrusted connection for room, if there is one.
  void makeRoom(detail::Clock::time_point now);
  // The oldest untrusted connection (that has spoken, if spokenOnly),
  // passing over those among the oldest few with bytes waiting unread.
  Iterator oldestQuiet(bool spokenOnly);
  void evict(Iterator it);
};

// Memory freed in glibc's extra arenas is kept there (after a TLS handshake
// flood, most of what stayed was in them, measured), while the main heap
// gives its free pages back with malloc_trim; an extra arena also grows by
// one mprotect per page (5,300 for a replace of 65,536 members, measured).
// Small blocks still come from each thread's own cache.
void OneHeap() {
  static const bool once = [] { return ::mallopt(M_ARENA_MAX, 1) == 1; }();
  (void)once;
}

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
constexpr int kLook = 16;

// Bytes the peer has sent that nobody has read yet: the peer is talking,
// whatever the table says.
bool bytesWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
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

Error listenError(std::string_view address, std::string_view why) {
  return Error(fmt::format("listen tcp: address {}: {}", address, why));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" split at the last colon; an IPv6 host must be in brackets.
[[nodiscard]] Result<HostPort> splitHostPort(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Failure(listenError(address, "missing port in address"));
  HostPort out;
  std::size_t j = 0;
  std::size_t k = 0;
  if (address[0] == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string::npos) return Failure(listenError(address, "missing ']' in address"));
    if (end + 1 == address.size()) return Failure(listenError(address, "missing port in address"));
    if (end + 1 != colon) {
      return Failure(listenError(
          address, address[end + 1] == ':' ? "too many colons in address" : "missing port in address"));
    }
    out.host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos)
      return Failure(listenError(address, "too many colons in address"));
  }
  if (address.find('[', j) != std::string::npos)
    return Failure(listenError(address, "unexpected '[' in address"));
  if (address.find(']', k) != std::string::npos)
    return Failure(listenError(address, "unexpected ']' in address"));
  out.port = address.substr(colon + 1);
  return out;
}

[[nodiscard]] Result<std::uint16_t> parsePort(const std::string& address, const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return Failure(listenError(address, "invalid port"));
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return Failure(Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port)));
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

struct Bound {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool wildcard = false;
};

// The address to bind: every local address for an empty host, else the
// host's first IPv4 address, or its first address of any kind.
[[nodiscard]] Result<Bound> resolveHost(const std::string& host, std::uint16_t port) {
  Bound out;
  if (host.empty()) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.address);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    out.length = sizeof a;
    out.wildcard = true;
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Failure(Error(fmt::format("listen tcp: lookup {}: {}", host, why)));
  }
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  std::memcpy(&out.address, pick->ai_addr, pick->ai_addrlen);
  out.length = pick->ai_addrlen;
  ::freeaddrinfo(found);
  if (out.address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(out.address).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(out.address).sin6_port = htons(port);
  }
  return out;
}

std::string boundText(const Bound& bound, std::uint16_t port) {
  if (bound.wildcard) return fmt::format(":{}", port);
  // As bound, not as a peer is shown: a mapped address stays IPv6, a zone is left out.
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(bound.address).sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(bound.address).sin6_addr, text, sizeof text);
  }
  return endpointText(text, port);
}

void setOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);  // best effort: only tuning
}

}  // namespace

// Named so that fault reports can end their call stack here.
void* connectionMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  const std::shared_ptr<Server::State> state = std::move(start->state);
  std::uint64_t arrival = start->arrival;
  std::unique_ptr<Connection> connection = std::move(start->connection);
  start.reset();
  for (;;) {
    auto after = Connection::After::Close;
    try {
      after = connection->serve();
    } catch (const std::exception& e) {
      WriteErr(fmt::format("http: connection ended: {}\n", e.what()));
    }
    if (after == Connection::After::Close) connection.reset();  // before its socket closes
    bool trim;
    {
      std::lock_guard lock(state->mutex);
      state->release(state->open.find(arrival), std::move(connection));
      if (auto next = state->nextInQueue()) {
        arrival = *next;
        connection = state->takeQueued(arrival);
        continue;
      }
      if (--state->threads == 0) state->allEnded.notify_all();
      trim = state->trimDue();
    }
    if (trim) ::malloc_trim(0);
    return nullptr;
  }
}

}  // namespace detail

// At the untrusted cap, or at the overall cap, an untrusted connection makes
// room: a silent one first, since a peer with a request to make sends it at
// once. When every slot is held by a trusted connection, the new one is
// closed at once.
void Server::State::admit(int fd, const sockaddr_storage& peer, socklen_t peerLength) {
  const Limits& limits = router->limits;
  router->connections.accepted.Inc();
  const auto now = detail::Clock::now();
  if (untrusted >= limits.untrusted || live >= limits.connections) makeRoom(now);
  if (live >= limits.connections) {
    router->connections.close(detail::ConnectionStats::ConnectionCap);
    ::close(fd);
    return;
  }
  router->connections.open.Add(1);
  const std::uint64_t arrival = arrivals++;
  auto it = open.emplace(arrival, Slot{.fd = fd, .opened = now, .peer = peer, .peerLength = peerLength,
                                      .due = now + limits.head, .connection = nullptr})
                .first;
  silent.insert(arrival);
  ++live;
  ++untrusted;
  intoLoop(it);
}

void Server::State::intoLoop(Iterator it) {
  Slot& slot = it->second;
  slot.place = Place::Loop;
  dues.emplace(slot.due, it->first);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = it->first;
  if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, slot.fd, &event) != 0) return drop(it);
  // The loop may be waiting with no time limit, or a later one.
  if (dues.begin()->second == it->first) wake();
}

void Server::State::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

void Server::State::outOfLoop(Iterator it) {
  ::epoll_ctl(pollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  dues.erase({it->second.due, it->first});
}

void Server::State::pump(std::uint64_t arrival) {
  detail::Connection* connection;
  {
    std::lock_guard lock(mutex);
    auto it = open.find(arrival);
    if (it == open.end() || it->second.place != Place::Loop) return;
    if (!it->second.spoke) {
      char byte;
      const ssize_t n = ::recv(it->second.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return drop(it);  // gone before it sent anything: nothing to answer
      speak(it);
    }
    connection = it->second.connection.get();
    it->second.pumping = true;
  }
  // Only the loop reads a connection in the loop, and while it does, no one
  // else closes it, so the head is read without the lock: over TLS this is
  // where the handshake's work is done.
  const auto head = connection->pumpHead();
  std::lock_guard lock(mutex);
  const auto it = open.find(arrival);
  it->second.pumping = false;
  if (it->second.evicted) return closeSlot(it);
  switch (head) {
    case detail::Connection::Head::More:
      return;
    case detail::Connection::Head::Gone:
      return drop(it);
    case detail::Connection::Head::Whole:
    case detail::Connection::Head::Blocked:
      return handOff(it);
  }
}

void Server::State::speak(Iterator it) {
  // Past the cap on connections being read, the oldest of them makes room:
  // each holds its read state and, over TLS, a handshake's.
  if (spoken.size() >= router->limits.speaking) {
    if (const auto oldest = oldestQuiet(true); oldest != open.end()) evict(oldest);
  }
  Slot& slot = it->second;
  detail::setOption(slot.fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Probes find peers that vanished without a word, so their connections end.
  detail::setOption(slot.fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  detail::setOption(slot.fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  detail::setOption(slot.fd, IPPROTO_TCP, TCP_KEEPINTVL, 15);
  const std::uint64_t arrival = it->first;
  slot.connection = std::make_unique<detail::Connection>(
      makeTransport(slot.fd, {}), router, detail::describeEndpoints(slot.fd, slot.peer, slot.peerLength),
      [self = weak_from_this(), arrival] {
        if (auto state = self.lock()) state->trust(arrival);
      },
      slot.opened);
  slot.spoke = true;
  silent.erase(arrival);
  spoken.insert(arrival);
}

void Server::State::handOff(Iterator it) {
  outOfLoop(it);
  Slot& slot = it->second;
  if (workers >= router->limits.workers) {
    slot.place = Place::Queue;
    queue.push_back(it->first);
    return;
  }
  if (!startWorker(it->first, slot.connection)) drop(it);  // no thread to serve it: closed unanswered, as at a cap
}

bool Server::State::startWorker(std::uint64_t arrival, std::unique_ptr<detail::Connection>& connection) {
  auto start = std::make_unique<detail::ThreadStart>(
      detail::ThreadStart{shared_from_this(), arrival, std::move(connection)});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, detail::kConnectionStack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, detail::connectionMain, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    connection = std::move(start->connection);
    return false;
  }
  start.release();  // the thread owns it now
  open.at(arrival).place = Place::Thread;
  ++threads;
  ++workers;
  return true;
}

void Server::State::expire(detail::Clock::time_point now) {
  while (!dues.empty() && dues.begin()->first <= now) {
    const auto it = open.find(dues.begin()->second);
    const auto& connection = it->second.connection;
    router->connections.close(!connection || connection->firstHead() ? detail::ConnectionStats::HeadTime
                                                                      : detail::ConnectionStats::IdleTime);
    drop(it);
  }
}

int Server::State::msUntilExpiry(detail::Clock::time_point now) const {
  if (dues.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(dues.begin()->first - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

void Server::State::trust(std::uint64_t arrival) {
  std::lock_guard lock(mutex);
  auto it = open.find(arrival);
  if (it == open.end() || it->second.trusted || it->second.evicted) return;
  it->second.trusted = true;
  --untrusted;
  spoken.erase(arrival);
  // Its thread is its own from now on, no longer a worker: the queue may
  // have one more.
  --workers;
  if (auto next = nextInQueue()) {
    const auto queued = open.find(*next);
    if (!startWorker(*next, queued->second.connection)) drop(queued);
  }
}

void Server::State::release(Iterator it, std::unique_ptr<detail::Connection> connection) {
  Slot& slot = it->second;
  if (!slot.trusted) --workers;
  if (connection && !slot.evicted && !stopping) {
    slot.connection = std::move(connection);
    slot.due = detail::Clock::now() + router->limits.idle;
    return intoLoop(it);
  }
  if (!slot.evicted) retire(it);
  connection.reset();  // before its socket closes
  closeSlot(it);
}

std::optional<std::uint64_t> Server::State::nextInQueue() {
  while (!queue.empty() && workers < router->limits.workers && !stopping) {
    const std::uint64_t arrival = queue.front();
    queue.pop_front();
    const auto it = open.find(arrival);
    if (it != open.end() && it->second.place == Place::Queue) return arrival;  // else closed meanwhile
  }
  return std::nullopt;
}

std::unique_ptr<detail::Connection> Server::State::takeQueued(std::uint64_t arrival) {
  Slot& slot = open.at(arrival);
  slot.place = Place::Thread;
  ++workers;
  return std::move(slot.connection);
}

void Server::State::retire(Iterator it) {
  Slot& slot = it->second;
  if (slot.place == Place::Loop) dues.erase({slot.due, it->first});
  silent.erase(it->first);
  spoken.erase(it->first);
  --live;
  if (!slot.trusted) --untrusted;
}

void Server::State::closeSlot(Iterator it) {
  it->second.connection.reset();  // before its socket closes
  ::close(it->second.fd);         // also leaves the epoll set
  router->connections.open.Add(-1);
  open.erase(it);
}

void Server::State::drop(Iterator it) {
  Slot& slot = it->second;
  retire(it);
  if (slot.place == Place::Thread || slot.pumping) {
    slot.evicted = true;
    ::shutdown(slot.fd, SHUT_RDWR);  // wakes its holder, which closes it
    return;
  }
  closeSlot(it);
}

void Server::State::dropAll() {
  for (auto it = open.begin(); it != open.end();) {
    const auto next = std::next(it);
    if (it->second.place != Place::Thread && !it->second.evicted) drop(it);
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

// A connection is silent when it has sent nothing for limits.silent and no
// bytes wait in its socket: bytes there are a request the loop has not read
// yet, so they keep it as surely as bytes read.
void Server::State::makeRoom(detail::Clock::time_point now) {
  int looked = 0;
  for (const std::uint64_t arrival : silent) {
    const auto it = open.find(arrival);
    if (it->second.opened + router->limits.silent > now || ++looked > detail::kLook) break;
    if (!detail::bytesWaiting(it->second.fd)) return evict(it);
  }
  if (const auto it = oldestQuiet(false); it != open.end()) evict(it);
}

Server::State::Iterator Server::State::oldestQuiet(bool spokenOnly) {
  auto oldest = open.end();
  int looked = 0;
  auto consider = [&](Iterator it) {
    if (oldest == open.end()) oldest = it;
    ++looked;
    // A whole head in the queue is a request as surely as bytes waiting.
    return it->second.place != Place::Queue && !detail::bytesWaiting(it->second.fd);
  };
  if (spokenOnly) {
    for (auto a = spoken.begin(); a != spoken.end() && looked < detail::kLook; ++a) {
      const auto it = open.find(*a);
      if (consider(it)) return it;
    }
    return oldest;
  }
  for (auto it = open.begin(); it != open.end() && looked < detail::kLook; ++it) {
    if (it->second.trusted || it->second.evicted) continue;
    if (consider(it)) return it;
  }
  return oldest;
}

void Server::State::evict(Iterator it) {
  router->connections.close(detail::ConnectionStats::UntrustedCap);
  drop(it);
}

Limits DefaultLimits() {
  // Standard streams, the listener, the ARP file's spare and a few tool runs
  // at once (about six descriptors each).
  constexpr rlim_t kReserve = 64;
  Limits limits;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return limits;
  const rlim_t room = files.rlim_cur > kReserve ? (files.rlim_cur - kReserve) / 2 : 1;
  limits.connections = std::clamp<std::size_t>(static_cast<std::size_t>(room), 1, limits.connections);
  limits.untrusted = std::clamp<std::size_t>(limits.connections / 2, 1, limits.untrusted);
  return limits;
}

Server::~Server() {
  Stop();
  std::unique_lock lock(state_->mutex);
  state_->allEnded.wait(lock, [&] { return state_->threads == 0; });
}

std::uint16_t Server::Port() const { return state_->port; }

void Server::SetTransport(TransportMaker maker) { state_->makeTransport = std::move(maker); }

void Server::Stop() {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->stopping = true;
  ::shutdown(state_->listenFd, SHUT_RDWR);  // wakes the accepting thread
  for (const auto& [arrival, slot] : state_->open) ::shutdown(slot.fd, SHUT_RDWR);
  state_->wake();
}

void Server::State::runLoop() {
  std::array<epoll_event, 64> events;
  for (;;) {
    int timeout;
    {
      std::lock_guard lock(mutex);
      if (stopping) return dropAll();
      timeout = msUntilExpiry(detail::Clock::now());
    }
    const int n = ::epoll_wait(pollFd, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      std::lock_guard lock(mutex);
      loopFailure = Error::FromErrno("epoll_wait", errno);
      ::shutdown(listenFd, SHUT_RDWR);  // Serve ends with it
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t arrival = events[static_cast<std::size_t>(i)].data.u64;
      if (arrival == kWakeEvent) {
        std::uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
        continue;
      }
      pump(arrival);
    }
    bool trim;
    {
      std::lock_guard lock(mutex);
      expire(detail::Clock::now());
      trim = trimDue();
    }
    if (trim) ::malloc_trim(0);
  }
}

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
  if (::epoll_ctl(s.pollFd, EPOLL_CTL_ADD, s.wakeFd, &wakeEvent) != 0) return acceptFailure("epoll_ctl", errno);
  std::thread loop([&s] { s.runLoop(); });
  // However accepting ends, the loop ends with it; a failure of the loop is
  // the one reported.
  const auto finish = [this, &s, &loop](Result<> result) -> Result<> {
    Stop();
    loop.join();
    std::lock_guard lock(s.mutex);
    if (s.loopFailure) return Failure(Error(fmt::format("accept tcp {}: {}", s.address, s.loopFailure->Text())));
    return result;
  };
  const auto stopping = [&s] {
    std::lock_guard lock(s.mutex);
    return s.stopping;
  };
  for (;;) {
    pollfd p{s.listenFd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return finish(acceptFailure("poll", errno));
    for (;;) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const int fd =
          ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (stopping()) return finish({});
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (detail::acceptMayRecover(err)) {
          wait();
          break;
        }
        return finish(acceptFailure("accept4", err));
      }
      pause = 0ms;
      std::lock_guard lock(s.mutex);
      s.admit(fd, peer, peerLength);
    }
  }
}

Result<std::unique_ptr<Server>> Engine::Listen(const std::string& address) {
  auto hostPort = detail::splitHostPort(address);
  if (!hostPort) return Failure(hostPort.error());
  auto port = detail::parsePort(address, hostPort->port);
  if (!port) return Failure(port.error());
  auto bound = detail::resolveHost(hostPort->host, *port);
  if (!bound) return Failure(bound.error());

  OneHeap();
  auto state = std::make_shared<Server::State>();
  state->router = router_;
  const std::string text = detail::boundText(*bound, *port);
  auto fail = [&](std::string_view call, int err) {
    return Failure(Error(fmt::format("listen tcp {}: {}", text, Error::FromErrno(call, err).Text())));
  };

  state->pollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->pollFd < 0) return fail("epoll_create1", errno);
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) return fail("eventfd", errno);
  state->listenFd = ::socket(bound->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (state->listenFd < 0 && bound->wildcard && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: every IPv4 address instead.
    auto& a = reinterpret_cast<sockaddr_in&>(bound->address);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(*port);
    bound->length = sizeof a;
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
  state->address = detail::boundText(*bound, state->port);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace engine
