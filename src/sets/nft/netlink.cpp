#include "sets/nft/netlink.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nft {
namespace {

// The kernel's refusal of a request, named by what was asked: the errno
// stays in the error, for callers that tell refusals apart.
Error kernelError(std::string_view what, const Error& refusal) {
  return refusal.Errno() != 0 ? Error::FromErrno(what, refusal.Errno()) : refusal;
}

// Builds one netlink request in a byte string: header, nfgenmsg, attributes.
// It asks for no acknowledgement: a get's answer, or its error, is the whole
// exchange (one receive fewer per look-up), and a batch asks for one on its
// last change only (Batch).
class Request {
 public:
  explicit Request(std::uint16_t msg, std::uint16_t flags = 0) {
    buf_.reserve(kTypical);
    nlmsghdr head{};
    head.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg);
    head.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    append(&head, sizeof head);
    nfgenmsg gen{};
    gen.nfgen_family = NFPROTO_INET;
    gen.version = NFNETLINK_V0;
    append(&gen, sizeof gen);
  }

  void String(std::uint16_t type, std::string_view value) {
    header(type, value.size() + 1);
    buf_.append(value).push_back('\0');
    pad();
  }
  void Bytes(std::uint16_t type, std::span<const std::uint8_t> value) {
    header(type, value.size());
    append(value.data(), value.size());
  }
  // One member of a set's element list: its key, and nothing else.
  void Element(std::span<const std::uint8_t> key) {
    const std::size_t element = Open(NFTA_LIST_ELEM);
    const std::size_t keyAttr = Open(NFTA_SET_ELEM_KEY);
    Bytes(NFTA_DATA_VALUE, key);
    Close(keyAttr);
    Close(element);
  }
  // The bytes an Element of a key this long takes.
  static constexpr std::size_t ElementSize(std::size_t keyLen) { return 3 * NLA_HDRLEN + NLA_ALIGN(keyLen); }
  std::size_t Open(std::uint16_t type) {
    const std::size_t at = buf_.size();
    header(static_cast<std::uint16_t>(type | NLA_F_NESTED), 0);
    return at;
  }
  void Close(std::size_t at) { setLen(at, buf_.size() - at); }

  // The whole message; transact gives it its sequence number.
  std::string& Finish() {
    setLen(0, buf_.size());
    return buf_;
  }
  static constexpr std::size_t kTypical = 128;  // a message about one member, whole

 private:
  void append(const void* p, std::size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    pad();
  }
  void pad() { buf_.append((4 - buf_.size() % 4) % 4, '\0'); }
  void header(std::uint16_t type, std::size_t payload) {
    nlattr a{};
    a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + payload);
    a.nla_type = type;
    buf_.append(reinterpret_cast<const char*>(&a), sizeof a);
  }
  // nlmsg_len and nla_len are both the first field of their header: 32 and
  // 16 bits wide.
  void setLen(std::size_t at, std::size_t len) {
    if (at == 0) {
      const auto v = static_cast<std::uint32_t>(len);
      std::memcpy(buf_.data(), &v, sizeof v);
    } else {
      const auto v = static_cast<std::uint16_t>(len);
      std::memcpy(buf_.data() + at, &v, sizeof v);
    }
  }

  std::string buf_;
};

// One transaction of nf_tables changes: begin, the changes, end. Only the
// last change asks for an acknowledgement: the kernel answers a failed
// change asked or not, and a failed commit ahead of any acknowledgement, so
// the first answer tells how the whole transaction went.
class Batch {
 public:
  Batch() {
    buf_.reserve(Request::kTypical + 2 * kMarkSize);
    mark(NFNL_MSG_BATCH_BEGIN);
  }
  // Room for this many bytes of changes: a batch of a million members
  // then grows in place instead of doubling (the old and new buffer at once,
  // three times the batch at the peak).
  void Reserve(std::size_t changes) { buf_.reserve(changes + 2 * kMarkSize); }
  void Add(Request&& change) {
    last_ = buf_.size();
    buf_ += change.Finish();
  }
  std::string& Finish() {
    reinterpret_cast<nlmsghdr*>(buf_.data() + last_)->nlmsg_flags |= NLM_F_ACK;
    mark(NFNL_MSG_BATCH_END);
    return buf_;
  }

