#include "sets/ipset/listing.hpp"

#include <cstring>
#include <mutex>
#include <optional>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

namespace {

// Routes what libxml2 reports on this thread, while one call into it runs,
// to the parse's own first-error slot instead of stderr. The handler is per
// thread in libxml2, so parses on several threads keep their reports apart.
struct FirstError {
  int code = 0;
  std::string text;
};

class ErrorsTo {
 public:
  explicit ErrorsTo(FirstError& first) : savedFn_(xmlStructuredError), savedCtx_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(&first, &ErrorsTo::handle);
  }
  ErrorsTo(const ErrorsTo&) = delete;
  ErrorsTo& operator=(const ErrorsTo&) = delete;
  ~ErrorsTo() { xmlSetStructuredErrorFunc(savedCtx_, savedFn_); }

 private:
  static void handle(void* slot, xmlErrorPtr error) {
    auto& first = *static_cast<FirstError*>(slot);
    if (error == nullptr || error->level < XML_ERR_ERROR || first.code != 0) return;
    std::string text = error->message != nullptr ? error->message : "XML parse error";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    first = {error->code, std::move(text)};
  }

  xmlStructuredErrorFunc savedFn_;
  void* savedCtx_;
};

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const {
    if (c->myDoc != nullptr) xmlFreeDoc(c->myDoc);
    xmlFreeParserCtxt(c);
  }
};

bool isXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Which of the three names on the selected path an element has.
enum class Step : unsigned char { Other, Members, Member, Elem };

Step stepOf(const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  // The path's names carry no namespace, as in the tool's listing.
  if (prefix != nullptr || uri != nullptr) return Step::Other;
  const char* name = reinterpret_cast<const char*>(localname);
  if (std::strcmp(name, "elem") == 0) return Step::Elem;
  if (std::strcmp(name, "member") == 0) return Step::Member;
  if (std::strcmp(name, "members") == 0) return Step::Members;
  return Step::Other;
}

}  // namespace

struct ListingParser::State {
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt;
  std::string blanks;  // leading blanks held back until the first other byte
  FirstError firstError;
  std::string refusal;  // set by the handlers below; stops the parse
  std::vector<Step> open;  // the steps of the elements open now
  // Indexes into members of the elem elements open now: text inside any of
  // them belongs to each (an elem may sit inside another).
  std::vector<std::size_t> capturing;
  std::vector<std::string> members;
  // When set, members go here once no elem is open, and leave the list.
  std::function<void(std::string_view)> sink;

  void Refuse(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    xmlStopParser(ctxt.get());
  }

  static State& of(void* ctx) {
    return *static_cast<State*>(static_cast<xmlParserCtxt*>(ctx)->_private);
  }

