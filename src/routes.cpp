#include "routes.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <optional>
#include <string_view>
#include <utility>

#include "arp/arp.hpp"
#include "checks.hpp"
#include "text/validate.hpp"

void ToJson(text::JsonWriter& w, const allowedIpsResult& r) {
  w.BeginObject();
  w.Key("addresses");
  text::ToJson(w, r.Addresses);
  w.EndObject();
}

void ToJson(text::JsonWriter& w, const macResolutionResult& r) {
  w.BeginObject();
  w.Key("found");
  text::ToJson(w, r.Found);
  w.Key("mac");
  text::ToJson(w, r.Mac);
  w.EndObject();
}

namespace {

// Every error of a handler that it can't answer itself is a fault (500).
template <class T>
T orFail(engine::Context& c, Result<T> result) {
  if (!result) c.Fail(result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string bodyText(engine::Context& c) { return orFail(c, c.ReadBody()); }

// The reply {"addresses":[...]} written straight from the packed members:
// an address's text needs no escaping, and no string per address is made.
std::string addressesJson(std::span<const sets::PackedAddresses> families) {
  std::size_t size = 16;
  for (const auto& f : families) size += f.Size() * (f.Family() == IpFamily::V4 ? 18 : 42);
  std::string json;
  json.reserve(size);
  json += "{\"addresses\":[";
  bool first = true;
  for (const auto& f : families) {
    for (std::size_t i = 0; i < f.Size(); ++i) {
      json += first ? "\"" : ",\"";
      first = false;
      f.AppendText(json, i);
      json += '"';
    }
  }
  json += "]}";
  return json;
}

void listAll(server& s, engine::Context& c) { c.JsonEncoded(200, addressesJson(orFail(c, s.prodSets.List()))); }

void testOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in GET /allowed-ip/{0} from {1}\n", ip);
  c.Json(200, orFail(c, s.prodSets.Has(*address)));
}

void addOne(server& s, engine::Context& c) {
  const std::string ip = bodyText(c);
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in POST /allowed-ip from {1}\n", ip);
  orFail(c, s.prodSets.Add(*address));
  c.SetStatus(204);
}

void removeOne(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip {0} in DELETE /allowed-ip from {1}\n", ip);
  orFail(c, s.prodSets.Remove(*address));
  c.SetStatus(204);
}

// A PATCH body read piece by piece and parsed line by line as it arrives:
// every "\n" separates, n separators give n+1 lines, nothing is trimmed.
// Each address lands packed in its family's list; a refused line is kept
// (for the count and the reply) in one text of its own.
class ReplaceBody {
 public:
  explicit ReplaceBody(bool ipv6) : ipv6_(ipv6) {
    families_.push_back({sets::PackedAddresses(IpFamily::V4), 0});
    if (ipv6) families_.push_back({sets::PackedAddresses(IpFamily::V6), 0});
  }

  [[nodiscard]] Result<> Read(engine::Context& c) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      auto got = c.ReadBodySome(buffer);
      if (!got) return Failure(got.error());
      if (*got == 0) break;
      std::string_view piece(buffer.data(), *got);
      for (auto end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n')) {
        if (partial_.empty()) {
          line(piece.substr(0, end));
        } else {
          partial_.append(piece.substr(0, end));
          line(partial_);
          partial_.clear();
        }
        piece.remove_prefix(end + 1);
      }
      partial_.append(piece);
    }
    line(partial_);
    partial_ = std::string();
    return {};
  }

  // A list the kernel set can't hold is refused before any set is touched,
  // rather than failing after minutes of filling (or, in bulk, slipping past
  // the kernel's inexact bound). Counted by the address each set gets; a
  // refused line is counted as it stands, with the IPv4 ones (it can equal
  // no address's text). The lists themselves keep every line, in order.
  void Count() {
    for (auto& f : families_) f.distinct = f.addresses.CountDistinct();
    std::vector<std::string_view> refused;
    refused.reserve(refusedEnds_.size());
    std::size_t start = 0;
    for (const std::size_t end : refusedEnds_) {
      refused.emplace_back(refusedText_.data() + start, end - start);
      start = end;
    }
    families_[0].distinct += CountDistinct(refused);
  }

  std::span<const sets::FamilyMembers> Families() const { return families_; }
  const std::optional<AddressRefused>& FirstRefusal() const { return firstRefusal_; }
  std::string_view FirstRefused() const { return std::string_view(refusedText_).substr(0, refusedEnds_.front()); }