 private:
  static constexpr std::size_t kMarkSize = NLMSG_ALIGN(NLMSG_LENGTH(sizeof(nfgenmsg)));
  // The message that opens or closes the batch; it gets no answer of its own.
  void mark(std::uint16_t type) {
    struct {
      nlmsghdr head;
      nfgenmsg gen;
    } m{};
    m.head.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
    m.head.nlmsg_type = type;
    m.head.nlmsg_flags = NLM_F_REQUEST;
    m.gen.nfgen_family = AF_UNSPEC;
    m.gen.version = NFNETLINK_V0;
    m.gen.res_id = htons(NFNL_SUBSYS_NFTABLES);
    buf_.append(reinterpret_cast<const char*>(&m), kMarkSize);
  }

  std::string buf_;
  std::size_t last_ = 0;  // where the last change begins
};

// Calls f(type, payload) for every attribute in the bytes.
template <class F>
void forEachAttr(std::string_view bytes, F f) {
  while (bytes.size() >= NLA_HDRLEN) {
    nlattr a{};
    std::memcpy(&a, bytes.data(), sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > bytes.size()) return;
    f(static_cast<std::uint16_t>(a.nla_type & NLA_TYPE_MASK),
      bytes.substr(NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    bytes.remove_prefix(std::min<std::size_t>(NLA_ALIGN(a.nla_len), bytes.size()));
  }
}

std::uint32_t be32(std::string_view payload) {
  std::uint32_t v = 0;
  if (payload.size() >= sizeof v) std::memcpy(&v, payload.data(), sizeof v);
  return ntohl(v);
}

}  // namespace

Result<NetfilterSocket> NetfilterSocket::Open(bool namedErrors) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.Open()) return Failure(Error::FromErrno("netfilter netlink socket", errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return Failure(Error::FromErrno("netfilter netlink bind", errno));
  // Errors come back without a copy of the request, but naming the
  // attribute they failed on where the kernel says (FindElement's one round
  // trip); a kernel that can't do either still answers with the errno.
  int on = 1;
  (void)::setsockopt(fd.Get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  if (namedErrors) (void)::setsockopt(fd.Get(), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  return NetfilterSocket(std::move(fd));
}

Result<std::uint32_t> NetfilterSocket::send(std::string& request) {
  // Every message of the request (a batch has several) carries its number.
  const std::uint32_t seq = ++seq_;
  auto left = static_cast<unsigned int>(request.size());
  for (auto* h = reinterpret_cast<nlmsghdr*>(request.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
    h->nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_.Get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return Failure(Error::FromErrno("netfilter netlink send", errno));
  return seq;
}

Result<unsigned int> NetfilterSocket::receive(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<unsigned int>(n);
    if (errno != EINTR) return Failure(Error::FromErrno("netfilter netlink receive", errno));
  }
}

Result<> NetfilterSocket::transact(std::string& request, std::string* reply,
                                   std::optional<std::uint32_t>* badAttr) {
  auto seq = send(request);
  if (!seq) return Failure(seq.error());
  // The first answer under our number ends the exchange: a get's object or
  // error, or a batch's acknowledgement or error.
  std::array<char, 16384> buf;
  for (;;) {
    auto n = receive(buf);
    if (!n) return Failure(n.error());
    auto len = *n;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != *seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return Failure("netfilter netlink: short error message");
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (badAttr != nullptr && err->error != 0 && (h->nlmsg_flags & NLM_F_ACK_TLVS) != 0) {
          // The TLVs follow the request's copy: its header alone when capped.
          std::size_t at = sizeof(nlmsgerr);
          if ((h->nlmsg_flags & NLM_F_CAPPED) == 0) at += NLMSG_ALIGN(err->msg.nlmsg_len - NLMSG_HDRLEN);
          const std::size_t size = h->nlmsg_len - NLMSG_HDRLEN;
          if (at < size)
            forEachAttr(std::string_view(static_cast<const char*>(NLMSG_DATA(h)) + at, size - at),
                        [badAttr](std::uint16_t type, std::string_view payload) {
                          if (type == NLMSGERR_ATTR_OFFS && payload.size() >= 4) {
                            std::uint32_t offset = 0;
                            std::memcpy(&offset, payload.data(), sizeof offset);
                            *badAttr = offset;
                          }
                        });
        }
        if (err->error == 0) return {};
        return Failure(Error::FromErrno("netfilter", -err->error));
      }
      if (h->nlmsg_type != NLMSG_DONE && reply != nullptr)
        reply->assign(static_cast<const char*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN);
      return {};
    }
  }
}

Result<bool> NetfilterSocket::dump(std::string& request, const std::function<void(std::string_view)>& onReply) {
  auto seq = send(request);
  if (!seq) return Failure(seq.error());
  // The kernel fills each part of a dump up to what the reader's buffer
  // takes (32 KiB at most): a larger buffer means fewer receives.
  std::vector<char> buf(64 * 1024);
  bool cut = false;
  for (;;) {
    auto n = receive(buf);
    if (!n) return Failure(n.error());
    auto len = *n;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != *seq) continue;  // a late answer to an earlier request
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) cut = true;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        // Both end the dump with an errno: 0 is success.
        int error = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        if (error != 0) return Failure(Error::FromErrno("netfilter", -error));
        return cut;
      }
      onReply(std::string_view(static_cast<const char*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN));
    }
  }
}

