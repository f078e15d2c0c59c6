/*
 * Keeps named nftables sets of addresses, over two routes: declaring, listing and saving go
 * through libnftables as text commands, while lookups, single changes and whole replaces go as key
 * bytes over a netlink socket. Addresses are parsed before a lock is taken; then the set's mutex_
 * guards its context, its socket and the handles noted by ensure. Results are tallied by counted,
 * and successful changes pass through changed, which also fires the callback. Open comes first,
 * since it declares or adopts the set. Save and SavedMembers share one text layout and must change
 * together.
 */
#include "nft/nftset.hpp"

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

#include "nft/listing.hpp"

namespace nft {
namespace {

// nft's datatype numbers of the two member types.
constexpr std::uint32_t kIpv4Type = 7;
constexpr std::uint32_t kIpv6Type = 8;

int addressFamily(Family family) { return family == Family::Ipv4 ? AF_INET : AF_INET6; }

// Table and set names are pasted unquoted into nft scripts, so a name holding a space, brace,
// semicolon or newline would change the command. Open runs this check before it builds any script.
Result<> checkName(std::string_view what, const std::string& name) {
  if (IsIdentifier(name)) return {};
  return Failure(std::string("nft ") + std::string(what) + " name " + name +
                 ": not an nft identifier (a letter or _ first, then letters, digits, _ - .)");
}

// The library's first error line, without its "Error: " prefix: the rest
// repeats the command (a whole replace, perhaps) under carets.
Error firstErrorLine(std::string_view what, std::string_view text) {
  // For "Error: No such file or directory" followed by the command and carets, the result is
  // "nft", the caller's words, a colon and "No such file or directory". Blank lines are skipped,
  // and text with no other lines gives the fallback message below.
  const std::string prefix = "nft " + std::string(what) + ": ";
  while (!text.empty()) {
    const auto end = text.find('\n');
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
  return Error(prefix + "failed without a message");
}

Result<Context> newContext() {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Failure("nft: cannot make a libnftables context");
  // With both streams buffered, run can read results and errors as strings; otherwise the library
  // would print them to the agent's own standard streams.
  if (nft_ctx_buffer_output(ctx.get()) != 0 || nft_ctx_buffer_error(ctx.get()) != 0)
    return Failure("nft: cannot buffer the libnftables context's output");
  return ctx;
}

// "add set" body: the type and, with a maxelem, the size.
std::string setBody(const SetSpec& spec, std::string_view sep) {
  // The separator lets one body serve two layouts: "; " gives "type ipv4_addr; size 1000" for a
  // one-line command, and a newline with tabs gives the block that Save writes.
  std::string body = "type " + std::string(TypeName(spec.family));
  if (spec.maxelem) body.append(sep).append("size ").append(std::to_string(*spec.maxelem));
  return body;
}

// Appends "flush set" and, for members, one "add element" line.
void appendReplace(std::string& script, const SetSpec& spec, std::span<const std::string_view> members) {
  const std::string ref = spec.Ref();
  script.append("flush set ").append(ref).append("\n");
  // An empty list leaves the flush alone, which empties the set; nft does not accept an "add
  // element" with empty braces.
  if (members.empty()) return;
  std::size_t bytes = 0;
  // Two extra bytes a member cover the ", " between them, and the 32 below covers the fixed words
  // of the line, so a long list is appended without regrowing the string.
  for (auto m : members) bytes += m.size() + 2;
  script.reserve(script.size() + bytes + ref.size() + 32);
  script.append("add element ").append(ref).append(" { ");
  for (std::size_t i = 0; i < members.size(); ++i) script.append(i == 0 ? "" : ", ").append(members[i]);
  script.append(" }\n");
}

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
  // Set bits are joined in table order, so an interval set with timeouts reads "interval,timeout".
  for (auto [bit, name] : kNames)
    if ((flags & bit) != 0) out.append(out.empty() ? "" : ",").append(name);
  if (out.empty()) out = "0x" + std::to_string(flags);
  return out;
}

std::string typeName(const SetInfo& info) {
  // Number and length must both fit. Anything else gets a "datatype N of M bytes" text, which
  // equals neither TypeName, so checkAdoptable can compare plain strings.
  if (info.keyType == kIpv4Type && info.keyLen == 4) return "ipv4_addr";
  if (info.keyType == kIpv6Type && info.keyLen == 16) return "ipv6_addr";
  return "datatype " + std::to_string(info.keyType) + " of " + std::to_string(info.keyLen) + " bytes";
}

// Expressions such as per-member counters don't change what membership
// means, so only NFT_SET_EXPR among the flags is allowed.
Result<> checkAdoptable(const SetSpec& spec, const SetInfo& info) {
  // Differences are gathered rather than returned one at a time, so a single error names the wrong
  // type, flags and size together.
  std::string wrong;
  auto note = [&wrong](const std::string& what) { wrong.append(wrong.empty() ? "" : ", ").append(what); };
  if (typeName(info) != TypeName(spec.family))
    note("type " + typeName(info) + " (the agent keeps " + std::string(TypeName(spec.family)) + ")");
  if (const auto flags = info.flags & ~static_cast<std::uint32_t>(NFT_SET_EXPR); flags != 0)
    note("flags " + flagNames(flags) + " (the agent keeps a plain set of addresses)");
  // An absent size and a size of 0 both mean no limit, on either side of the comparison. A kernel
  // size of 65536 against a maxelem of 1000 is refused, because the set would fill at a different
  // point than the settings say.
  const std::uint32_t size = info.size.value_or(0);  // 0: no limit
  if (size != spec.maxelem.value_or(0))
    note("size " + (size != 0 ? std::to_string(size) : std::string("unlimited")) + " (the agent keeps " +
         (spec.maxelem ? "size " + std::to_string(*spec.maxelem) : std::string("no size")) + ")");
  if (wrong.empty()) return {};
  return Failure("nft set " + spec.Ref() + " exists but is not the agent's kind: " + wrong +
                 "; remove or rename it, or change the agent's settings");
}

// The address's bytes in network order (out: 4 of them for IPv4, 16 for
// IPv6), or the error CheckAddress gives: the text must be one address of
// the family, as inet_pton reads it, and nothing more.
Result<> addressKey(Family family, std::string_view ip, std::span<std::uint8_t> out) {
  std::array<char, INET6_ADDRSTRLEN> text{};  // a C string for inet_pton
  std::array<std::uint8_t, 16> bytes{};
  if (ip.size() < text.size() && ip.find('\0') == std::string_view::npos) {
    std::memcpy(text.data(), ip.data(), ip.size());
    if (::inet_pton(addressFamily(family), text.data(), bytes.data()) == 1) {
      // Copied only after a successful parse, so out is untouched on failure. A 4-byte out takes
      // the IPv4 bytes alone; a 16-byte out gets them first and zeros after.
      std::memcpy(out.data(), bytes.data(), std::min(out.size(), bytes.size()));
      return {};
    }
  }
  return Failure("not an " + std::string(family == Family::Ipv4 ? "IPv4" : "IPv6") +
                 " address: " + std::string(ip));
}

Result<std::array<std::uint8_t, 16>> addressBytes(Family family, std::string_view ip) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = addressKey(family, ip, bytes); !ok) return Failure(ok.error());
  return bytes;
}

