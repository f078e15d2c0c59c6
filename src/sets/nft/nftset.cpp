/*
 * Keeps one nftables set of IPv4 or IPv6 addresses and answers membership, listing and change
 * requests for it. NftSet::Open checks the names, makes a libnftables context and a netlink
 * socket, then adopts a matching set or creates one. Only that creation goes through libnftables;
 * lookups, listings and changes use the netlink socket. The context, the socket and the noted
 * kernel handles are shared state under the set's mutex. ReplaceAll and ChangeAll span several
 * sets: they take the locks in one fixed order, send a single transaction over the first set's
 * socket, and then run each set's change callback.
 */
#include "sets/nft/nftset.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <tuple>

#include <arpa/inet.h>
#include <linux/netfilter/nf_tables.h>
#include <nftables/libnftables.h>


namespace nft {
namespace {

// nft's datatype numbers of the two member types.
constexpr std::uint32_t kIpv4Type = 7;
constexpr std::uint32_t kIpv6Type = 8;

int socketFamily(Family family) { return family == Family::Ipv4 ? AF_INET : AF_INET6; }

// Open calls this before anything else because ensure pastes both names unquoted into command
// text: a space, semicolon or newline in a name would change what the command means.
Result<> checkName(std::string_view what, const std::string& name) {
  if (IsIdentifier(name)) return {};
  return Failure(std::string("nft ") + std::string(what) + " name " + name +
                 ": not an nft identifier (a letter or _ first, then letters, digits, _ - .)");
}

// The library's first error line, without its "Error: " prefix: the rest
// repeats the command (a whole replace, perhaps) under carets.
Error firstErrorLine(std::string_view what, std::string_view text) {
  // Takes the first line that still has text after trimming. With what "add set", the text "\n
  // Error: Syntax error\r\n" skips the blank first line and gives "nft add set: Syntax error".
  const std::string prefix = "nft " + std::string(what) + ": ";
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes all that remains; the check
    // at the bottom of the loop then stops before end + 1 would wrap to 0.
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) {
      if (line.starts_with("Error: ")) line.remove_prefix(7);
      return Error(prefix + std::string(line));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Reached when the library's error text is empty or nothing but whitespace, so the caller still
  // gets a message that names the command.
  return Error(prefix + "failed without a message");
}

Result<Context> newContext() {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Failure("nft: cannot make a libnftables context");
  // Both buffers are needed by run, which reads results and errors back as strings; unbuffered,
  // the library would write them to the process's stdout and stderr instead.
  if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0)
    return Failure("nft: cannot buffer the libnftables context's output");
  return ctx;
}

// Names the set bits for an error message, joined by commas in table order: NFT_SET_TIMEOUT with
// NFT_SET_INTERVAL gives "interval,timeout".
std::string flagNames(std::uint32_t flags) {
  static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 9> kNames{{
      {NFT_SET_ANONYMOUS, "anonymous"},
      {NFT_SET_CONSTANT, "constant"},
      {NFT_SET_INTERVAL, "interval"},
      {NFT_SET_MAP, "map"},
      {NFT_SET_TIMEOUT, "timeout"},
      {NFT_SET_EVAL, "dynamic"},
      {NFT_SET_OBJECT, "object"},
      {NFT_SET_CONCAT, "concatenation"},
      {NFT_SET_EXPR, "expressions"},
  }};
  std::string out;
  for (auto [bit, name] : kNames)
    if ((flags & bit) != 0) out.append(out.empty() ? "" : ",").append(name);
  if (out.empty()) out = "0x" + std::to_string(flags);
  return out;
}

// Gives the same spelling as TypeName only when both the datatype number and the key length fit,
// so checkAdoptable can compare the two as text. A keyType of 7 with a keyLen of 16 gives
// "datatype 7 of 16 bytes", which matches neither family.
std::string typeName(const SetInfo& info) {
  if (info.keyType == kIpv4Type && info.keyLen == 4) return "ipv4_addr";
  if (info.keyType == kIpv6Type && info.keyLen == 16) return "ipv6_addr";
  return "datatype " + std::to_string(info.keyType) + " of " + std::to_string(info.keyLen) + " bytes";
}

// Expressions such as per-member counters don't change what membership
// means, so only NFT_SET_EXPR among the flags is allowed.
Result<> checkAdoptable(const SetSpec& spec, const SetInfo& info) {
  // Every mismatch is collected before failing, so the operator sees type, flags and size problems
  // in one message rather than one per attempt.
  std::string wrong;
  auto note = [&wrong](const std::string& what) { wrong.append(wrong.empty() ? "" : ", ").append(what); };
  if (typeName(info) != TypeName(spec.family))
    note("type " + typeName(info) + " (the agent keeps " + std::string(TypeName(spec.family)) + ")");
  if (const auto flags = info.flags & ~static_cast<std::uint32_t>(NFT_SET_EXPR); flags != 0)
    note("flags " + flagNames(flags) + " (the agent keeps a plain set of addresses)");
  // A missing size counts as 0 on both sides, so an unlimited set matches a spec without maxelem.
  // Open refuses a maxelem of 0, which keeps that value free to mean no limit. A spec of 1000
  // against a set without a size gives "size unlimited (the agent keeps size 1000)".
  const std::uint32_t size = info.size.value_or(0);  // 0: no limit
  if (size != spec.maxelem.value_or(0))
    note("size " + (size != 0 ? std::to_string(size) : std::string("unlimited")) + " (the agent keeps " +
         (spec.maxelem ? "size " + std::to_string(*spec.maxelem) : std::string("no size")) + ")");
  if (wrong.empty()) return {};
  return Failure("nft set " + spec.Ref() + " exists but is not the agent's kind: " + wrong +
                 "; remove or rename it, or change the agent's settings");
}


// " (inet T S: N members, size M)" for the first set whose members pass its
// size, or nothing when none does.
std::string overSize(std::span<const Replacement> sets) {
  // Used only to explain an ENFILE refusal. It compares the count of distinct members, since a
  // repeated address takes one place in the set; a set without a capacity is passed over.
  for (const auto& r : sets) {
    const auto capacity = r.set->Capacity();
    if (capacity && r.members->distinct > *capacity)
      return " (" + r.set->Spec().Ref() + ": " + std::to_string(r.members->distinct) + " members, size " +
             std::to_string(*capacity) + ")";
  }
  return {};
}

}  // namespace