Result<std::optional<std::uint64_t>> NetfilterSocket::TableHandle(const std::string& table) {
  Request req(NFT_MSG_GETTABLE);
  req.String(NFTA_TABLE_NAME, table);
  std::string reply;
  if (auto done = transact(req.Finish(), &reply); !done) {
    if (done.error().Errno() == ENOENT) return std::optional<std::uint64_t>{};
    return Failure(kernelError("get table " + table, done.error()));
  }
  std::uint64_t handle = 0;
  if (reply.size() >= sizeof(nfgenmsg))
    forEachAttr(std::string_view(reply).substr(NLMSG_ALIGN(sizeof(nfgenmsg))),
                [&handle](std::uint16_t type, std::string_view payload) {
                  if (type == NFTA_TABLE_HANDLE && payload.size() >= 8)
                    handle = (std::uint64_t{be32(payload)} << 32) | be32(payload.substr(4));
                });
  return std::optional<std::uint64_t>(handle);
}

Result<std::optional<SetInfo>> NetfilterSocket::GetSet(const std::string& table, const std::string& set) {
  Request req(NFT_MSG_GETSET);
  req.String(NFTA_SET_TABLE, table);
  req.String(NFTA_SET_NAME, set);
  std::string reply;
  if (auto done = transact(req.Finish(), &reply); !done) {
    if (done.error().Errno() == ENOENT) return std::optional<SetInfo>{};
    return Failure(kernelError("get set " + set, done.error()));
  }
  if (reply.size() < sizeof(nfgenmsg)) return Failure("get set " + set + ": no description in the answer");
  SetInfo info;
  forEachAttr(std::string_view(reply).substr(NLMSG_ALIGN(sizeof(nfgenmsg))),
              [&info](std::uint16_t type, std::string_view payload) {
                switch (type) {
                  case NFTA_SET_FLAGS:
                    info.flags = be32(payload);
                    break;
                  case NFTA_SET_KEY_TYPE:
                    info.keyType = be32(payload);
                    break;
                  case NFTA_SET_KEY_LEN:
                    info.keyLen = be32(payload);
                    break;
                  case NFTA_SET_HANDLE:
                    if (payload.size() >= 8)
                      info.handle = (std::uint64_t{be32(payload)} << 32) | be32(payload.substr(4));
                    break;
                  case NFTA_SET_EXPR:
                  case NFTA_SET_EXPRESSIONS:
                    info.hasExpressions = true;
                    break;
                  case NFTA_SET_DESC:
                    forEachAttr(payload, [&info](std::uint16_t t, std::string_view p) {
                      if (t == NFTA_SET_DESC_SIZE) info.size = be32(p);
                    });
                    break;
                  default:
                    break;
                }
              });
  return std::optional<SetInfo>(info);
}

