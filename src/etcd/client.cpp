/*
 * Talks to an etcd cluster through its JSON gateway: reads the keys under a prefix as one
 * snapshot, and follows later changes to them as a stream of events. Both go through post, which
 * runs one blocking libcurl POST and either collects the body or hands its bytes on as they
 * arrive. The two public calls start at the endpoint current_ points to, ask it for a token when a
 * user is configured, and move current_ on when that endpoint fails. The stopped callback is
 * polled during transfers and between tries, so a caller can end either call from outside.
 */
#include "etcd/client.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace etcd {

// Kept apart from other errors because trying another endpoint cannot help: ReadPrefix returns it
// at once, and callers can test for it with Is.
const Error Compacted("etcd: the revision asked for has been compacted");

namespace {

using Json = nlohmann::json;

// Once, before main and before any other thread, as the sync request does
// (curl_global_init counts its callers).
const CURLcode curlGlobalInit = curl_global_init(CURL_GLOBAL_DEFAULT);

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr long kRequestLimitSeconds = 30;  // a page of keys, a token: never a watch
constexpr std::size_t kPageSize = 10'000;  // keys per read: well under the gateway's message limit
// gRPC's "Unauthenticated", OutOfRange: etcd's answers a caller tells apart.
constexpr int kOutOfRange = 11;

// etcd writes 64-bit numbers as JSON strings (and a few as numbers).
std::int64_t number(const Json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  // Neither a number nor a string counts as 0, and so does text that from_chars cannot read or
  // that overflows, since n then keeps its 0. Callers therefore take 0 to mean absent.
  if (!j.is_string()) return 0;
  const auto& s = j.get_ref<const std::string&>();
  std::int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// The reason etcd gave in a refusal's body ({"error": ..., "code": N,
// "message": ...}, or a stream's {"error": {"grpc_code": N, "message": ...}}).
Error refusal(const std::string& endpoint, long status, const Json& body) {
  // Points at whichever object holds the message. With {"error": {"grpc_code": 11, ...}} that is
  // the inner object; with {"error": "text", "code": 11, ...} the error is a string, so the body
  // itself is used.
  const Json* e = &body;
  if (body.contains("error") && body["error"].is_object()) e = &body["error"];
  const std::string message = e->value("message", std::string());
  const int code = e->contains("code") ? static_cast<int>(number((*e)["code"]))
                                       : static_cast<int>(number(e->value("grpc_code", Json(0))));
  // The code alone is not enough: etcd also answers OutOfRange for a revision still in the future,
  // so the message must speak of compaction too.
  if (code == kOutOfRange && message.find("compacted") != std::string::npos) return Compacted;
  if (message.empty()) return Error(fmt::format("etcd {}: answered {}", endpoint, status));
  return Error(fmt::format("etcd {}: {}", endpoint, message));
}

// What one transfer's callbacks share.
struct Transfer {
  // Borrowed pointers: they only need to live until curl_easy_perform returns, which is within
  // post.
  const std::function<bool()>* stopped;
  const std::function<bool(std::string_view)>* onData;
  std::string* body;
  // Lets post tell a transfer the caller ended on purpose from a real write error, as libcurl
  // reports both as CURLE_WRITE_ERROR.
  bool refusedByCaller = false;
};

// Returning a count other than n makes libcurl abandon the transfer, which is how a false from
// onData ends a stream. An empty onData means the bytes are gathered in body instead.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.onData != nullptr && *t.onData) {
    if (!(*t.onData)(std::string_view(data, n))) {
      t.refusedByCaller = true;
      return 0;
    }
    return n;
  }
  t.body->append(data, n);
  return n;
}

// Called about once a second, and more often while data flows.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  // Anything but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return (*t.stopped)() ? 1 : 0;
}