bool IsIdentifier(std::string_view name) {
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The emptiness test must come before front(). The length stays below NFT_NAME_MAXLEN because
  // the kernel's limit counts the terminating zero byte.
  return !name.empty() && name.size() < NFT_NAME_MAXLEN && (isAlpha(name.front()) || name.front() == '_') &&
         std::ranges::all_of(name, [&isAlpha](char c) {
           return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
         });
}

IpFamily AddressFamily(Family family) { return family == Family::Ipv4 ? IpFamily::V4 : IpFamily::V6; }

std::string_view TypeName(Family family) { return family == Family::Ipv4 ? "ipv4_addr" : "ipv6_addr"; }

// The separator goes only between the parts, never after the last: with "; " and a maxelem of 1000
// this is "type ipv4_addr; size 1000", without one just "type ipv4_addr". ensure adds the closing
// semicolon itself.
std::string SetBody(const SetSpec& spec, std::string_view sep) {
  std::string body = "type " + std::string(TypeName(spec.family));
  if (spec.maxelem) body.append(sep).append("size ").append(std::to_string(*spec.maxelem));
  return body;
}

void ContextFree::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

Result<IpAddress> ParseMember(Family family, std::string_view ip) {
  std::array<char, INET6_ADDRSTRLEN> text{};  // a C string for inet_pton
  IpAddress address{AddressFamily(family), std::string(ip), {}};
  if (ip.size() < text.size() && ip.find('\0') == std::string_view::npos) {
    std::memcpy(text.data(), ip.data(), ip.size());
    // inet_pton writes the bytes in network order, the form the kernel's keys take, so keyOf can
    // later hand them on without conversion. The address keeps the text as it was given, not a
    // normalized spelling.
    if (::inet_pton(socketFamily(family), text.data(), address.bytes.data()) == 1) return address;
  }
  return Failure("not an " + std::string(family == Family::Ipv4 ? "IPv4" : "IPv6") +
                 " address: " + std::string(ip));
}