// " (inet T S: N members, size M)" for the first set whose distinct members
// pass its size, or nothing when none does.
std::string overSize(std::span<const Replacement> sets) {
  // Called to explain a replace the kernel has already refused, so the cost of counting falls on
  // that failure alone. Distinct members are counted because a set holds a repeated address once:
  // 1000 lines with 10 repeats need room for 990. Sets without a capacity are passed over.
  for (const auto& r : sets) {
    const auto capacity = r.set->Capacity();
    if (!capacity) continue;
    if (const std::size_t n = CountDistinct(r.members); n > *capacity)
      return " (" + r.set->Spec().Ref() + ": " + std::to_string(n) + " members, size " +
             std::to_string(*capacity) + ")";
  }
  return {};
}

}  // namespace

// The empty test comes first because front() needs a character. The length stays below
// NFT_NAME_MAXLEN, which counts the terminating zero.
bool IsIdentifier(std::string_view name) {
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !name.empty() && name.size() < NFT_NAME_MAXLEN && (isAlpha(name.front()) || name.front() == '_') &&
         std::ranges::all_of(name, [&isAlpha](char c) {
           return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
         });
}

std::string_view TypeName(Family family) { return family == Family::Ipv4 ? "ipv4_addr" : "ipv6_addr"; }

void ContextFree::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

