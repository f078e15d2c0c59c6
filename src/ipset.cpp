#include "ipset.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// ---- running the tool ----

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Result<> makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failure(Error::FromErrno("pipe2", errno));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return {};
}

// A started child that is always reaped: if the run is abandoned before its
// end was collected, the child is killed so that reaping cannot hang.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  Result<int> Wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno != EINTR) {
        int err = errno;
        pid_ = -1;  // not ours to reap any more
        return Failure(Error::FromErrno("waitpid", err));
      }
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() : status_(::posix_spawn_file_actions_init(&fa_)) {}
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (status_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  int Status() const { return status_; }  // 0, or why it could not be made
  posix_spawn_file_actions_t* Get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int status_;
};

class SpawnAttr {
 public:
  SpawnAttr() : status_(::posix_spawnattr_init(&attr_)) {}
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (status_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  int Status() const { return status_; }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int status_;
};

constexpr std::string_view toolName = "ipset";

// The tool's absolute path from this moment's PATH: the first entry holding an
// executable regular file named "ipset" wins; if that entry is relative, the
// run is refused rather than start whatever the working directory holds.
Result<std::string> findTool() {
  const char* path = std::getenv("PATH");
  if (path != nullptr && path[0] != '\0') {
    std::string_view rest(path);
    for (;;) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      std::string dir = entry.empty() ? std::string(".") : std::string(entry);
      std::string candidate = dir + "/" + std::string(toolName);
      struct stat st {};
      if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 &&
          S_ISREG(st.st_mode)) {
        if (dir[0] != '/')
          return Failure("exec: \"ipset\": cannot run executable found relative to current directory");
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Failure("exec: \"ipset\": executable file not found in $PATH");
}

// Feeds the input and reads both pipes until both are at their end, whichever
// the child serves first, so that a child writing a lot to both (or reading
// slowly) never blocks for good.
Result<> collect(Fd& in, std::string_view input, Fd& out, Fd& err, std::string& outText,
                 std::string& errText) {
  std::array<char, 65536> buf;
  while (out.Open() || err.Open()) {
    std::array<pollfd, 3> fds{{{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}, {in.Get(), POLLOUT, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Failure(Error::FromErrno("poll", errno));
    }
    std::array<std::pair<Fd*, std::string*>, 2> sinks{{{&out, &outText}, {&err, &errText}}};
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        sinks[i].second->append(buf.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        sinks[i].first->Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Failure(Error::FromErrno("read", errno));
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t put = ::write(in.Get(), input.data(), input.size());
      if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
      // A tool that stops reading early gets the rest of its input cut off
      // (EPIPE); its exit status tells the outcome.
      if (input.empty() || (put < 0 && errno != EINTR && errno != EAGAIN)) in.Close();
    }
  }
  return {};
}

std::string signalText(int sig, bool coreDumped) {
  const char* description = ::sigdescr_np(sig);
  std::string text = description != nullptr ? description : "signal " + std::to_string(sig);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "signal: " + text + (coreDumped ? " (core dumped)" : "");
}

}  // namespace

IpsetRun runIpsetCommand(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  IpsetRun run;
  auto fail = [&run](Error error) {
    run.Stdout.clear();
    run.Err = Failure(std::move(error));
    return std::move(run);
  };

  Result<std::string> tool = findTool();
  if (!tool) return fail(tool.error());

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (input) {
    // A tool that exits before reading all its input must cost a failed
    // write (EPIPE), not the agent: SIGPIPE's default action ends a process.
    static std::once_flag ignorePipeSignal;
    std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
    if (auto r = makePipe(inRead, inWrite); !r) return fail(r.error());
    // Non-blocking, so a slow reader never stalls the collection of output.
    ::fcntl(inWrite.Get(), F_SETFL, O_NONBLOCK);
  }
  if (auto r = makePipe(outRead, outWrite); !r) return fail(r.error());
  if (auto r = makePipe(errRead, errWrite); !r) return fail(r.error());

  SpawnActions actions;
  SpawnAttr attr;
  posix_spawn_file_actions_t* fa = actions.Get();
  // The tool starts clean: the null device or our pipe as input, our pipes as outputs,
  // no other descriptor of the agent, default signal handling, none blocked.
  // Only an ignored disposition survives exec, so only the signals a
  // process commonly ignores are reset: one sigaction each in the child.
  sigset_t reset, none;
  sigemptyset(&reset);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU, SIGXFSZ})
    sigaddset(&reset, sig);
  sigemptyset(&none);
  int rc = actions.Status();
  if (rc == 0) rc = attr.Status();
  if (rc == 0) {
    rc = input ? ::posix_spawn_file_actions_adddup2(fa, inRead.Get(), 0)
               : ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, outWrite.Get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, errWrite.Get(), 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.Get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.Get(), &reset);
  if (rc != 0) return fail(Error::FromErrno("posix_spawn", rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  std::string argv0(toolName);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, tool->c_str(), fa, attr.Get(), argv.data(), environ);
  if (rc != 0) return fail(Error::FromErrno("posix_spawn " + *tool, rc));
  Child child(pid);
  inRead.Close();
  outWrite.Close();
  errWrite.Close();

  if (auto r = collect(inWrite, input.value_or(""), outRead, errRead, run.Stdout, run.Stderr); !r)
    return fail(r.error());
  Result<int> status = child.Wait();
  if (!status) return fail(status.error());

  run.Ended = true;
  if (WIFEXITED(*status)) {
    if (WEXITSTATUS(*status) == 0) return run;
    return fail(Error("exit status " + std::to_string(WEXITSTATUS(*status))));
  }
  if (WIFSIGNALED(*status)) return fail(Error(signalText(WTERMSIG(*status), WCOREDUMP(*status))));
  return fail(Error("wait status " + std::to_string(*status)));
}

// ---- the handle ----

Result<std::unique_ptr<IpSet>> NewIpSet(const std::string& name) {
  std::unique_ptr<IpSet> set(new IpSet(name));
  if (auto r = set->Create(); !r) return Failure(r.error());
  return set;
}

Result<std::unique_ptr<IpSet>> NewTemporaryIpSet() { return NewIpSet(RandStringBytes(16)); }

Result<> IpSet::Create() { return runIpsetCommand({"create", Name_, "hash:ip", "-exist"}).Err; }

Result<std::vector<std::string>> IpSet::List() {
  std::lock_guard lock(mutex);
  IpsetRun run = runIpsetCommand({"list", Name_, "-output", "xml"});
  if (!run.Err) return Failure(run.Err.error());
  return parseIpsetListing(run.Stdout);
}

Result<bool> IpSet::HasIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  IpsetRun run = runIpsetCommand({"test", Name_, ip});
  if (run.Err) return true;
  if (run.Ended) return false;
  return Failure(run.Err.error());
}

Result<> IpSet::AddIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  return runIpsetCommand({"add", Name_, ip, "-exist"}).Err;
}