NftSet::NftSet(SetSpec spec, Context ctx, NetfilterSocket socket)
    : spec_(std::move(spec)), ctx_(std::move(ctx)), socket_(std::move(socket)) {}

NftSet::~NftSet() = default;

// The names and size are checked before any resource is made or any command is run. A set is
// returned only once Ensure has found or created it, so the handles Exists compares against have
// been noted by then.
Result<std::unique_ptr<NftSet>> NftSet::Open(SetSpec spec) {
  if (auto ok = checkName("table", spec.table); !ok) return Failure(ok.error());
  if (auto ok = checkName("set", spec.name); !ok) return Failure(ok.error());
  if (spec.maxelem && *spec.maxelem == 0)
    return Failure("nft set " + spec.name + ": a size of 0 holds nothing");
  auto ctx = newContext();
  if (!ctx) return Failure(ctx.error());
  auto socket = NetfilterSocket::Open();
  if (!socket) return Failure(socket.error());
  std::unique_ptr<NftSet> set(new NftSet(std::move(spec), std::move(*ctx), std::move(*socket)));
  if (auto made = set->Ensure(); !made) return Failure(made.error());
  return set;
}

// Runs commands in the shared context, whose buffers the next command reuses; the caller must hold
// mutex_ unless no one else can reach the set yet. The error view points into the context's own
// buffer, so firstErrorLine copies out what it returns.
Result<std::string> NftSet::run(std::string_view what, const std::string& commands) {
  const int rc = nft_run_cmd_from_buffer(ctx_.get(), commands.c_str());
  // Reading a buffer also rewinds it for the next command.
  std::string out = nft_ctx_get_output_buffer(ctx_.get());
  std::string_view err = nft_ctx_get_error_buffer(ctx_.get());
  if (rc != 0) return Failure(firstErrorLine(what, err));
  return out;
}

// Runs the callback, when one is set, and gives success so that callers can return it directly.
// The callers here still hold mutex_, so a callback must not call methods of the same set that
// take it.
Result<> NftSet::changed() {
  if (changed_) changed_();
  return {};
}

// False when a set of the right kind was already there, true when this call had to add it. An
// existing set of another kind is an error and is left as it is. The caller holds mutex_.
Result<bool> NftSet::ensure() {
  auto info = socket_.GetSet(spec_.table, spec_.name);
  if (!info) return Failure(info.error());
  if (*info) {
    if (auto ok = checkAdoptable(spec_, **info); !ok) return Failure(ok.error());
    if (auto noted = noteHandles(**info); !noted) return Failure(noted.error());
    return false;
  }
  // "add table" only when missing: on an existing table it could reset
  // flags the operator set (dormant).
  auto table = socket_.TableHandle(spec_.table);
  if (!table) return Failure(table.error());
  std::string script;
  if (!table->has_value()) script = "add table inet " + spec_.table + "\n";
  // Goes into the same buffer as a needed "add table", after it, because the set can only be added
  // to a table that exists by then.
  script += "add set " + spec_.Ref() + " { " + SetBody(spec_, "; ") + "; }\n";
  if (auto made = run("add set " + spec_.Ref(), script); !made) return Failure(made.error());
  // Whatever raced us to the name must be of our kind too.
  info = socket_.GetSet(spec_.table, spec_.name);
  // "add set" also succeeds when a like set already exists, so success alone doesn't prove that
  // this call made it. Reading the set back checks its kind and supplies the handle the kernel
  // gave it.
  if (!info) return Failure(info.error());
  if (!*info) return Failure("nft set " + spec_.Ref() + " vanished right after it was created");
  if (auto ok = checkAdoptable(spec_, **info); !ok) return Failure(ok.error());
  if (auto noted = noteHandles(**info); !noted) return Failure(noted.error());
  return true;
}

