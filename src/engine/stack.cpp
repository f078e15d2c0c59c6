#include "engine/stack.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <backtrace.h>
#include <fmt/format.h>
#include <boost/core/demangle.hpp>

#include "text/ascii.hpp"

namespace engine::detail {

namespace {

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// After "operator" at i: the end of the operator's own symbol, so that its
// brackets are not taken for nesting.
std::size_t skipOperator(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  if (s.substr(i, 2) == "()" || s.substr(i, 2) == "[]") return i + 2;
  const std::size_t start = i;
  while (i < s.size() && std::string_view("<>=!+-*/%^&|~,").find(s[i]) != std::string_view::npos) ++i;
  if (i == start) {  // new, delete, or a conversion such as "operator bool"
    while (i < s.size() && isIdentChar(s[i])) ++i;
    if (s.substr(i, 2) == "[]") i += 2;
  }
  return i;
}

// Positions just after each "::" that is not nested in brackets.
std::vector<std::size_t> topLevelSeparators(std::string_view s) {
  std::vector<std::size_t> seps;
  int depth = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentChar(s[i - 1])) &&
        (i + 8 == s.size() || !isIdentChar(s[i + 8]))) {
      i = skipOperator(s, i + 8);
      continue;
    }
    char c = s[i];
    if (c == '(' || c == '<' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == '}' || c == ']') --depth;
    if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      seps.push_back(i + 2);
      i += 2;
      continue;
    }
    ++i;
  }
  return seps;
}

std::string lambdaMarker(std::string_view component);

// One name component without its arguments, template arguments or a return
// type in front: "void foo<int>(int) const" -> "foo".
std::string bareComponent(std::string_view s) {
  if (s.starts_with("{lambda")) return lambdaMarker(s);
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentChar(s[i - 1]))) {
      end = skipOperator(s, i + 8);
      break;
    }
    if (s[i] == '(' || s[i] == '<' || s[i] == '[' || s[i] == '{') {
      end = i;
      break;
    }
  }
  std::string_view name = s.substr(0, end);
  std::string_view beforeOperator = name.substr(0, name.find("operator"));
  if (std::size_t space = beforeOperator.rfind(' '); space != std::string_view::npos)
    name.remove_prefix(space + 1);
  return std::string(name);
}

std::string lambdaMarker(std::string_view component) {
  std::size_t hash = component.rfind('#');
  if (hash == std::string_view::npos) return "{lambda}";
  return fmt::format("{{lambda{}", component.substr(hash));
}

// A source file split into lines; empty when it cannot be read.
struct SourceFile {
  std::string path;
  bool readable = false;
  std::string text;
  std::vector<std::string_view> lines;

  void load(const std::string& file) {
    path = file;
    lines.clear();
    std::ifstream in(file, std::ios::binary);
    readable = static_cast<bool>(in);
    if (!readable) return;
    std::ostringstream all;
    all << in.rdbuf();
    text = std::move(all).str();
    std::string_view rest = text;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      lines.push_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }

  std::string_view line(std::size_t n) const {
    if (n == 0 || n > lines.size()) return "???";
    return ascii::TrimBlanks(lines[n - 1]);
  }
};

// One function of a frame, as the debug information names it.
struct Location {
  std::string file;
  int line = 0;
  std::string function;
};

void ignoreLookupError(void*, const char*, int) {}

// Called innermost first: an inlined function, then each function it was
// inlined into, then the frame's own function.
int addLocation(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  static_cast<std::vector<Location>*>(data)->push_back(
      {file != nullptr ? file : "", line, function != nullptr ? boost::core::demangle(function) : ""});
  return 0;
}

// The symbol table's name: fully qualified, so lambdas keep their marker,
// where the debug information has only "operator()".
void takeSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = boost::core::demangle(symbol);
}

// One lookup state for the process, safe for concurrent use; libbacktrace
// keeps it for the life of the process.
backtrace_state* lookupState() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, ignoreLookupError, nullptr);
  return state;
}

}  // namespace

std::shared_ptr<const FaultTrace> captureTrace(std::size_t skip) {
  return std::make_shared<const FaultTrace>(FaultTrace{boost::stacktrace::stacktrace(skip + 1, 256)});
}

std::string unqualifiedName(std::string_view demangled) {
  if (demangled.empty()) return "???";
  std::vector<std::size_t> seps = topLevelSeparators(demangled);
  std::size_t lastStart = seps.empty() ? 0 : seps.back();
  std::string name = bareComponent(demangled.substr(lastStart));
  if (seps.empty()) return name;
  std::size_t previousStart = seps.size() >= 2 ? seps[seps.size() - 2] : 0;
  std::string_view previous = demangled.substr(previousStart, seps.back() - 2 - previousStart);
  if (previous.starts_with("{lambda")) return fmt::format("{}::{}", lambdaMarker(previous), name);
  return name;
}

std::string formatTrace(const FaultTrace& trace) {
  std::string out;
  auto sink = std::back_inserter(out);
  SourceFile source;
  std::vector<Location> locations;
  for (const auto& frame : trace.frames) {
    const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    locations.clear();
    // A return address points after the call; the call itself is one byte back.
    if (lookupState() != nullptr)
      backtrace_pcinfo(lookupState(), address - 1, addLocation, ignoreLookupError, &locations);
    if (locations.empty()) locations.emplace_back();
    if (lookupState() != nullptr) {
      std::string symbol;
      backtrace_syminfo(lookupState(), address - 1, takeSymbol, ignoreLookupError, &symbol);
      if (!symbol.empty()) locations.back().function = std::move(symbol);  // the frame's own function
    }
    for (const Location& at : locations) {
      if (at.file.empty()) {
        Dl_info info{};
        const char* module = ::dladdr(frame.address(), &info) != 0 ? info.dli_fname : nullptr;
        fmt::format_to(sink, "{}:{} (0x{:x})\n", module != nullptr ? module : "???", at.line, address);
      } else {
        fmt::format_to(sink, "{}:{} (0x{:x})\n", at.file, at.line, address);
        if (at.file != source.path) source.load(at.file);
        if (source.readable)
          fmt::format_to(sink, "\t{}: {}\n", unqualifiedName(at.function),
                         source.line(static_cast<std::size_t>(at.line)));
      }
      if (at.function.find(kConnectionEntry) != std::string::npos) return out;
    }
  }
  return out;
}

}  // namespace engine::detail
