// A small program with each thing the hardening flags act on, so that the
// binary check can be shown to find every protection missing: a stack
// buffer (its canary) larger than a page (probed page by page, so that the
// frame cannot jump over the guard page), which a libc call fills to a
// length only the run decides (the fortified call); and calls into libc
// (bound at start-up).
#include <unistd.h>

#include <cstddef>

int main(int argc, char**) {
  char block[16384];
  const ssize_t got = read(0, block, static_cast<std::size_t>(argc) * 4096);
  return got > 0 ? block[got - 1] : 0;
}