// Runs the same parse as the changes do and drops the bytes, so text accepted here is also
// accepted by AddIp and ReplaceAll for that family.
Result<> CheckAddress(Family family, std::string_view ip) {
  std::array<std::uint8_t, 16> bytes{};
  return addressKey(family, ip, bytes);
}

NftSet::NftSet(SetSpec spec, Context ctx, NetfilterSocket socket)
    : spec_(std::move(spec)), ctx_(std::move(ctx)), socket_(std::move(socket)) {}

NftSet::~NftSet() = default;

// Names and size are checked before the kernel is contacted. The set gets a context and a socket
// of its own, so work on different sets need not share a lock. Ensure runs before the object is
// handed out, so a returned set existed with the right kind and its handles are noted.
Result<std::unique_ptr<NftSet>> NftSet::Open(SetSpec spec) {
  if (auto ok = checkName("table", spec.table); !ok) return Failure(ok.error());
  if (auto ok = checkName("set", spec.name); !ok) return Failure(ok.error());
  // Zero must be stopped here: checkAdoptable reads 0 as "no limit" and would otherwise match an
  // unlimited set.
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

// The caller holds mutex_, since the context and its two buffers serve one command at a time. The
// output is copied because the buffer belongs to the context and is reused by the next command.
Result<std::string> NftSet::run(std::string_view what, const std::string& commands) {
  const int rc = nft_run_cmd_from_buffer(ctx_.get(), commands.c_str());
  // Reading a buffer also rewinds it for the next command.
  std::string out = nft_ctx_get_output_buffer(ctx_.get());
  // Fetched on success as well, so that warnings left by this command are not taken for the next
  // one's error.
  std::string_view err = nft_ctx_get_error_buffer(ctx_.get());
  if (rc != 0) return Failure(firstErrorLine(what, err));
  return out;
}

// The callback fires on success only. AddIp, RemoveIp and ReplaceAll call this with mutex_ held,
// so the callback must not call back into a method that takes the same lock.
Result<> NftSet::changed(Result<> outcome, Op op) {
  if (outcome && changed_) changed_();
  return counted(std::move(outcome), op);
}

template <class T>
Result<T> NftSet::counted(Result<T> outcome, Op op) {
  // The operation's number is the index, so counts_ needs a slot for each Op. The additions are
  // atomic because some failures, such as a malformed address, are counted before the lock is
  // taken; relaxed order is enough for plain totals.
  auto& c = counts_[static_cast<std::size_t>(op)];
  (outcome ? c.ok : c.failed).fetch_add(1, std::memory_order_relaxed);
  return outcome;
}

// Returns true when the set was made here and false when an existing one was adopted. The caller
// holds mutex_. In both cases the kind is checked before the handles are noted, so a refused set
// never replaces the noted ones.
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
  // Table and set go in one buffer, which nft commits as one transaction: if the set is refused,
  // no empty table is left behind.
  std::string script;
  if (!table->has_value()) script = "add table inet " + spec_.table + "\n";
  // "add set" does not fail merely because the name already exists, so success alone does not
  // prove that this call made the set; hence the second look below.
  script += "add set " + spec_.Ref() + " { " + setBody(spec_, "; ") + "; }\n";
  if (auto made = run("add set " + spec_.Ref(), script); !made) return Failure(made.error());
  // Whatever raced us to the name must be of our kind too.
  info = socket_.GetSet(spec_.table, spec_.name);
  if (!info) return Failure(info.error());
  if (!*info) return Failure("nft set " + spec_.Ref() + " vanished right after it was created");
  if (auto ok = checkAdoptable(spec_, **info); !ok) return Failure(ok.error());
  if (auto noted = noteHandles(**info); !noted) return Failure(noted.error());
  return true;
}

// Both numbers are needed to recognise the set later: a set's handle counts within its table, so a
// remade table could give a new set the old number.
Result<> NftSet::noteHandles(const SetInfo& info) {
  auto table = socket_.TableHandle(spec_.table);
  if (!table) return Failure(table.error());
  tableHandle_ = table->value_or(0);
  handle_ = info.handle;
  return {};
}