namespace {

// A message about members of a set: its table and its set, the members to
// follow (none: all of them, for a removal).
Request setElements(std::uint16_t msg, std::uint16_t flags, std::string_view table, std::string_view set) {
  Request req(msg, flags);
  req.String(NFTA_SET_ELEM_LIST_TABLE, table);
  req.String(NFTA_SET_ELEM_LIST_SET, set);
  return req;
}

// A message about one member of a set: its key from byte offset elements on.
struct ElementRequest {
  Request req;
  std::size_t elements = 0;
};

ElementRequest elementRequest(std::uint16_t msg, std::uint16_t flags, const std::string& table,
                              const std::string& set, std::span<const std::uint8_t> key) {
  Request req = setElements(msg, flags, table, set);
  const auto elements = req.Open(NFTA_SET_ELEM_LIST_ELEMENTS);
  req.Element(key);
  req.Close(elements);
  return {std::move(req), elements};
}

// The keys (keyLen bytes each, end to end) as changes of the batch, in as
// many messages as it takes for each list to fit its attribute's 16-bit
// length; none for no keys.
void addElements(Batch& batch, std::uint16_t msg, std::uint16_t flags, std::string_view table,
                 std::string_view set, std::size_t keyLen, std::span<const std::uint8_t> keys) {
  const std::size_t perMessage = (UINT16_MAX - NLA_HDRLEN) / Request::ElementSize(keyLen);
  const std::size_t count = keys.size() / keyLen;
  for (std::size_t first = 0; first < count; first += perMessage) {
    Request change = setElements(msg, flags, table, set);
    const auto elements = change.Open(NFTA_SET_ELEM_LIST_ELEMENTS);
    for (std::size_t i = first; i < std::min(count, first + perMessage); ++i)
      change.Element(keys.subspan(i * keyLen, keyLen));
    change.Close(elements);
    batch.Add(std::move(change));
  }
}

}  // namespace

Result<> NetfilterSocket::AddElement(const std::string& table, const std::string& set,
                                     std::span<const std::uint8_t> key) {
  // Without NLM_F_EXCL a member already there is no error.
  return changeElement(NFT_MSG_NEWSETELEM, NLM_F_CREATE, table, set, key);
}

Result<> NetfilterSocket::DeleteElement(const std::string& table, const std::string& set,
                                        std::span<const std::uint8_t> key) {
  return changeElement(NFT_MSG_DELSETELEM, 0, table, set, key);
}

Result<> NetfilterSocket::changeElement(std::uint16_t msg, std::uint16_t flags, const std::string& table,
                                        const std::string& set, std::span<const std::uint8_t> key) {
  Batch batch;
  batch.Add(elementRequest(msg, flags, table, set, key).req);
  return transactBatch(batch.Finish());
}

Result<> NetfilterSocket::Replace(std::span<const SetKeys> sets) {
  Batch batch;
  std::size_t bytes = 0;
  for (const SetKeys& s : sets) {
    if (s.keyLen == 0) return Failure("nft replace: set " + std::string(s.set) + " has no key length");
    const std::size_t count = s.keys.size() / s.keyLen;
    const std::size_t messages = count / ((UINT16_MAX - NLA_HDRLEN) / Request::ElementSize(s.keyLen)) + 2;
    bytes += count * Request::ElementSize(s.keyLen) + messages * (Request::kTypical + s.table.size() + s.set.size());
  }
  batch.Reserve(bytes);
  for (const SetKeys& s : sets) {
    // "flush set": a removal that names no member.
    batch.Add(setElements(NFT_MSG_DELSETELEM, 0, s.table, s.set));
    addElements(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE, s.table, s.set, s.keyLen, s.keys);
  }
  return transactBatch(batch.Finish());
}

Result<> NetfilterSocket::Change(std::span<const SetDelta> sets) {
  Batch batch;
  bool any = false;
  for (const SetDelta& s : sets) {
    if (s.keyLen == 0) return Failure("nft change: set " + std::string(s.set) + " has no key length");
    any = any || !s.add.empty() || !s.remove.empty();
    addElements(batch, NFT_MSG_DELSETELEM, 0, s.table, s.set, s.keyLen, s.remove);
    addElements(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE, s.table, s.set, s.keyLen, s.add);
  }
  if (!any) return {};
  return transactBatch(batch.Finish());
}