Result<> IpSet::RemoveIp(const std::string& ip) {
  std::lock_guard lock(mutex);
  return runIpsetCommand({"del", Name_, ip, "-exist"}).Err;
}

Result<> IpSet::RestoreIps(std::span<const std::string_view> ips) {
  std::string script;
  script.reserve(ips.size() * (Name_.size() + 21));
  for (std::string_view ip : ips) {
    if (ip.find_first_of(" \t\r\n\v\f") != std::string_view::npos)
      return Failure("restore: address holds white space: " + std::string(ip));
    script.append("add ").append(Name_).append(" ").append(ip).append("\n");
  }
  std::lock_guard lock(mutex);
  return runIpsetCommand({"restore", "-exist"}, script).Err;
}

Result<> IpSet::Swap(IpSet& other) {
  std::lock_guard own(mutex);
  std::lock_guard theirs(other.mutex);
  return runIpsetCommand({"swap", other.Name_, Name_}).Err;
}

// No lock: only used on a temporary set that no other task can reach.
Result<> IpSet::Destroy() { return runIpsetCommand({"destroy", Name_}).Err; }

// ---- the XML listing ----

namespace {

// Collects what libxml2 reports on this thread while one parse runs, instead
// of letting it print to stderr; the handler is per thread in libxml2, so
// parses on several threads keep their reports apart.
class ParseErrors {
 public:
  ParseErrors() : savedFn_(xmlStructuredError), savedCtx_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(this, &ParseErrors::handle);
  }
  ParseErrors(const ParseErrors&) = delete;
  ParseErrors& operator=(const ParseErrors&) = delete;
  ~ParseErrors() { xmlSetStructuredErrorFunc(savedCtx_, savedFn_); }

  Error First(std::string_view fallback) const {
    return Error(first_.empty() ? std::string(fallback) : first_);
  }

 private:
  static void handle(void* self, xmlErrorPtr error) {
    auto* errors = static_cast<ParseErrors*>(self);
    if (error == nullptr || error->level < XML_ERR_ERROR || !errors->first_.empty()) return;
    std::string text = error->message != nullptr ? error->message : "XML parse error";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    errors->first_ = std::move(text);
  }

  xmlStructuredErrorFunc savedFn_;
  void* savedCtx_;
  std::string first_;
};

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};
struct XPathCtxFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

// Text and CDATA inside the element, at any depth, in document order.
// Comments and processing instructions are skipped, and so are references to
// entities declared by the document itself: the tool declares none, and
// expanding them would let a tiny input grow without bound.
void appendTextContent(const xmlNode* root, std::string& out) {
  const xmlNode* node = root->children;
  while (node != nullptr) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr)
      out.append(reinterpret_cast<const char*>(node->content));
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    if (node == root) break;
    node = node->next;
  }
}

bool onlyXmlBlanks(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> parseIpsetListing(std::string_view xml) {
  // Nothing written (or only line ends) is an empty document, not a fault.
  if (onlyXmlBlanks(xml)) return std::vector<std::string>{};
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) return Failure("XML listing too large");

  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });

  ParseErrors errors;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return Failure("xmlNewParserCtxt: out of memory");
  // Strict, never reaching out: no recovery, no network, no external DTD or
  // entity loading; blanks kept; the declared encoding decides.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()),
                                                         nullptr, nullptr, XML_PARSE_NONET));
  if (!doc || !ctxt->wellFormed) return Failure(errors.First("XML parse error"));

  std::unique_ptr<xmlXPathContext, XPathCtxFree> xpath(xmlXPathNewContext(doc.get()));
  if (!xpath) return Failure(errors.First("xmlXPathNewContext: out of memory"));
  std::unique_ptr<xmlXPathObject, XPathObjFree> found(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("//members/member/elem"), xpath.get()));
  if (!found) return Failure(errors.First("XPath evaluation failed"));

  std::vector<std::string> members;
  const xmlNodeSet* nodes = found->nodesetval;
  if (nodes == nullptr) return members;
  members.reserve(static_cast<std::size_t>(nodes->nodeNr));
  for (int i = 0; i < nodes->nodeNr; ++i) {
    std::string text;
    appendTextContent(nodes->nodeTab[i], text);
    members.push_back(std::move(text));
  }
  return members;
}