  static void startElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int,
                           const xmlChar**, int, int, const xmlChar**) {
    State& s = of(ctx);
    Step step = stepOf(localname, prefix, uri);
    const std::size_t n = s.open.size();
    // On the stack, Elem marks only an elem on the selected path.
    if (step == Step::Elem && !(n >= 2 && s.open[n - 1] == Step::Member && s.open[n - 2] == Step::Members))
      step = Step::Other;
    if (step == Step::Elem) {
      s.capturing.push_back(s.members.size());
      s.members.emplace_back();
    }
    s.open.push_back(step);
  }

  static void endElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    State& s = of(ctx);
    if (s.open.empty()) return;
    if (s.open.back() == Step::Elem) {
      s.capturing.pop_back();
      if (s.sink && s.capturing.empty()) {
        for (const auto& member : s.members) s.sink(member);
        s.members.clear();
      }
    }
    s.open.pop_back();
  }

  static void text(void* ctx, const xmlChar* chars, int len) {
    State& s = of(ctx);
    for (std::size_t i : s.capturing) s.members[i].append(reinterpret_cast<const char*>(chars), len);
  }

  // The tool declares no entities; one declared by the document would be
  // dropped from the text (or grow it without bound) if it were let through.
  static void entityDecl(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
    of(ctx).Refuse(std::string("Entity '") + reinterpret_cast<const char*>(name) + "' declared by the document");
  }

  // A reference the parser could not resolve: only possible once the
  // document names an external DTD, which is never loaded.
  static void reference(void* ctx, const xmlChar* name) {
    of(ctx).Refuse(std::string("Entity '") + reinterpret_cast<const char*>(name) + "' not defined");
  }

  static xmlSAXHandler handler() {
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof h);
    h.initialized = XML_SAX2_MAGIC;
    h.startElementNs = startElement;
    h.endElementNs = endElement;
    h.characters = text;
    h.ignorableWhitespace = text;  // blanks are text too
    h.cdataBlock = text;
    h.entityDecl = entityDecl;
    h.reference = reference;
    return h;
  }

  void Start(std::string_view first) {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { xmlInitParser(); });
    xmlSAXHandler h = handler();
    ErrorsTo errors(firstError);
    // The first bytes go in at creation, where the encoding is detected.
    std::size_t head = std::min<std::size_t>(first.size(), 4);
    ctxt.reset(xmlCreatePushParserCtxt(&h, nullptr, first.data(), static_cast<int>(head), nullptr));
    if (!ctxt) {
      refusal = "xmlCreatePushParserCtxt: out of memory";
      return;
    }
    ctxt->_private = this;
    // Strict, never reaching out: no recovery, no network, no external DTD;
    // blanks kept.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET);
    Push(first.substr(head), false);
  }

  // In pieces of at most 64 KiB, as the tool's output arrives: libxml2
  // moves the unparsed rest of its input as it goes, at a cost that grows
  // with the piece.
  void Push(std::string_view piece, bool last) {
    ErrorsTo errors(firstError);
    do {
      std::size_t n = std::min<std::size_t>(piece.size(), 1 << 16);
      xmlParseChunk(ctxt.get(), piece.data(), static_cast<int>(n), last && n == piece.size() ? 1 : 0);
      piece.remove_prefix(n);
    } while (!piece.empty() && Going());
  }

  // The first error, worded as a parse of the whole text words it: the
  // incremental parse only learns at the end that the root never began or
  // never closed.
  std::string Why() const {
    const xmlChar* inside = ctxt->name;
    if (firstError.code == XML_ERR_DOCUMENT_EMPTY) return "Start tag expected, '<' not found";
    if (firstError.code == XML_ERR_DOCUMENT_END && inside != nullptr)
      return std::string("Premature end of data in tag ") + reinterpret_cast<const char*>(inside);
    return firstError.code != 0 ? firstError.text : "XML parse error";
  }

  bool Going() const { return refusal.empty() && ctxt->wellFormed && ctxt->instate != XML_PARSER_EOF; }
};

ListingParser::ListingParser() : state_(std::make_unique<State>()) {}
ListingParser::ListingParser(std::function<void(std::string_view)> onMember) : ListingParser() {
  state_->sink = std::move(onMember);
}
ListingParser::~ListingParser() = default;

void ListingParser::Feed(std::string_view piece) {
  State& s = *state_;
  if (!s.ctxt) {
    if (!s.refusal.empty()) return;
    std::size_t i = 0;
    while (i < piece.size() && isXmlBlank(piece[i])) ++i;
    if (i == piece.size()) {
      s.blanks.append(piece);
      return;
    }
    if (s.blanks.empty()) return s.Start(piece);
    s.blanks.append(piece);
    return s.Start(std::exchange(s.blanks, std::string()));
  }
  if (s.Going()) s.Push(piece, false);
}

Result<std::vector<std::string>> ListingParser::Finish() {
  State& s = *state_;
  if (!s.ctxt) {
    if (!s.refusal.empty()) return Failure(s.refusal);
    return std::vector<std::string>{};
  }
  if (s.Going()) s.Push({}, true);
  if (!s.refusal.empty()) return Failure(s.refusal);
  if (!s.ctxt->wellFormed) return Failure(s.Why());
  return std::move(s.members);
}

Result<std::vector<std::string>> parseIpsetListing(std::string_view xml) {
  ListingParser parser;
  parser.Feed(xml);
  return parser.Finish();
}