void NetfilterSocket::makeRoom(std::size_t bytes) {
  // The kernel takes a batch as one message, which must fit the send buffer
  // with some room to spare (it keeps a little for itself).
  constexpr std::size_t kSpare = 4096;
  auto current = [this] {
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 ? static_cast<std::size_t>(size)
                                                                                : std::size_t{0};
  };
  if (sendBuffer_ == 0) sendBuffer_ = current();
  if (bytes + kSpare <= sendBuffer_) return;
  // CAP_NET_ADMIN, which changing nftables takes anyway, passes the
  // system's cap on buffers; without it the capped size is the best there
  // is, and a batch still too large fails its send with EMSGSIZE.
  const int want = static_cast<int>(std::min<std::size_t>(bytes + kSpare, INT_MAX / 2));
  if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0)
    (void)::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  sendBuffer_ = current();
}

Result<> NetfilterSocket::transactBatch(std::string& batch) {
  makeRoom(batch.size());
  auto done = transact(batch, nullptr);
  // A failed batch may leave more answers behind (one per failed change):
  // dropped now rather than skipped one by one by the next request.
  if (!done && done.error().Errno() != 0)
    while (::recv(fd_.Get(), nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
  return done;
}

Result<NetfilterSocket::Found> NetfilterSocket::FindElement(const std::string& table, const std::string& set,
                                                            std::span<const std::uint8_t> key) {
  auto [req, elements] = elementRequest(NFT_MSG_GETSETELEM, 0, table, set, key);
  std::optional<std::uint32_t> badAttr;
  auto done = transact(req.Finish(), nullptr, &badAttr);
  if (done) return Found::Member;
  if (done.error().Errno() != ENOENT) return Failure(kernelError("get element of " + set, done.error()));
  // The kernel named the member as what it could not find: the set is there.
  if (badAttr && *badAttr >= elements) return Found::NotMember;
  auto info = GetSet(table, set);
  if (!info) return Failure(info.error());
  return info->has_value() ? Found::NotMember : Found::NoSet;
}

Result<std::vector<std::uint8_t>> NetfilterSocket::ListElements(const std::string& table, const std::string& set,
                                                                std::size_t keyLen) {
  // A change made between two parts of the dump could show a member twice
  // or not at all; the kernel marks such a dump, and it is read again. Only
  // a change from outside can do that (the agent lists under the set's
  // lock), so a few tries are plenty.
  constexpr int kTries = 8;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    Request req = setElements(NFT_MSG_GETSETELEM, NLM_F_DUMP, table, set);
    std::vector<std::uint8_t> keys;
    bool malformed = false;
    auto onReply = [&](std::string_view reply) {
      if (reply.size() < sizeof(nfgenmsg)) return;
      forEachAttr(reply.substr(NLMSG_ALIGN(sizeof(nfgenmsg))), [&](std::uint16_t type, std::string_view list) {
        if (type != NFTA_SET_ELEM_LIST_ELEMENTS) return;
        forEachAttr(list, [&](std::uint16_t, std::string_view element) {
          forEachAttr(element, [&](std::uint16_t t, std::string_view key) {
            if (t != NFTA_SET_ELEM_KEY) return;
            forEachAttr(key, [&](std::uint16_t v, std::string_view value) {
              if (v != NFTA_DATA_VALUE) return;
              if (value.size() != keyLen) {
                malformed = true;
                return;
              }
              keys.insert(keys.end(), value.begin(), value.end());
            });
          });
        });
      });
    };
    auto cut = dump(req.Finish(), onReply);
    if (!cut) return Failure(kernelError("list set " + set, cut.error()));
    if (malformed) return Failure("list set " + set + ": a member whose key is not " + std::to_string(keyLen) + " bytes");
    if (!*cut) return keys;
  }
  return Failure("list set " + set + ": changed during every one of " + std::to_string(kTries) + " reads");
}

}  // namespace nft