Result<bool> NftSet::Ensure() {
  std::lock_guard lock(mutex_);
  return ensure();
}

// Asks whether the very set noted by ensure is still there, not just its name. If a firewall
// reload makes it again, handle 4 may become 9 and the answer is false although GetSet finds it.
// The noted handles are left alone; a later Ensure brings them up to date.
Result<bool> NftSet::Exists() {
  std::lock_guard lock(mutex_);
  auto info = socket_.GetSet(spec_.table, spec_.name);
  if (!info) return Failure(info.error());
  if (!info->has_value() || (*info)->handle != handle_) return false;
  auto table = socket_.TableHandle(spec_.table);
  if (!table) return Failure(table.error());
  // A missing table is an empty optional, which equals no number, so it gives false too.
  return *table == tableHandle_;
}

// Counts once per call: a failed command is counted as a failure here, and otherwise the parse
// decides. The lock is kept through the parse.
Result<std::vector<std::string>> NftSet::List() {
  std::lock_guard lock(mutex_);
  const std::string list = "list set " + spec_.Ref();
  auto listed = run(list, list + "\n");
  if (!listed) return counted<std::vector<std::string>>(Failure(listed.error()), Op::List);
  return counted(ParseSetElements(*listed), Op::List);
}

// The address is parsed before the lock, so malformed input never waits behind a long replace. A
// missing set is an error from find, not the answer false.
Result<bool> NftSet::HasIp(const std::string& ip) {
  auto key = addressBytes(spec_.family, ip);
  if (!key) return counted<bool>(Failure(key.error()), Op::Test);
  std::lock_guard lock(mutex_);
  auto found = find(*key);
  if (!found) return counted<bool>(Failure(found.error()), Op::Test);
  return counted<bool>(*found == Found::Member, Op::Test);
}

// Straight over netlink, one small transaction: libnftables would parse a
// command and fetch its cache first, several times the CPU of the change.
Result<> NftSet::AddIp(const std::string& ip) {
  auto key = addressBytes(spec_.family, ip);
  if (!key) return counted<void>(Failure(key.error()), Op::Add);
  std::lock_guard lock(mutex_);
  auto err = socket_.AddElement(spec_.table, spec_.name, keyOf(*key));
  if (!err) return counted<void>(Failure(err.error()), Op::Add);
  // Adding a member already present also gives 0, so repeats are successes and fire the callback
  // again.
  if (*err == 0) return changed({}, Op::Add);
  const std::string what = "nft add element " + spec_.Ref() + " { " + ip + " }";
  if (*err == ENOENT) return counted<void>(Failure(what + ": the set does not exist"), Op::Add);
  // The kernel answers ENFILE when a set has reached its size; the message gives the configured
  // limit, since the errno's own text speaks of open files.
  if (*err == ENFILE)
    return counted<void>(
        Failure(what + ": the set is full (size " + std::to_string(spec_.maxelem.value_or(0)) + ")"),
        Op::Add);
  return counted<void>(Failure(Error::FromErrno(what, *err)), Op::Add);
}

// Over netlink too. Deleting a non-member fails its transaction, whose abort
// costs the kernel milliseconds, so a member is deleted only when just found;
// a delete that still fails with ENOENT is a success when the member is then
// absent from a set that exists (someone outside removed it in between).
Result<> NftSet::RemoveIp(const std::string& ip) {
  auto key = addressBytes(spec_.family, ip);
  if (!key) return counted<void>(Failure(key.error()), Op::Remove);
  std::lock_guard lock(mutex_);
  // Lookup and delete share one hold of the lock, so another caller of this object cannot slip
  // between them; only a change made outside it can.
  auto found = find(*key);
  if (!found) return counted<void>(Failure(found.error()), Op::Remove);
  // Removing an absent address is a success, so a repeated request ends the same way, callback
  // included.
  if (*found == Found::NotMember) return changed({}, Op::Remove);
  auto err = socket_.DeleteElement(spec_.table, spec_.name, keyOf(*key));
  if (!err) return counted<void>(Failure(err.error()), Op::Remove);
  // Three outcomes follow the second lookup: a missing set is find's error, an absent member is
  // success, and a member that is present again leaves err at ENOENT, which the check below
  // reports as a failure.
  if (*err == ENOENT) {
    found = find(*key);
    if (!found) return counted<void>(Failure(found.error()), Op::Remove);
    if (*found == Found::NotMember) return changed({}, Op::Remove);
  }
  if (*err != 0)
    return counted<void>(Failure(Error::FromErrno("nft delete element " + spec_.Ref() + " { " + ip + " }", *err)),
                         Op::Remove);
  return changed({}, Op::Remove);
}