// Remembers which set was adopted, not just its name. Both handles are needed: a table deleted and
// made again can hold a set with the same set handle as before, and only the table's handle then
// differs.
Result<> NftSet::noteHandles(const SetInfo& info) {
  auto table = socket_.TableHandle(spec_.table);
  if (!table) return Failure(table.error());
  // The table can vanish between the caller's GetSet and this request; the 0 kept then does not
  // make Exists succeed for a missing table, as an empty optional never equals a value.
  tableHandle_ = table->value_or(0);
  handle_ = info.handle;
  return {};
}

Result<bool> NftSet::Ensure() {
  std::lock_guard lock(mutex_);
  return ensure();
}

// True only while the very set noted by ensure is still there. One deleted and made again under
// the same name gives false, so a caller can tell that its members are gone; calling Ensure again
// notes the new handles.
Result<bool> NftSet::Exists() {
  std::lock_guard lock(mutex_);
  auto info = socket_.GetSet(spec_.table, spec_.name);
  if (!info) return Failure(info.error());
  if (!info->has_value() || (*info)->handle != handle_) return false;
  auto table = socket_.TableHandle(spec_.table);
  if (!table) return Failure(table.error());
  // The set handle matched already; this rules out a table made again. A table missing by now
  // gives an empty optional, which compares unequal.
  return *table == tableHandle_;
}

namespace {

// Keys (width bytes each, network order) sorted as nft prints a set's
// members: by value, which for big-endian keys is byte order.
template <std::size_t Width>
void sortKeys(std::vector<std::uint8_t>& keys) {
  if (keys.empty()) return;  // memcpy takes no null pointer, even for nothing
  std::vector<std::array<std::uint8_t, Width>> each(keys.size() / Width);
  std::memcpy(each.data(), keys.data(), each.size() * Width);
  std::sort(each.begin(), each.end());
  std::memcpy(keys.data(), each.data(), each.size() * Width);
}

}  // namespace

Result<std::vector<std::uint8_t>> NftSet::ListKeys() {
  std::vector<std::uint8_t> keys;
  {
    // The lock covers only the dump, which uses the shared socket. The sort below works on a local
    // vector and would otherwise hold up other users of a large set.
    std::lock_guard lock(mutex_);
    auto listed = socket_.ListElements(spec_.table, spec_.name, keyLen());
    if (!listed) {
      const std::string what = "nft list set " + spec_.Ref();
      if (listed.error().Errno() == ENOENT) return Failure(what + ": the set does not exist");
      return Failure(what + ": " + listed.error().Text());
    }
    keys = std::move(*listed);
  }
  // The width is a template argument, so it is chosen here from the family; it must agree with
  // keyLen(), which told the dump how long each key is.
  if (spec_.family == Family::Ipv4)
    sortKeys<4>(keys);
  else
    sortKeys<16>(keys);
  return keys;
}

// Straight from a netlink dump: libnftables would build its cache of every
// member first, hundreds of bytes and several microseconds each.
Result<std::vector<std::string>> NftSet::List() {
  auto keys = ListKeys();
  if (!keys) return Failure(keys.error());
  const std::size_t width = keyLen();
  std::vector<std::string> members;
  members.reserve(keys->size() / width);
  // One buffer serves all members: inet_ntop ends each text with a zero byte, so leftovers of a
  // longer earlier address are not read.
  std::array<char, INET6_ADDRSTRLEN> text{};
  for (std::size_t at = 0; at + width <= keys->size(); at += width) {
    ::inet_ntop(socketFamily(spec_.family), keys->data() + at, text.data(), text.size());
    members.emplace_back(text.data());
  }
  return members;
}