// Splits a stream of JSON objects (the gateway's one per answer) as they
// arrive: whole objects out, a partial one kept for the next bytes.
class ObjectSplitter {
 public:
  // Goes byte by byte, and its state lasts between calls, so an object may be cut anywhere. Fed
  // {"a":"} it keeps all seven bytes, since the last brace is inside a string; fed "} and a line
  // end next, it hands out {"a":"}"} and drops the line end. The view given to each is valid only
  // during that call. Returns false as soon as each does, leaving the rest of the bytes unread.
  template <class Each>
  bool Feed(std::string_view bytes, Each each) {
    for (const char c : bytes) {
      if (depth_ == 0 && c != '{') continue;  // the line ends between objects
      pending_.push_back(c);
      // Inside a string braces do not count, and an escaped quote does not end it.
      if (inString_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          inString_ = false;
        continue;
      }
      if (c == '"')
        inString_ = true;
      else if (c == '{')
        ++depth_;
      else if (c == '}' && --depth_ == 0) {
        const bool more = each(std::string_view(pending_));
        pending_.clear();
        if (!more) return false;
      }
    }
    return true;
  }

 private:
  std::string pending_;
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
};

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 8. EVP_EncodeBlock also writes a
  // closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Failure("etcd: not base64: " + std::string(text));
  std::string out(3 * text.size() / 4, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Failure("etcd: not base64: " + std::string(text));
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  // For "YQ==" n is 3 and two padding signs are taken off, leaving the one byte "a".
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The first key after all those with the prefix, for use as an exclusive range end: the last byte
// below 0xff is raised by one and what follows it dropped. "a/" gives "a0", and "a" followed by
// 0xff gives "b". With no such byte, as for an empty prefix, the result is a single zero byte,
// which etcd reads as no upper end.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Compared as unsigned, because where char is signed 0xff would be -1 and pass as smaller.
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// A fleet's agents start on different members, so that no one member
// streams every watch.
Client::Client(Config config) : config_(std::move(config)) {
  std::random_device seed;
  // The check for an empty list keeps the remainder from dividing by zero.
  current_ = config_.endpoints.empty() ? 0 : seed() % config_.endpoints.size();
}

std::string Client::Endpoint() const {
  if (config_.endpoints.empty()) return {};
  // current_ may hold the endpoint count itself, as a failed try stores at + 1; the remainder
  // brings it back. With three endpoints, a failure at 2 stores 3, which reads as 0.
  return config_.endpoints[current_.load() % config_.endpoints.size()];
}

// Runs one request to its end on the calling thread. Any HTTP status is an answer, not a failure,
// and so is a transfer cut short by stopped or onData, whose body may be partial. Callers must
// therefore check stopped and the status before they rely on the body.
Result<Client::Answer> Client::post(const std::string& endpoint, const std::string& path,
                                    const std::string& body, const std::string& token,
                                    const std::function<bool()>& stopped,
                                    const std::function<bool(std::string_view)>& onData, bool stream) {
  if (curlGlobalInit != CURLE_OK) return Failure("etcd: libcurl could not be set up");
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return Failure("etcd: libcurl could not make a handle");
  CURL* e = easy.get();
  const std::string url = endpoint + path;
  std::unique_ptr<curl_slist, SlistCleanup> headers;
  auto header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // On failure the old list stays owned and the line is left out. On success the returned head
    // is the same pointer once the list has entries, so it is released first; reset alone would
    // free the list just grown.
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  header("Content-Type: application/json");
  // A member cut off from the cluster's leader ends its watches instead of
  // keeping them open and silent.
  header("Grpc-Metadata-hasleader: true");
  if (!token.empty()) header("Authorization: " + token);

  Answer answer;
  Transfer transfer{&stopped, &onData, &answer.body};
  char why[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");  // the cluster is reached directly
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy the body, nor the header list or the error buffer: all of them must
  // outlive curl_easy_perform.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connectTimeout.count()));
  // A watch has no total time limit; the keepalive probes below are what notice a peer that is
  // gone.
  if (!stream) curl_easy_setopt(e, CURLOPT_TIMEOUT, kRequestLimitSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 10L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 5L);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, why);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  // Without this libcurl never calls onProgress, and stopped would go unnoticed while a stream is
  // silent.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  if (!config_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config_.caFile.c_str());
  if (!config_.certFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, config_.certFile.c_str());
  if (!config_.keyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, config_.keyFile.c_str());

  const CURLcode done = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  // stopped is asked again here, so it must stay true once it has been true; otherwise the abort
  // is reported as a failure.
  if (done == CURLE_OK || (done == CURLE_WRITE_ERROR && transfer.refusedByCaller) ||
      (done == CURLE_ABORTED_BY_CALLBACK && stopped()))
    return answer;
  const std::string cause = why[0] != '\0' ? std::string(why) : std::string(curl_easy_strerror(done));
  return Failure(fmt::format("etcd {}: {}", endpoint, cause));
}

Result<std::string> Client::token(const std::string& endpoint, const std::function<bool()>& stopped) {
  // No user means no request, and the empty token makes post leave out the Authorization header.
  if (config_.user.empty()) return std::string();
  const Json ask = {{"name", config_.user}, {"password", config_.password}};
  auto answer = post(endpoint, "/v3/auth/authenticate", ask.dump(), "", stopped);
  if (!answer) return Failure(answer.error());
  // The false makes bad JSON come back as a discarded value instead of an exception.
  const Json body = Json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || body.is_discarded() || !body.contains("token"))
    return Failure(refusal(endpoint, answer->status, body.is_discarded() ? Json::object() : body));
  return body["token"].get<std::string>();
}