// Turns "no set" into an error, so callers have only member or not member to tell apart. They hold
// mutex_, because the socket carries one exchange at a time.
Result<NftSet::Found> NftSet::find(const std::array<std::uint8_t, 16>& key) {
  auto found = socket_.FindElement(spec_.table, spec_.name, keyOf(key));
  if (found && *found == Found::NoSet) return Failure("nft set " + spec_.Ref() + " does not exist");
  return found;
}

// A view into the caller's array, which must outlive it. IPv4 gets the first 4 of the 16 bytes;
// passing the zero tail too would give a key of the wrong length.
std::span<const std::uint8_t> NftSet::keyOf(const std::array<std::uint8_t, 16>& key) const {
  return {key.data(), keyLen()};
}

std::size_t NftSet::keyLen() const { return spec_.family == Family::Ipv4 ? 4 : 16; }

// A batch of one, so a single set gets the same checks, locking and counting as several. The local
// outlives the call that views it.
Result<> NftSet::Replace(std::span<const std::string_view> members) {
  const Replacement one{this, members};
  return ReplaceAll(std::span(&one, 1));
}

// The text is itself an nft script: it declares the set, flushes it and adds the members, so
// loading it gives the saved contents whatever the set held before. The kernel is asked for the
// members rather than a copy kept here. This is not counted as a List.
Result<std::string> NftSet::Save() {
  std::lock_guard lock(mutex_);
  const std::string list = "list set " + spec_.Ref();
  auto listed = run(list, list + "\n");
  if (!listed) return Failure(listed.error());
  auto members = ParseSetElements(*listed);
  if (!members) return Failure(members.error());
  std::vector<std::string_view> views(members->begin(), members->end());
  std::string text = "table inet " + spec_.table + " {\n\tset " + spec_.name + " {\n\t\t" +
                     setBody(spec_, "\n\t\t") + "\n\t}\n}\n";
  appendReplace(text, spec_, views);
  return text;
}

// Accepts the exact layout Save writes and refuses other text, so nothing beyond this set's
// declaration, flush and members gets through. The returned views point into text, which must
// outlive them.
Result<std::vector<std::string_view>> SavedMembers(std::string_view text, const SetSpec& spec) {
  const std::string ref = spec.Ref();
  const std::string head = "table inet " + spec.table + " {\n\tset " + spec.name + " {\n";
  // Begins with the newline after the set's closing brace, so the match covers the end of the
  // declaration and the flush together.
  const std::string flush = "\n}\nflush set " + ref + "\n";
  if (!text.starts_with(head)) return Failure("it does not start with the declaration of set " + ref);
  const auto body = text.find(flush);
  if (body == std::string_view::npos) return Failure("it holds no \"flush set " + ref + "\" line");
  // The declaration's own lines: the set's type and size only.
  for (std::string_view decl = text.substr(head.size(), body - head.size()); !decl.empty();) {
    const auto end = decl.find('\n');
    const std::string_view line = decl.substr(0, end);
    decl.remove_prefix(end == std::string_view::npos ? decl.size() : end + 1);
    if (line != "\t}" && !line.starts_with("\t\ttype ") && !line.starts_with("\t\tsize "))
      return Failure("its declaration holds \"" + std::string(line) + "\"");
  }
  text.remove_prefix(body + flush.size());
  std::vector<std::string_view> members;
  // Nothing after the flush is a set saved empty, not an error.
  if (text.empty()) return members;
  const std::string add = "add element " + ref + " { ";
  if (!text.starts_with(add) || !text.ends_with(" }\n"))
    return Failure("after the flush comes no \"" + add + "...}\" line");
  text = text.substr(add.size(), text.size() - add.size() - 3);
  for (;;) {
    // On the last member end is npos, and substr then takes the rest. An empty piece, as from a
    // doubled separator, fails CheckAddress.
    const auto end = text.find(", ");
    const std::string_view member = text.substr(0, end);
    if (auto ok = CheckAddress(spec.family, member); !ok) return Failure(ok.error());
    members.push_back(member);
    if (end == std::string_view::npos) return members;
    text.remove_prefix(end + 2);
  }
}

