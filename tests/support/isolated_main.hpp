// The end of the test mains that first set up a private namespace of their
// own (network, mount): a CI machine must allow it, so there (CI=true) a
// failed set-up fails the run at once; elsewhere the tests run and those
// that need the namespace skip.
#pragma once

#include <string>
#include <string_view>

// unavailable: why the set-up failed, empty when it worked; need: what the
// tests need, for the message ("kernel tests need a private network namespace").
int RunTestsUnlessCiLacks(int argc, char** argv, const std::string& unavailable, std::string_view need);
