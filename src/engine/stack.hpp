// Call stacks for fault reports: taken cheaply where a fault is raised,
// written out later with files, lines, functions and source lines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/stacktrace/stacktrace.hpp>

namespace engine::detail {

struct FaultTrace {
  boost::stacktrace::stacktrace frames;
};

// The stack of the caller's caller and outward: `skip` further frames of
// the caller's own are left out as well.
[[gnu::noinline]] std::shared_ptr<const FaultTrace> captureTrace(std::size_t skip);

// One entry per function up to the connection's first function (a frame
// holding inlined calls gives an entry for each): "file:line (0xaddr)\n",
// then "\tfunction: source line\n" when the source file is readable.
std::string formatTrace(const FaultTrace& trace);

// "engine::Context::Next() const" -> "Next"; a lambda keeps its marker:
// "f()::{lambda(int)#1}::operator()(int) const" -> "{lambda#1}::operator()".
std::string unqualifiedName(std::string_view demangled);

// The name the connection threads start in; the stack ends there.
inline constexpr std::string_view kConnectionEntry = "connectionMain";

}  // namespace engine::detail