Result<sets::PackedAddresses> NftSet::ListPacked() {
  auto keys = ListKeys();
  if (!keys) return Failure(keys.error());
  // Moves the sorted key bytes over as they are, with no text made per member, unlike List.
  return sets::PackedAddresses(AddressFamily(spec_.family), std::move(*keys));
}

Result<bool> NftSet::HasIp(const IpAddress& ip) {
  // Needs no lock, as it reads only the spec and the caller's address. The key is a view into ip,
  // not a copy, so ip must outlive its use.
  auto key = keyOf(ip);
  if (!key) return Failure(key.error());
  std::lock_guard lock(mutex_);
  auto found = find(*key);
  if (!found) return Failure(found.error());
  return *found == Found::Member;
}

// Straight over netlink, one small transaction: libnftables would parse a
// command and fetch its cache first, several times the CPU of the change.
Result<> NftSet::AddIp(const IpAddress& ip) {
  auto key = keyOf(ip);
  if (!key) return Failure(key.error());
  std::lock_guard lock(mutex_);
  auto added = socket_.AddElement(spec_.table, spec_.name, *key);
  // Adding an address already in the set succeeds as well, so the callback also runs when
  // membership did not change.
  if (added) return changed();
  const std::string what = "nft add element " + spec_.Ref() + " { " + ip.text + " }";
  switch (added.error().Errno()) {
    case ENOENT:
      return Failure(what + ": the set does not exist");
    case ENFILE:
      return Failure(what + ": the set is full (size " + std::to_string(spec_.maxelem.value_or(0)) + ")");
    default:
      return Failure(Error::FromErrno(what, added.error().Errno()));
  }
}

// Over netlink too. Deleting a non-member fails its transaction, whose abort
// costs the kernel milliseconds, so a member is deleted only when just found;
// a delete that still fails with ENOENT is a success when the member is then
// absent from a set that exists (someone outside removed it in between).
Result<> NftSet::RemoveIp(const IpAddress& ip) {
  auto key = keyOf(ip);
  if (!key) return Failure(key.error());
  std::lock_guard lock(mutex_);
  auto found = find(*key);
  if (!found) return Failure(found.error());
  // An absent member is already the result asked for, so this is a success and runs the callback
  // like a real removal.
  if (*found == Found::NotMember) return changed();
  auto deleted = socket_.DeleteElement(spec_.table, spec_.name, *key);
  if (deleted) return changed();
  if (deleted.error().Errno() == ENOENT) {
    // ENOENT can mean a missing member, set or table. Looking again tells them apart: find fails
    // with its own message when the set is gone, NotMember is a success, and a member that is
    // present again falls through to the delete's error.
    found = find(*key);
    if (!found) return Failure(found.error());
    if (*found == Found::NotMember) return changed();
  }
  return Failure(Error::FromErrno("nft delete element " + spec_.Ref() + " { " + ip.text + " }",
                                  deleted.error().Errno()));
}

// Turns NoSet into an error, so callers have only Member and NotMember left to tell apart. It uses
// the set's socket, so the caller must hold mutex_.
Result<NftSet::Found> NftSet::find(std::span<const std::uint8_t> key) {
  auto found = socket_.FindElement(spec_.table, spec_.name, key);
  if (found && *found == Found::NoSet) return Failure("nft set " + spec_.Ref() + " does not exist");
  return found;
}

// Refuses an address of the other family before its bytes reach the kernel, where a 16-byte key
// would not fit a set of 4-byte ones. The span points into ip.
Result<std::span<const std::uint8_t>> NftSet::keyOf(const IpAddress& ip) const {
  if (ip.family != AddressFamily(spec_.family))
    return Failure("nft set " + spec_.Ref() + " holds no " + (ip.family == IpFamily::V4 ? "IPv4" : "IPv6") +
                   " address such as " + ip.text);
  return ip.Bytes();
}

