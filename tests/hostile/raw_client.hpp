// A client that sends raw bytes, however malformed, and collects whatever the
// agent answers until it closes; and the status lines found in that answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// Connects to 127.0.0.1:port, sends the bytes (a peer that closes early is
// not an error), ends the sending side, and returns everything read until the
// agent closes or the wait runs out.
std::string RawExchange(int port, std::string_view bytes,
                        std::chrono::milliseconds wait = std::chrono::seconds(20));

// The status codes of every "HTTP/x.y NNN" status line in a reply stream.
std::vector<int> StatusCodes(std::string_view reply);
