// The libFuzzer entry points every target defines; the replay driver calls
// the same ones on the stored corpus, so both builds share one source.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