std::size_t NftSet::keyLen() const { return spec_.family == Family::Ipv4 ? 4 : 16; }

Result<> NftSet::Replace(const sets::FamilyMembers& members) {
  // The one-element list and the members it points to need to live only until ReplaceAll returns,
  // which it does after the kernel has answered.
  const Replacement one{this, &members};
  return ReplaceAll(std::span(&one, 1));
}

// Looks only at the name, over a socket of its own: it neither creates the set nor checks its
// kind, and needs no NftSet.
Result<bool> SetExists(const SetSpec& spec) {
  auto socket = NetfilterSocket::Open();
  if (!socket) return Failure(socket.error());
  auto info = socket->GetSet(spec.table, spec.name);
  if (!info) return Failure(info.error());
  return info->has_value();
}

namespace {

// The order every change of several sets takes their locks in: IPv4 sets
// first, then by table and name. A set given twice is refused.
Result<std::vector<std::size_t>> lockOrder(std::span<const NftSet* const> sets, std::string_view what) {
  // Sorts indices rather than the sets, so callers can use one order for their own parallel lists.
  // With an IPv6 set at 0 and an IPv4 set at 1 the result is {1, 0}.
  std::vector<std::size_t> order(sets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto rank = [&sets](std::size_t i) {
    const SetSpec& s = sets[i]->Spec();
    // A tuple of references into the spec, so comparing copies no strings; the specs must stay
    // unchanged during the sort.
    return std::tie(s.family, s.table, s.name);
  };
  std::sort(order.begin(), order.end(), [&rank](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  // After the sort equal sets are neighbours, so comparing each with the one before finds any
  // repeat. Let through, a repeated set would have its mutex locked twice by the same thread.
  for (std::size_t i = 1; i < order.size(); ++i)
    if (rank(order[i - 1]) == rank(order[i]))
      return Failure(std::string(what) + ": set " + sets[order[i]]->Spec().Ref() + " given twice");
  return order;
}

}  // namespace

Result<> ReplaceAll(std::span<const Replacement> sets) {
  // An empty list is a success that sends nothing. The code below relies on it, as order.front()
  // needs at least one set.
  if (sets.empty()) return {};
  // The members come as the kernel's keys already: only their family is
  // checked (none to check in an empty list).
  for (const auto& r : sets) {
    if (!r.members->addresses.Empty() && r.members->addresses.Family() != AddressFamily(r.set->spec_.family))
      return Failure("nft set " + r.set->spec_.Ref() + " holds no " +
                     (r.members->addresses.Family() == IpFamily::V4 ? "IPv4" : "IPv6") + " addresses");
  }

  std::vector<const NftSet*> handles;
  for (const auto& r : sets) handles.push_back(r.set);
  auto ordered = lockOrder(handles, "nft replace");
  if (!ordered) return Failure(ordered.error());
  const std::vector<std::size_t>& order = *ordered;

  std::string what = "nft replace of";
  // The entries are views of the specs' names and the callers' key bytes, so both must stay in
  // place until the kernel has answered.
  std::vector<SetKeys> batch;
  for (const std::size_t i : order) {
    const SetSpec& spec = sets[i].set->spec_;
    what.append(i == order.front() ? " " : " and ").append(spec.Ref());
    batch.push_back({spec.table, spec.name, sets[i].set->keyLen(), sets[i].members->addresses.Bytes()});
  }
  // All locks are taken in lockOrder's order, so two calls whose sets overlap cannot each hold a
  // lock the other waits for. They are held until return, through the callbacks and the making of
  // the error.
  std::vector<std::unique_lock<FairMutex>> locks;
  locks.reserve(order.size());
  for (const std::size_t i : order) locks.emplace_back(sets[i].set->mutex_);
  // Any set's socket can carry the transaction: every set's lock is held.
  auto replaced = sets[order.front()].set->socket_.Replace(batch);
  if (replaced) {
    // The transaction changed all the sets or none, so the callbacks run only after it succeeded,
    // once for each set.
    for (const std::size_t i : order) (void)sets[i].set->changed();
    return {};
  }
  const char* const which = sets.size() == 1 ? "the set" : "a set";
  switch (replaced.error().Errno()) {
    // An errno of 0 means the error did not come from a system error number, so its own text is
    // the only explanation there is.
    case 0:
      return Failure(what + ": " + replaced.error().Text());
    case ENOENT:
      return Failure(what + ": " + which + " does not exist");
    case ENFILE:
      return Failure(what + ": more members than " + which + " can hold" + overSize(sets));
    default:
      return Failure(Error::FromErrno(what, replaced.error().Errno()));
  }
}

Result<> ChangeAll(std::span<const Delta> sets) {
  if (sets.empty()) return {};
  // The keys, before any lock: a member of another family is refused here.
  auto keysOf = [](const NftSet& set, std::span<const IpAddress> ips) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> keys;
    keys.reserve(ips.size() * set.keyLen());
    for (const IpAddress& ip : ips) {
      auto key = set.keyOf(ip);
      if (!key) return Failure(key.error());
      keys.insert(keys.end(), key->begin(), key->end());
    }
    return keys;
  };
  std::vector<const NftSet*> handles;
  for (const auto& d : sets) handles.push_back(d.set);
  auto ordered = lockOrder(handles, "nft change");
  if (!ordered) return Failure(ordered.error());
  const std::vector<std::size_t>& order = *ordered;
  // Indexed like sets, not like order. The batch below holds views into these vectors, so they
  // must outlive the Change call.
  std::vector<std::vector<std::uint8_t>> adds(sets.size()), removes(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    auto add = keysOf(*sets[i].set, sets[i].add);
    if (!add) return Failure(add.error());
    adds[i] = std::move(*add);
  }

  std::vector<std::unique_lock<FairMutex>> locks;
  locks.reserve(order.size());
  for (const std::size_t i : order) locks.emplace_back(sets[i].set->mutex_);
  // Only members are removed: the kernel fails a whole transaction for one
  // removal of a non-member.
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // These lookups use each set's own socket and so wait until the locks are held. The locks also
    // keep the other methods here from removing a member between its lookup and the transaction; a
    // change from outside the process still can, and then the transaction fails.
    NftSet& set = *sets[i].set;
    for (const IpAddress& ip : sets[i].remove) {
      auto key = set.keyOf(ip);
      if (!key) return Failure(key.error());
      auto found = set.find(*key);
      if (!found) return Failure(found.error());
      if (*found == NftSet::Found::Member) removes[i].insert(removes[i].end(), key->begin(), key->end());
    }
  }
  // Built only once removes is complete: a later insert could move a vector's storage and leave
  // the batch's view of it dangling.
  std::vector<SetDelta> batch;
  std::string what = "nft change of";
  for (const std::size_t i : order) {
    const SetSpec& spec = sets[i].set->spec_;
    what.append(i == order.front() ? " " : " and ").append(spec.Ref());
    batch.push_back({spec.table, spec.name, sets[i].set->keyLen(), adds[i], removes[i]});
  }
  auto done = sets[order.front()].set->socket_.Change(batch);
  if (done) {
    for (const std::size_t i : order) (void)sets[i].set->changed();
    return {};
  }
  switch (done.error().Errno()) {
    case 0:
      return Failure(what + ": " + done.error().Text());
    case ENOENT:
      // ENOENT is reported as a missing set because non-members were filtered out above.
      return Failure(what + ": a set does not exist");
    case ENFILE:
      return Failure(what + ": more members than a set can hold");
    default:
      return Failure(Error::FromErrno(what, done.error().Errno()));
  }
}

}  // namespace nft