 private:
  void line(std::string_view text) {
    auto address = parseAllowedIp(text, ipv6_);
    if (address) {
      families_[address->family == IpFamily::V6 ? 1 : 0].addresses.Push(*address);
      return;
    }
    if (!firstRefusal_) firstRefusal_ = std::move(address.error());
    // End to end in one text, each line's end kept: views into a text that
    // still grows would move with it.
    refusedText_.append(text);
    refusedEnds_.push_back(refusedText_.size());
  }

  bool ipv6_;
  std::vector<sets::FamilyMembers> families_;
  std::string partial_;  // a line whose end has not arrived yet
  std::optional<AddressRefused> firstRefusal_;
  std::string refusedText_;
  std::vector<std::size_t> refusedEnds_;
};

// Every line parsed once as the body arrives, the capacity held and every
// line checked before any set changes; then one replace of every family's
// set at once.
void replaceAll(server& s, engine::Context& c) {
  ReplaceBody body(s.prodSets.Ipv6());
  orFail(c, body.Read(c));
  body.Count();
  for (const auto& family : body.Families()) {
    const auto capacity = s.prodSets.Capacity(family.addresses.Family());
    if (capacity && family.distinct > *capacity) {
      c.AbortWithStatus(507);
      WriteOut(fmt::format("WARN: {} addresses in PATCH /allowed-ip from {} exceed the set's capacity of {}\n",
                           family.distinct, c.ClientIp(), *capacity));
      return;
    }
  }

  const auto replace = orFail(c, s.prodSets.PrepareReplace());
  if (const auto& refusal = body.FirstRefusal()) {
    if (refusal->parseError) WriteErr(*refusal->parseError + "\n");
    return badAddressReply(c, "WARN: bad ip {0} in PATCH /allowed-ip from {1}\n", body.FirstRefused());
  }
  orFail(c, replace->Commit(body.Families()));
  c.SetStatus(204);
}

void macLookup(server& s, engine::Context& c) {
  const std::string ip(c.Param("ip"));
  const auto address = validateIp(ip, s.prodSets.Ipv6());
  if (!address) return badAddressReply(c, "WARN: bad ip /ip/{0}/mac from {1}\n", ip);
  auto mac = address->family == IpFamily::V6 ? GetNeighbourEntry(address->text) : GetArpEntry(ip);
  if (!mac && !mac.error().Is(ArpEntryNotFound)) c.Fail(mac.error());
  c.Json(200, macResolutionResult{mac.has_value(), mac.value_or("")});
}

}  // namespace

void setupChain(engine::Engine& e, std::string apiKey) {
  // The client address that handlers and access logs report is always the
  // TCP peer: forwarding headers are never consulted, whatever this records.
  e.SetForwardedByClientIp(false);
  // A second access logger and recovery layer, on purpose: two access-log
  // records per request (the inner logger's, then the outer one's) are the
  // agent's documented output, which operators read and count on. The inner
  // recovery layer answers the faults of the key check and of the handlers;
  // the engine's own, outside, sees only a fault of the inner pair itself.
  e.Use(engine::Logger());
  e.Use(engine::Recovery());
  e.Use(RequireApiKey(std::move(apiKey)));
}

std::optional<std::uint64_t> ReplaceBodyLimit(std::optional<std::size_t> maxelem) {
  if (!maxelem) return std::nullopt;
  return std::max<std::uint64_t>(engine::Limits{}.body, std::uint64_t{40} * *maxelem);
}

void setupRoutes(engine::Engine& e, server& s) {
  auto bind = [&s](void (*handler)(server&, engine::Context&)) {
    return [&s, handler](engine::Context& c) { handler(s, c); };
  };
  // With the list kept in etcd a write here would be undone by the next
  // change there: refused before its body is read or its address looked at.
  auto write = [&s, &bind](void (*handler)(server&, engine::Context&)) -> engine::HandlerFunc {
    if (!s.keptInEtcd) return bind(handler);
    return [](engine::Context& c) {
      c.Data(409, "text/plain; charset=utf-8", "the allow-list is kept in etcd: change it there\n");
    };
  };
  auto group = e.Group("/allowed-ip");
  group.GET("/", bind(listAll));
  group.GET("/:ip", bind(testOne));
  group.POST("/", write(addOne));
  group.DELETE("/:ip", write(removeOne));
  group.PATCH("/", write(replaceAll), s.replaceBodyLimit);
  e.GET("/ip/:ip/mac", bind(macLookup));
}