// Reads the keys in pages, without their values, all from one endpoint and with one token. 25,000
// keys take three requests, of 10,000, 10,000 and 5,000.
Result<Snapshot> Client::readFrom(const std::string& endpoint, const std::function<bool()>& stopped) {
  auto auth = token(endpoint, stopped);
  if (!auth) return Failure(auth.error());
  Snapshot snapshot;
  std::string from = config_.prefix;
  const std::string end = Base64Encode(PrefixEnd(config_.prefix));
  for (;;) {
    Json ask = {{"key", Base64Encode(from)}, {"range_end", end},       {"keys_only", true},
                {"limit", kPageSize},        {"sort_order", "ASCEND"}, {"sort_target", "KEY"}};
    // The first page sets the revision and later pages ask for the same one, so that changes made
    // between requests cannot mix into the snapshot.
    if (snapshot.revision != 0) ask["revision"] = std::to_string(snapshot.revision);
    auto answer = post(endpoint, "/v3/kv/range", ask.dump(), *auth, stopped);
    if (!answer) return Failure(answer.error());
    // Checked before parsing, because post returns a stopped transfer as an answer with whatever
    // had arrived.
    if (stopped()) return Failure("etcd: stopped");
    const Json body = Json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) return Failure(fmt::format("etcd {}: an answer that is no JSON", endpoint));
    if (answer->status != 200) return Failure(refusal(endpoint, answer->status, body));
    if (snapshot.revision == 0) snapshot.revision = number(body["header"]["revision"]);
    const Json& kvs = body.contains("kvs") ? body["kvs"] : Json::array();
    for (const Json& kv : kvs) {
      auto key = Base64Decode(kv.value("key", std::string()));
      if (!key) return Failure(key.error());
      snapshot.keys.push_back(std::move(*key));
    }
    // An empty page ends the loop even if more is set, as there would be no new last key to go on
    // from.
    if (!body.value("more", false) || kvs.empty()) return snapshot;
    from = snapshot.keys.back() + '\0';  // the next key after the last one read
  }
}

// Tries each endpoint at most once. A success leaves current_ alone, so the next call begins with
// the endpoint that worked.
Result<Snapshot> Client::ReadPrefix(const std::function<bool()>& stopped) {
  const std::size_t n = config_.endpoints.size();
  std::string failures;
  for (std::size_t tried = 0; tried < n && !stopped(); ++tried) {
    const std::size_t at = current_.load() % n;
    auto read = readFrom(config_.endpoints[at], stopped);
    if (read || read.error().Is(Compacted)) return read;
    failures += (failures.empty() ? "" : "; ") + read.error().Text();
    current_.store(at + 1);
  }
  // No try failed: stopped was already true, or there are no endpoints.
  if (failures.empty()) return Failure("etcd: stopped");
  return Failure(failures);
}

