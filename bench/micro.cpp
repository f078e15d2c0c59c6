// Micro-benchmarks of the hot pieces, each beside a floor that does the bare
// job with a plain library call, so that the ratio survives a noisy machine.
// Pairs are named BM_<piece> and BM_<piece>_Ref.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <libxml/parser.h>
#include <unistd.h>

#include "arp/arp.hpp"
#include "sets/ipset/ipset.hpp"
#include "routes.hpp"
#include "text/json.hpp"
#include "text/logformat.hpp"
#include "text/quote.hpp"
#include "text/validate.hpp"

namespace {

constexpr std::size_t kMembers = 65536;

// 10.0.0.0 upwards: the addresses of a full default-sized set.
const std::vector<std::string>& addresses() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    v.reserve(kMembers);
    for (std::size_t i = 0; i < kMembers; ++i)
      v.push_back(fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255));
    return v;
  }();
  return all;
}

// A listing as the tool writes it for a hash:ip set holding every address.
const std::string& listing() {
  static const std::string xml = [] {
    std::string s =
        "<ipsets>\n<ipset name=\"allowedIps\">\n<type>hash:ip</type>\n<revision>6</revision>\n"
        "<header>\n<family>inet</family>\n<hashsize>16384</hashsize>\n<maxelem>65536</maxelem>\n"
        "<bucketsize>12</bucketsize>\n<initval>0x5ab2c0f1</initval>\n<memsize>1968824</memsize>\n"
        "<references>0</references>\n<numentries>65536</numentries>\n</header>\n<members>\n";
    for (const std::string& a : addresses()) s += fmt::format("<member>\n<elem>{}</elem>\n</member>\n", a);
    s += "</members>\n</ipset>\n</ipsets>\n";
    return s;
  }();
  return xml;
}

// A table in the kernel's layout with ten entries, 10.9.0.2 to 10.9.0.11,
// written once to a temporary file that is removed at exit.
struct ArpFixture {
  std::string path;
  ArpFixture() {
    char dir[] = "/tmp/agent-bench-arp-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/arp";
    std::string table = "IP address       HW type     Flags       HW address            Mask     Device\n";
    for (int i = 2; i <= 11; ++i)
      table += fmt::format("{:<16} 0x1         0x6         02:00:00:00:00:{:02x}     *        v0\n",
                           fmt::format("10.9.0.{}", i), i);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || std::fwrite(table.data(), 1, table.size(), f) != table.size()) std::abort();
    std::fclose(f);
  }
  ~ArpFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
  }
};
const ArpFixture& arpFixture() {
  static const ArpFixture f;
  return f;
}

// ---- validateIpv4 ----

void BM_ValidateIpv4(benchmark::State& state) {
  const std::string ip = "192.168.100.200";
  for (auto _ : state) benchmark::DoNotOptimize(validateIpv4(ip));
}
BENCHMARK(BM_ValidateIpv4);

void BM_ValidateIpv4_Ref(benchmark::State& state) {
  const std::string ip = "192.168.100.200";
  in_addr out{};
  for (auto _ : state) benchmark::DoNotOptimize(::inet_pton(AF_INET, ip.c_str(), &out));
}
BENCHMARK(BM_ValidateIpv4_Ref);

// ---- the quoted-string form (a typical logged path) ----

const std::string kPath = "/allowed-ip/10.20.30.40";

void BM_Quote(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(text::Quote(kPath));
}
BENCHMARK(BM_Quote);

void BM_Quote_Ref(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{:?}", std::string_view(kPath)));
}
BENCHMARK(BM_Quote_Ref);

// ---- one access-log record ----

void BM_AccessRecord(benchmark::State& state) {
  text::AccessRecord r{std::chrono::system_clock::now(),
                       std::chrono::microseconds(1234),
                       404,
                       "127.0.0.1",
                       "GET",
                       "/no/such/route",
                       "",
                       {}};
  for (auto _ : state) benchmark::DoNotOptimize(text::FormatAccessRecord(r, false));
}
BENCHMARK(BM_AccessRecord);

// The same fields through one fmt call with the same local time stamp.
void BM_AccessRecord_Ref(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  const double elapsedMs = 1.234;
  for (auto _ : state) {
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    benchmark::DoNotOptimize(
        fmt::format("[AGENT] {:%Y/%m/%d - %H:%M:%S} | {:3} | {:>11.3f}ms | {:>15} | {:<7} {:?}\n", tm, 404,
                    elapsedMs, "127.0.0.1", "GET", std::string_view("/no/such/route")));
  }
}
BENCHMARK(BM_AccessRecord_Ref);

// ---- the ARP table scan ----

void BM_ArpLookup(benchmark::State& state) {
  const std::string ip = "10.9.0.5";
  const char* path = arpFixture().path.c_str();
  for (auto _ : state) {
    auto mac = lookupArpEntry(path, ip);
    if (!mac) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_ArpLookup);

// Open, read whole, find the address, close: the least a lookup can do.
void BM_ArpLookup_Ref(benchmark::State& state) {
  const char* path = arpFixture().path.c_str();
  char buf[4096];
  for (auto _ : state) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(std::string_view(buf, static_cast<std::size_t>(n)).find("\n10.9.0.5 "));
  }
}
BENCHMARK(BM_ArpLookup_Ref);

// ---- JSON rendering of a full list ----

void BM_JsonList(benchmark::State& state) {
  const allowedIpsResult r{addresses()};
  for (auto _ : state) benchmark::DoNotOptimize(text::EncodeJson(r));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMembers));
}
BENCHMARK(BM_JsonList)->Unit(benchmark::kMicrosecond);

// Plain concatenation without any escaping check: the floor.
void BM_JsonList_Ref(benchmark::State& state) {
  const std::vector<std::string>& all = addresses();
  for (auto _ : state) {
    std::string out = "{\"addresses\":[";
    for (const std::string& a : all) {
      out += '"';
      out += a;
      out += "\",";
    }
    out.back() = ']';
    out += '}';
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMembers));
}
BENCHMARK(BM_JsonList_Ref)->Unit(benchmark::kMicrosecond);

// ---- parsing a full listing ----

void BM_ParseListing(benchmark::State& state) {
  const std::string& xml = listing();
  for (auto _ : state) {
    auto members = parseIpsetListing(xml);
    if (!members || members->size() != kMembers) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(members);
  }
}
BENCHMARK(BM_ParseListing)->Unit(benchmark::kMicrosecond);

// libxml2 building the document alone, without selection or copying out.
void BM_ParseListing_Ref(benchmark::State& state) {
  const std::string& xml = listing();
  for (auto _ : state) {
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (doc == nullptr) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
}
BENCHMARK(BM_ParseListing_Ref)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