// Looks by name alone over a socket of its own, without an NftSet. Unlike NftSet::Exists it
// compares no handles, and a set of the wrong kind also counts as existing.
Result<bool> SetExists(const SetSpec& spec) {
  auto socket = NetfilterSocket::Open();
  if (!socket) return Failure(socket.error());
  auto info = socket->GetSet(spec.table, spec.name);
  if (!info) return Failure(info.error());
  return info->has_value();
}

// Replaces several sets in one transaction, so either all get their new members or none does.
// Parsing and ordering come first, then the locks, the send and the tallies. An empty list
// succeeds without touching the kernel.
Result<> ReplaceAll(std::span<const Replacement> sets) {
  if (sets.empty()) return {};
  // Every line checked, and made the key the kernel takes, before any lock.
  std::vector<std::vector<std::uint8_t>> keys(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& r = sets[i];
    const std::size_t keyLen = r.set->keyLen();
    // One flat buffer per set, with member m at m times keyLen: three IPv4 members take 12 bytes
    // and the last starts at 8. Sized up front, it does not move while the loop fills it.
    keys[i].resize(r.members.size() * keyLen);
    for (std::size_t m = 0; m < r.members.size(); ++m)
      if (auto ok = addressKey(r.set->spec_.family, r.members[m], std::span(keys[i]).subspan(m * keyLen, keyLen));
          !ok)
        return r.set->counted(std::move(ok), Op::Replace);
  }

  // One order for everyone: IPv4 before IPv6, then table, then name.
  std::vector<std::size_t> order(sets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Ties references into the specs, so comparing copies no strings.
  auto key = [&sets](std::size_t i) {
    const SetSpec& s = sets[i].set->spec_;
    return std::tie(s.family, s.table, s.name);
  };
  // Two calls naming the same sets in opposite order would otherwise each take one lock and wait
  // for the other's.
  std::sort(order.begin(), order.end(), [&key](std::size_t a, std::size_t b) { return key(a) < key(b); });
  // After sorting, equal names are neighbours. A set given twice must stop here, before the loop
  // below would lock its mutex_ a second time. This failure is counted against no set.
  for (std::size_t i = 1; i < order.size(); ++i)
    if (key(order[i - 1]) == key(order[i]))
      return Failure("nft replace: set " + sets[order[i]].set->spec_.Ref() + " given twice");

  std::string what = "nft replace of";
  std::vector<SetKeys> batch;
  for (const std::size_t i : order) {
    const SetSpec& spec = sets[i].set->spec_;
    what.append(i == order.front() ? " " : " and ").append(spec.Ref());
    batch.push_back({spec.table, spec.name, sets[i].set->keyLen(), keys[i]});
  }
  // Held until return, so the tallies and callbacks below run before another change to these sets
  // can start.
  std::vector<std::unique_lock<FairMutex>> locks;
  locks.reserve(order.size());
  for (const std::size_t i : order) locks.emplace_back(sets[i].set->mutex_);
  // Any set's socket can carry the transaction: every set's lock is held.
  auto err = sets[order.front()].set->socket_.Replace(batch);
  const char* const which = sets.size() == 1 ? "the set" : "a set";
  Result<> done;
  // An empty err means the exchange itself failed; otherwise it holds the kernel's errno, with 0
  // for success.
  if (!err) {
    done = Failure(what + ": " + err.error().Text());
  } else if (*err == ENOENT) {
    done = Failure(what + ": " + which + " does not exist");
  } else if (*err == ENFILE) {
    done = Failure(what + ": more members than " + which + " can hold" + overSize(sets));
  } else if (*err != 0) {
    done = Failure(Error::FromErrno(what, *err));
  }
  // The shared outcome is booked on each set: one replace of two sets adds one to both, and a
  // failure caused by one set counts as failed for the other too.
  for (const std::size_t i : order) {
    if (done) {
      (void)sets[i].set->changed({}, Op::Replace);
    } else {
      (void)sets[i].set->counted<void>(Failure(done.error()), Op::Replace);
    }
  }
  return done;
}

}  // namespace nft