// Blocks while the watch stands. Events come from revision start on, that one included. Other
// endpoints are tried only while none has taken the watch; afterwards an end is returned to the
// caller, who decides where to resume.
Result<> Client::Watch(std::int64_t start, const std::function<void()>& onCreated,
                       const std::function<Result<>(std::span<const Event>)>& onEvents,
                       const std::function<bool()>& stopped) {
  const std::size_t n = config_.endpoints.size();
  const Json ask = {{"create_request",
                     {{"key", Base64Encode(config_.prefix)},
                      {"range_end", Base64Encode(PrefixEnd(config_.prefix))},
                      {"start_revision", std::to_string(start)}}}};
  std::string failures;  // of each endpoint tried, when none took the watch
  for (std::size_t tried = 0; tried < n && !stopped(); ++tried) {
    const std::size_t at = current_.load() % n;
    const std::string& endpoint = config_.endpoints[at];
    auto auth = token(endpoint, stopped);
    if (!auth) {
      failures += (failures.empty() ? "" : "; ") + auth.error().Text();
      current_.store(at + 1);
      continue;
    }
    bool created = false;
    std::optional<Error> ended;  // why the stream was given up, from inside it
    // Made anew for each endpoint, so half an object from a broken stream is never joined to the
    // next one's bytes.
    ObjectSplitter splitter;
    std::vector<Event> events;
    // Handles one whole message. A false travels back through Feed and onWrite and ends the
    // transfer; ended then holds the reason.
    auto onObject = [&](std::string_view text) -> bool {
      const Json message = Json::parse(text, nullptr, false);
      if (message.is_discarded()) {
        ended = Error(fmt::format("etcd {}: a watch answer that is no JSON", endpoint));
        return false;
      }
      if (!message.contains("result")) {
        // The HTTP status is not known inside the stream, hence the 0.
        ended = refusal(endpoint, 0, message);
        return false;
      }
      const Json& result = message["result"];
      // Looked at before created, so that a message carrying both does not reach onCreated.
      if (result.value("canceled", false)) {
        if (number(result.value("compact_revision", Json(0))) != 0)
          ended = Compacted;
        else
          ended = Error(fmt::format("etcd {}: watch cancelled: {}", endpoint,
                                    result.value("cancel_reason", std::string("no reason given"))));
        return false;
      }
      if (result.value("created", false) && !created) {
        created = true;
        onCreated();
      }
      if (!result.contains("events")) return true;
      events.clear();
      for (const Json& e : result["events"]) {
        const Json& kv = e["kv"];
        auto key = Base64Decode(kv.value("key", std::string()));
        if (!key) {
          ended = key.error();
          return false;
        }
        // The gateway leaves out fields with default values, and PUT is the default type, so a
        // missing type means a put. The first member is false only for a deletion.
        events.push_back({e.value("type", std::string("PUT")) != "DELETE", std::move(*key),
                          number(kv.value("mod_revision", Json(0)))});
      }
      // The events vector is reused for the next message, so the span is good only during this
      // call.
      if (auto taken = onEvents(events); !taken) {
        ended = taken.error();
        return false;
      }
      return true;
    };
    auto answer = post(
        endpoint, "/v3/watch", ask.dump(), *auth, stopped,
        [&](std::string_view bytes) { return splitter.Feed(bytes, onObject); }, true);
    // The order matters: a stop may also look like an error or a short answer, and when onObject
    // gives up, post still returns an answer, so ended must be read before the status.
    if (stopped()) return {};
    if (ended) return Failure(*ended);
    if (!answer) {
      current_.store(at + 1);
      if (created) return Failure(answer.error());  // it stood: the caller resumes at once
      failures += (failures.empty() ? "" : "; ") + answer.error().Text();
      continue;
    }
    if (answer->status != 200) {
      failures += (failures.empty() ? "" : "; ") +
                  fmt::format("etcd {}: the watch was answered {}", endpoint, answer->status);
      current_.store(at + 1);
      continue;
    }
    // The stream closed with status 200 and no reason given. current_ stays, so the next call
    // begins with the same endpoint.
    return Failure(fmt::format("etcd {}: the watch ended", endpoint));
  }
  if (failures.empty()) return {};
  return Failure(failures);
}

}  // namespace etcd
