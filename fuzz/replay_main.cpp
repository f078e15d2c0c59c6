// Replays stored fuzz inputs through a target without libFuzzer: every file
// named on the command line, or every file inside a named directory.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz.hpp"
#include "util.hpp"

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& entry : std::filesystem::directory_iterator(p))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(p);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    WriteErr("replay: no inputs given\n");
    return 1;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      WriteErr(fmt::format("replay: cannot read {}\n", p.string()));
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Announced first, so that a crash report follows the name of its input.
    WriteErr(fmt::format("replay: {} ({} bytes)\n", p.filename().string(), data.size()));
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  WriteErr(fmt::format("replay: {} inputs, no fault\n", inputs.size()));
  return 0;
}
