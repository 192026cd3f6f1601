// Recursive-descent reader of the .vdx text scene format.
//
// The format is line based but not strictly so: blocks open with "{" and a
// line feed and close with "}" and a line feed; captured shaders are blocks
// written inline as a value and close with a bare "}"; arrays may span lines;
// binary blocks carry raw bytes, line feeds included. With indentation on,
// runs of blanks appear before keywords and before line ends, so blanks
// between tokens are skipped everywhere.
//
// Attribute lines come in two styles that the reader tells apart line by
// line: a quoted (or xX-hex) name followed by the value and ",", or a bare
// name followed by the value alone. A bare name that is one of the statement
// keywords (group, object, transform, flags, ...) reads as that statement.
#include "vdx_reader.h"

#include "safefile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace kel::vdx {

namespace {

// Thrown by Parser::fail and caught in parse and read, which turn it into a ParseError. The offset
// is the byte the message is about, which may lie before the parser's position.
struct Failure {
  std::size_t offset;
  std::string message;
};

// Takes an int so that peek's -1 at the end of the input can be passed in and comes back as -1.
int hexDigit(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Wider than a number on purpose: letters cover 1e5, inf and nan, and they make 12abc one token
// that is refused whole, instead of a 12 with abc left behind.
bool isNumberChar(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// The 0 for an unknown tag is caught in binaryBlock before the tag is stored, so values made by
// the parser are divided by 4 or 8.
std::size_t binaryElementSize(char tag) {
  switch (tag) {
  case 'c':
  case 'f':
  case 'i':
    return 4;
  case 'r':
    return 8;
  default:
    return 0;
  }
}

// Depends on the block kinds standing next to each other in the enumeration, Group first and
// CapturedShader last. A new block kind has to be placed between them.
bool isBlock(Kind kind) {
  return kind >= Kind::Group && kind <= Kind::CapturedShader;
}

bool isShaderValue(const Value &value) {
  return (value.type == Value::Type::Shader || value.type == Value::Type::ShaderLink) &&
         value.shader != nullptr;
}

// The light emitter shader type that type names, or empty when it is none.
std::string_view emitterType(std::string_view type) {
  // The result points into this table and not into the argument, so the Counter can keep it after
  // the node that held the type has been dropped.
  static constexpr std::string_view kTypes[] = {"kel_point_light", "kel_mesh_light"};
  for (const std::string_view known : kTypes)
    if (type == known)
      return known;
  return {};
}

// An array of two or more elements that are not all numbers of one width.
bool isElementArray(const Value &value) {
  // An array of one element is handed over whole. Two is also the count at which Parser::array
  // starts to stream, so walking a tree and reading the bytes treat arrays alike.
  return value.type == Value::Type::Array && value.elements.size() >= 2;
}

// The attribute of an array handed over element by element, without them.
Attribute arrayHead(const Attribute &attribute) {
  // The fields are copied one by one because copying the attribute would copy its elements as
  // well.
  Attribute head;
  head.name = attribute.name;
  head.quoted = attribute.quoted;
  head.offset = attribute.offset;
  head.value.type = Value::Type::Array;
  head.value.offset = attribute.value.offset;
  head.value.elementwise = attribute.value.elementwise;
  return head;
}

// An attribute held whole, to the visitor: a shader that is its whole value
// follows as a block, an array of elements element by element.
void handOverAttribute(const Attribute &attribute, Visitor &visitor) {
  if (isElementArray(attribute.value)) {
    // beginArray and endArray get the same head, which carries no elements; a visitor has to take
    // them from the calls in between.
    const Attribute head = arrayHead(attribute);
    visitor.beginArray(head);
    for (const Value &element : attribute.value.elements)
      visitor.element(element);
    visitor.endArray(head);
    return;
  }
  // The attribute goes first and its shader after it, the order that the parser keeps while
  // streaming and that a visitor may build on.
  visitor.attribute(attribute);
  if (isShaderValue(attribute.value))
    walk(*attribute.value.shader, visitor);
}

// Put together from single bytes, so neither the byte order nor the alignment of the host matters:
// 01 02 00 00 gives 513. The caller makes sure that four bytes can be read.
std::uint32_t le32(const char *p) {
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

std::uint64_t le64(const char *p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// A short, printable rendering of file bytes for messages.
std::string printable(std::string_view text) {
  // Counts bytes of the input, not characters of the result: an escaped byte takes four
  // characters, and a text of 41 bytes shows 40 and then three dots.
  constexpr std::size_t kMax = 40;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A backslash is escaped as \x5c, so that it cannot be mistaken for the start of an escape
    // written here.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (text.size() > kMax)
    out += "...";
  return out;
}

// Pieces of an error message, put together only when the error is raised so
// that the functions on the recursive path keep small stack frames.
struct Part {
  enum class Type { Text, Number, Found, Shown };
  Type type = Type::Text;
  // Only a view: the text has to live until fail has built the message. Temporaries in the same
  // call do, since they last to the end of the full expression.
  std::string_view text;
  std::uint64_t number = 0;

  // Not explicit, so that literals, views and the parts made by num, found and shown can stand
  // side by side in one braced list.
  Part(const char *t) : text(t) {}
  Part(std::string_view t) : text(t) {}
  static Part num(std::uint64_t n) {
    Part p("");
    p.type = Type::Number;
    p.number = n;
    return p;
  }
  // Stores the offset alone; fail looks up and describes the byte there once the error is raised.
  static Part found(std::size_t at) {
    Part p("");
    p.type = Type::Found;
    p.number = at;
    return p;
  }
  static Part shown(std::string_view bytes) {
    Part p(bytes);
    p.type = Type::Shown;
    return p;
  }
};

// Functions that recurse (blocks, captured shaders, arrays) are kept apart
// from the ones that build messages or temporaries, so that every level of
// nesting costs little stack, also in sanitizer builds.
#define VDX_LEAF [[gnu::noinline]]
// Marks the functions that call each other in a recursion, as VDX_LEAF marks the helpers they
// call. Inlining a helper would add its locals to the frame that is repeated at every level.
#define VDX_STEP [[gnu::noinline]]

// One cursor, p_, moves over the input; a parsing function starts at it and leaves it behind what
// it took, or throws through fail. Without a visitor the tree is kept. With one, each finished
// item outside captured shaders is handed over and removed from its parent, so little more than
// the chain of open blocks is held. An instance reads its input once.
class Parser {
public:
  explicit Parser(std::string_view bytes, Visitor *visitor = nullptr)
      : s_(bytes), visitor_(visitor),
        inPlace_(visitor != nullptr && visitor->readsBinaryInPlace()) {}

  // With a visitor the returned node has no children or attributes left, since they were dropped
  // as they were handed over.
  Node document() {
    Node doc;
    doc.kind = Kind::Document;
    body(doc, End::File);
    return doc;
  }

  std::size_t position() const { return p_; }

private:
  // How a body ends: File at the end of the input, Block at a brace and its line feed, Shader at
  // the brace alone, because the rest of the attribute line still follows.
  enum class End { File, Block, Shader };

  // Counts one level for each open body and array, so shaders nested in arrays nested in shaders
  // add up in one counter. The limit keeps the recursion from using up the stack.
  class DepthGuard {
  public:
    DepthGuard(Parser &parser, std::size_t at) : parser_(parser) {
      // If this throws, the destructor does not run and the counter stays one too high; that does
      // no harm, because the failure ends the parse.
      if (++parser_.depth_ > kMaxDepth)
        parser_.depthFault(at);
    }
    ~DepthGuard() { --parser_.depth_; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;

  private:
    Parser &parser_;
  };

  // ---- Low-level cursor -------------------------------------------------

  int peek(std::size_t ahead = 0) const {
    // Bytes come back as 0 to 255 and the end as -1, so byte 0xff is not confused with the end.
    return p_ + ahead < s_.size() ? static_cast<unsigned char>(s_[p_ + ahead]) : -1;
  }
  bool atEnd() const { return p_ >= s_.size(); }
  // Relies on p_ staying at or below the size; beyond it the unsigned subtraction would wrap to a
  // huge number.
  std::size_t left() const { return s_.size() - p_; }
  bool startsWith(std::string_view literal) const {
    return s_.size() - p_ >= literal.size() &&
           std::memcmp(s_.data() + p_, literal.data(), literal.size()) == 0;
  }
  // The bytes [from, from + n), which the caller keeps within the input.
  std::string_view bytes(std::size_t from, std::size_t n) const {
    return std::string_view(s_.data() + from, n);
  }

  [[noreturn, gnu::noinline, gnu::cold]] void fail(std::size_t at,
                                                   std::initializer_list<Part> parts) const {
    std::string message;
    for (const Part &part : parts) {
      switch (part.type) {
      case Part::Type::Text:
        message += part.text;
        break;
      case Part::Type::Number:
        message += std::to_string(part.number);
        break;
      case Part::Type::Found:
        message += found(static_cast<std::size_t>(part.number));
        break;
      case Part::Type::Shown:
        message += printable(part.text);
        break;
      }
    }
    throw Failure{at, std::move(message)};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void depthFault(std::size_t at) const {
    fail(at, {"nesting deeper than ", Part::num(kMaxDepth), " levels"});
  }
  [[noreturn, gnu::noinline, gnu::cold]] void unknownDirective(std::size_t at,
                                                               std::string_view word) const {
    fail(at, {"unknown directive '", Part::shown(word),
              "': expected #define, #modify, #print or #error"});
  }
  [[noreturn, gnu::noinline, gnu::cold]] void expected(std::string_view what) const {
    expectedAt(p_, what);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void expectedAt(std::size_t at,
                                                         std::string_view what) const {
    fail(at, {"expected ", what, ", found ", Part::found(at)});
  }

  std::string found(std::size_t at) const {
    if (at >= s_.size())
      return "the end of the file";
    const auto c = static_cast<unsigned char>(s_[at]);
    if (c == '\n')
      return "a line feed";
    if (c == ' ')
      return "a blank";
    if (c > 0x20 && c < 0x7f) {
      // Show the whole token so that a misspelt keyword is recognisable.
      std::size_t end = at;
      // At most 24 bytes of the token are shown, so a long run without blanks does not fill the
      // message.
      while (end < s_.size() && end - at < 24 && s_[end] > 0x20 && s_[end] < 0x7f)
        ++end;
      return "'" + printable(s_.substr(at, end - at)) + "'";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
    return buf;
  }

  void skipSpaces() {
    // Stays on the line, so that a missing line feed is noticed. skipBlank also crosses line feeds
    // and is used between statements and inside arrays.
    while (peek() == ' ')
      ++p_;
  }
  void skipBlank() {
    while (peek() == ' ' || peek() == '\n')
      ++p_;
  }
  void expectChar(char c, std::string_view what) {
    if (peek() != static_cast<unsigned char>(c))
      expected(what);
    ++p_;
  }
  // Blanks, then the line feed that ends a line.
  void lineEnd(std::string_view what) {
    skipSpaces();
    expectChar('\n', what);
  }
  // The bytes from here to the next blank or line feed.
  std::string_view wordAt() const {
    // Looks ahead without moving p_. The result is empty at a blank, a line feed or the end of the
    // input.
    std::size_t end = p_;
    while (end < s_.size() && s_[end] != ' ' && s_[end] != '\n')
      ++end;
    return bytes(p_, end - p_);
  }
  bool atDelimiter(std::size_t at) const {
    // The end counts as a delimiter, so a file cut off behind a complete token is reported for
    // what is missing after it and not for a bad digit.
    if (at >= s_.size())
      return true;
    // 0x01: a binary block may follow an element written as text directly.
    const char c = s_[at];
    return c == ' ' || c == '\n' || c == ',' || c == ']' || c == '\x01';
  }

  // ---- Tokens -------------------------------------------------------------

  bool isNumberStart(std::size_t at) const {
    if (at >= s_.size())
      return false;
    const char c = s_[at];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')
      return true;
    // Letters start a number only as inf or nan; their negative forms are let in by the sign. A
    // word such as info passes here and is refused in number, which takes it whole.
    if (s_.size() - at < 3)
      return false;
    const std::string_view word = bytes(at, 3);
    return word == "inf" || word == "nan";
  }

  VDX_LEAF double number(std::string_view what) {
    const std::size_t start = p_;
    // The whole run of number characters is taken first, so that the message can show the token as
    // it was written.
    while (p_ < s_.size() && isNumberChar(static_cast<unsigned char>(s_[p_])))
      ++p_;
    if (p_ == start)
      expected(what);
    const char *first = s_.data() + start;
    const char *last = s_.data() + p_;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // ec catches text that is no number or is out of range, such as 1e999; ptr catches leftovers,
    // as in 1.5x.
    if (ec != std::errc() || ptr != last)
      fail(start, {"expected ", what, ", found '", Part::shown(s_.substr(start, p_ - start)), "'"});
    return value;
  }

  VDX_LEAF double wholeNumber(std::string_view what, std::int64_t low, std::int64_t high) {
    const std::size_t start = p_;
    const double value = number(what);
    // Written as a negated range test because comparisons with NaN are false, so NaN is refused as
    // well. Infinities fall outside the bounds.
    if (!(value >= static_cast<double>(low) && value <= static_cast<double>(high)) ||
        value != std::floor(value)) {
      const std::string range = std::to_string(low) + " to " + std::to_string(high);
      fail(start, {what, " must be a whole number from ", std::string_view(range)});
    }
    return value;
  }

  // Exactly n numbers, each after blanks.
  VDX_LEAF std::vector<double> numbers(std::size_t n, std::string_view what) {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // A blank is demanded before every number, the first included, and a line feed does not
      // count as one, so the numbers have to stand on one line.
      if (peek() != ' ')
        expected(what);
      skipSpaces();
      out.push_back(number(what));
    }
    return out;
  }

  // Hex digits as written by the writer's xX names and bX bytes.
  VDX_LEAF std::string hexRun(std::size_t digitsStart, std::string_view form) {
    std::size_t end = digitsStart;
    while (end < s_.size() && hexDigit(static_cast<unsigned char>(s_[end])) >= 0)
      ++end;
    // The run has to end at a delimiter; otherwise the first wrong character is reported instead
    // of being left for the next token.
    if (!atDelimiter(end))
      fail(end, {"bad hexadecimal digit ", Part::found(end), " in ", form, " text"});
    const std::size_t digits = end - digitsStart;
    if (digits % 2 != 0)
      fail(digitsStart,
           {"odd number of hexadecimal digits (", Part::num(digits), ") in ", form, " text"});
    std::string out;
    out.reserve(digits / 2);
    // Two digits make a byte, the high one first: 4a4b becomes JK. An empty run gives an empty
    // string, which an icon or a blob may have.
    for (std::size_t i = digitsStart; i < end; i += 2)
      out += static_cast<char>(hexDigit(static_cast<unsigned char>(s_[i])) * 16 +
                               hexDigit(static_cast<unsigned char>(s_[i + 1])));
    p_ = end;
    return out;
  }

  bool atQuoted() const { return peek() == '"' || (peek() == 'x' && peek(1) == 'X'); }

  // A quoted string ("text") or its hexadecimal form (xX and two digits per byte).
  VDX_LEAF std::string quoted(std::string_view what) {
    const std::size_t start = p_;
    if (peek() == '"') {
      // There are no escapes: the first quote mark ends the string. Text that holds a quote mark
      // or a line end needs the hexadecimal form.
      for (std::size_t q = p_ + 1; q < s_.size(); ++q) {
        const char c = s_[q];
        if (c == '"') {
          std::string out(s_.substr(p_ + 1, q - p_ - 1));
          p_ = q + 1;
          return out;
        }
        // Stopping at the line end reports a forgotten quote mark near where it belongs, instead
        // of running on to a quote mark in some later line.
        if (c == '\n' || c == '\r')
          fail(q, {"unterminated quoted string opened at offset ", Part::num(start),
                   ": expected '\"', found ", Part::found(q)});
      }
      fail(s_.size(), {"unterminated quoted string opened at offset ", Part::num(start),
                       ": expected '\"', found the end of the file"});
    }
    if (peek() == 'x' && peek(1) == 'X') {
      // xX alone is refused, so an empty string has to be written with quote marks.
      if (hexDigit(peek(2)) < 0)
        expectedAt(p_ + 2, "hexadecimal digits after xX");
      return hexRun(p_ + 2, "an xX string");
    }
    expected(what);
  }

  // At a line start: "xX", an even run of hex digits and a blank.
  bool looksLikeHexName() const {
    // Looks ahead without moving p_. xXabc has an odd number of digits and so reads as a bare
    // name; xXab passes, and quotedLine settles it at the end of the line.
    std::size_t end = p_ + 2;
    while (end < s_.size() && hexDigit(static_cast<unsigned char>(s_[end])) >= 0)
      ++end;
    const std::size_t digits = end - (p_ + 2);
    return digits > 0 && digits % 2 == 0 && end < s_.size() && s_[end] == ' ';
  }

  // ---- Blocks and statements ---------------------------------------------

  VDX_STEP void body(Node &node, End end) {
    DepthGuard guard(*this, node.offset);
    for (;;) {
      skipBlank();
      if (atEnd()) {
        if (end == End::File)
          return;
        fail(p_, {"the ", kindName(node.kind), " opened at offset ", Part::num(node.offset),
                  " is not closed: expected '}', found the end of the file"});
      }
      if (peek() == '}') {
        // At the top level there is no block to close, so the brace is an error; inside a block it
        // ends the loop.
        if (end == End::File)
          fail(p_, {"'}' without an open block"});
        ++p_;
        if (end == End::Block)
          lineEnd("a line feed after '}'");
        return;
      }
      // Without a visitor the items stay in the tree. Inside a captured shader that belongs to a
      // larger value they stay as well, because that value is handed over as a whole later.
      if (visitor_ == nullptr || captured_ != 0) {
        statement(node);
        continue;
      }
      // The sizes before the statement tell handOver afterwards whether an attribute or a child
      // was added.
      const std::size_t attributes = node.attributes.size();
      const std::size_t children = node.children.size();
      const std::size_t items = items_;
      statement(node);
      handOver(node, attributes, children);
      items_ = items; // what the statement kept is dropped now
    }
  }

  // The item the last statement added to node, to the visitor; blocks were
  // announced and closed while they were read.
  VDX_LEAF void handOver(Node &node, std::size_t attributes, std::size_t children) {
    // The attribute this points to is about to be removed, so the pointer must not outlive this
    // step.
    streamable_ = nullptr;
    if (node.attributes.size() > attributes) {
      // A shader or array that was streamed has already reached the visitor; handing its attribute
      // over again would report it twice.
      if (announced_ == &node.attributes.back())
        announced_ = nullptr;
      else
        handOverAttribute(node.attributes.back(), *visitor_);
      node.attributes.pop_back();
    }
    if (node.children.size() > children) {
      // openBody or captured has told the visitor about blocks already, so only one-line
      // statements are passed on here. A material use counts as one of them because its kind was
      // changed while it was read.
      if (!isBlock(node.children.back().kind))
        visitor_->statement(node.children.back());
      node.children.pop_back();
    }
  }

  VDX_LEAF void names(Node &node, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      skipSpaces();
      if (!atQuoted())
        fail(p_,
             {"expected a quoted name of the ", kindName(node.kind), ", found ", Part::found(p_)});
      node.names.push_back(quoted("a quoted name"));
    }
  }

  // keyword [names] { line feed, the body, }
  VDX_STEP void block(Node &parent, Kind kind, std::size_t start, std::size_t keywordLength,
                      std::size_t nameCount, bool defined) {
    // start is where the statement begins, which for a definition is the # sign, while p_ stands
    // at the keyword. Only the keyword's length is added here.
    p_ += keywordLength;
    // The reference stays good while the body is read, because the body adds to this node's own
    // lists and not to the parent's.
    Node &node = newChild(parent, kind, start);
    node.defined = defined;
    names(node, nameCount);
    openBody(node);
  }

  // Every node, attribute and array element kept apart costs far more than
  // the bytes that wrote it; their number is bounded so that no input can
  // make the tree outgrow memory.
  void countItem() {
    if (++items_ > maxItems_)
      itemsFault();
  }
  [[noreturn, gnu::noinline, gnu::cold]] void itemsFault() const {
    fail(p_, {"more than ", Part::num(maxItems_),
              " blocks, statements, attributes and array elements for a file of ",
              Part::num(s_.size()), " bytes"});
  }

  VDX_LEAF Attribute &newAttribute(Node &parent) {
    // Counted before the attribute is added, so going over the bound fails without using more
    // memory.
    countItem();
    parent.attributes.emplace_back();
    return parent.attributes.back();
  }

  // Children are added before their bodies are read, so that nothing large
  // is held on the stack while the parser descends.
  VDX_LEAF Node &newChild(Node &parent, Kind kind, std::size_t start) {
    countItem();
    parent.children.emplace_back();
    Node &node = parent.children.back();
    // Kind and offset are set at once because the messages for a missing name or brace already use
    // them.
    node.kind = kind;
    node.offset = start;
    return node;
  }

  VDX_STEP void openBody(Node &node) {
    skipSpaces();
    if (peek() != '{')
      fail(p_, {"expected '{' to open the ", kindName(node.kind), ", found ", Part::found(p_)});
    ++p_;
    lineEnd("a line feed after '{'");
    const bool announce = visitor_ != nullptr && captured_ == 0;
    if (announce) {
      // Called once the names and the opening line have been read, so the visitor sees a complete
      // head but no content yet.
      visitor_->open(node);
      // The first byte of the body. The call before close gives the byte behind the closing line,
      // so a visitor can tell which bytes the block covers.
      visitor_->position(p_);
    }
    body(node, End::Block);
    if (announce) {
      visitor_->position(p_);
      visitor_->close(node);
    }
  }

  VDX_STEP void statement(Node &parent) {
    const std::size_t start = p_;
    const int c = peek();
    // A name starting with xX goes to quotedLine only if its digits pair up and a blank follows;
    // otherwise it is tried below as a keyword or a bare name.
    if (c == '"' || (c == 'x' && peek(1) == 'X' && looksLikeHexName()))
      return quotedLine(parent);
    if (c == '/' && peek(1) == '/')
      return comment(parent);
    if (c == '#')
      return directive(parent);

    // Keywords are compared as whole words, so groups is an attribute name and not a group.
    const std::string_view w = wordAt();
    struct BlockWord {
      std::string_view word;
      Kind kind;
      std::size_t names;
    };
    // The last column is the number of quoted names that must follow. Camera and material are
    // handled apart, since one may lack its name and the other its body.
    static constexpr BlockWord kBlocks[] = {
        {"group", Kind::Group, 1},       {"object", Kind::Object, 1},
        {"geometry", Kind::Geometry, 1}, {"animation", Kind::Animation, 2},
        {"load", Kind::Load, 1},         {"options", Kind::Options, 0},
        {"image", Kind::Image, 0},       {"output", Kind::Output, 3},
        {"light", Kind::Light, 1},       {"accel", Kind::Accel, 1},
    };
    for (const BlockWord &b : kBlocks)
      if (w == b.word)
        return block(parent, b.kind, start, w.size(), b.names, false);
    if (w == "camera")
      return camera(parent, start, false);
    if (w == "material")
      return material(parent, start, false);
    // When this returns false it has not moved p_, so plainLine starts at the same word.
    if (lineStatement(parent, w, start))
      return;
    plainLine(parent);
  }

  // The statements that take one line; false when w is none of them.
  VDX_LEAF bool lineStatement(Node &parent, std::string_view w, std::size_t start) {
    if (w == "transform") {
      matrixLine(parent, Kind::Transform, start, w.size());
      return true;
    }
    // The blank at the end of the literal is part of the test, but the 13 passed on leaves it
    // unread, because numbers wants a blank before the first number.
    if (startsWith("set transform ")) {
      matrixLine(parent, Kind::SetTransform, start, 13);
      return true;
    }
    if (w == "scale" || w == "rotate" || w == "translate") {
      const Kind kind = w == "scale" ? Kind::Scale : w == "rotate" ? Kind::Rotate : Kind::Translate;
      p_ += w.size();
      const std::string what = "a number of the " + std::string(w) + " line";
      // The values are read and the line end checked before the node is made, so a broken line
      // adds no child.
      auto values = numbers(3, what);
      lineEnd("a line feed after the third number");
      newChild(parent, kind, start).numbers = std::move(values);
      return true;
    }
    if (w == "attribute") {
      p_ += w.size();
      skipSpaces();
      std::string name = quoted("the quoted attribute name");
      skipSpaces();
      std::string value = quoted("the quoted attribute value");
      lineEnd("a line feed after the attribute value");
      // The name comes first and the value second; both live in names, as the node has no
      // attribute of its own.
      newChild(parent, Kind::AttributeLine, start).names = {std::move(name), std::move(value)};
      return true;
    }
    if (w == "version") {
      p_ += w.size();
      skipSpaces();
      // Negative versions pass, as the range is that of a signed 32-bit number. An id or flags run
      // from 0 to 4294967295 instead.
      const double v = wholeNumber("the version number", std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
      lineEnd("a line feed after the version number");
      newChild(parent, Kind::Version, start).numbers = {v};
      return true;
    }
    if (w == "progress") {
      p_ += w.size();
      skipSpaces();
      std::string text = quoted("the quoted progress text");
      skipSpaces();
      const double fraction = number("the progress fraction");
      lineEnd("a line feed after the progress fraction");
      Node &node = newChild(parent, Kind::Progress, start);
      node.names = {std::move(text)};
      node.numbers = {fraction};
      return true;
    }
    if (w == "id" || w == "flags") {
      const Kind kind = w == "id" ? Kind::Id : Kind::Flags;
      p_ += w.size();
      skipSpaces();
      const double n = wholeNumber(kind == Kind::Id ? "the id" : "the flags", 0,
                                   std::numeric_limits<std::uint32_t>::max());
      lineEnd("a line feed after the number");
      newChild(parent, kind, start).numbers = {n};
      return true;
    }
    if (w == "icon") {
      p_ += w.size();
      skipSpaces();
      if (!startsWith("bX"))
        expected("bX and the icon's hexadecimal bytes");
      std::string bytes = hexRun(p_ + 2, "a bX");
      lineEnd("a line feed after the icon bytes");
      newChild(parent, Kind::Icon, start).bytes = std::move(bytes);
      return true;
    }
    if (w == "render") {
      p_ += w.size();
      lineEnd("a line feed after render");
      newChild(parent, Kind::Render, start);
      return true;
    }
    return false;
  }

  VDX_LEAF void matrixLine(Node &parent, Kind kind, std::size_t start, std::size_t keywordLength) {
    p_ += keywordLength;
    // A 17th number is not skipped: it is refused where the line feed is expected.
    const std::string what = "one of the 16 numbers of the " + std::string(kindName(kind));
    auto values = numbers(16, what);
    lineEnd("a line feed after the 16th number");
    newChild(parent, kind, start).numbers = std::move(values);
  }

  VDX_STEP void camera(Node &parent, std::size_t start, bool modify) {
    // p_ stands at the word camera on both ways in; for #modify camera the start handed in is that
    // of the directive, so the node's offset covers it too.
    p_ += 6; // "camera"
    Node &node = newChild(parent, Kind::Camera, start);
    node.modify = modify;
    skipSpaces();
    if (peek() != '{')
      cameraName(node);
    openBody(node);
  }

  VDX_LEAF void cameraName(Node &node) {
    node.names.push_back(quoted("the quoted camera name or '{'"));
  }

  VDX_STEP void material(Node &parent, std::size_t start, bool defined) {
    p_ += 8; // "material"
    Node &node = newChild(parent, Kind::Material, start);
    node.defined = defined;
    names(node, 1);
    skipSpaces();
    // A definition has to have a body, so for it a missing brace is reported by openBody. Without
    // #define the line may end after the name.
    if (peek() == '{' || defined)
      return openBody(node);
    // A use of a defined material: material "name" and the line end.
    if (peek() != '\n')
      expected("'{' or a line feed after the material name");
    ++p_;
    // The node was begun as a material because its first line reads the same. The kind has to
    // change before handOver looks at it, or the visitor would not hear of this statement.
    node.kind = Kind::UseMaterial;
  }

  VDX_LEAF void comment(Node &parent) {
    const std::size_t start = p_;
    // Everything between the two slashes and the line feed is kept, blanks included. A comment on
    // a last line without a line feed is an error.
    const std::size_t lf = s_.find('\n', p_);
    if (lf == std::string_view::npos)
      fail(s_.size(),
           {"expected a line feed at the end of the comment, found the end of the file"});
    p_ = lf + 1;
    newChild(parent, Kind::Comment, start).names = {
        std::string(s_.substr(start + 2, lf - start - 2))};
  }

  VDX_LEAF void printLine(Node &parent, std::string_view w, std::size_t start) {
    p_ += w.size();
    skipSpaces();
    expectChar('"', "'\"' to open the text");
    // Unlike quoted, this ends at a quote mark directly followed by a line feed, so quote marks
    // and line feeds inside the text are kept.
    const std::size_t end = s_.find("\"\n", p_);
    if (end == std::string_view::npos)
      fail(s_.size(),
           {"unterminated ", w, " text: expected '\"' and a line feed, found the end of the file"});
    std::string text(s_.substr(p_, end - p_));
    p_ = end + 2;
    newChild(parent, w == "#print" ? Kind::Print : Kind::Error, start).names = {std::move(text)};
  }

  VDX_STEP void directive(Node &parent) {
    const std::size_t start = p_;
    const std::string_view w = wordAt();
    if (w == "#print" || w == "#error")
      return printLine(parent, w, start);
    if (w == "#modify") {
      p_ += w.size();
      const std::size_t after = p_;
      // Crosses line feeds, so the camera may follow on the same line or on a later one. It then
      // becomes a single camera node with modify set.
      skipBlank();
      if (wordAt() == "camera")
        return camera(parent, start, true);
      p_ = after; // the camera was refused; what follows belongs to the open block
      newChild(parent, Kind::Modify, start);
      return;
    }
    if (w == "#define") {
      p_ += w.size();
      skipSpaces();
      // Only looked at, not taken: p_ stays at this word, and the function chosen skips it by its
      // length.
      const std::string_view what = wordAt();
      if (what == "group")
        return block(parent, Kind::Group, start, what.size(), 1, true);
      if (what == "object")
        return block(parent, Kind::Object, start, what.size(), 1, true);
      if (what == "matrix")
        return block(parent, Kind::Matrix, start, what.size(), 1, true);
      if (what == "material")
        return material(parent, start, true);
      if (what == "shader")
        return shaderDefinition(parent, start);
      expected("group, object, matrix, material or shader after #define");
    }
    unknownDirective(start, w);
  }

  VDX_STEP void shaderDefinition(Node &parent, std::size_t start) {
    p_ += 6; // "shader"
    skipSpaces();
    const bool named = atQuoted();
    if (!named && !isNumberStart(p_))
      expected("a quoted shader name or a shader number after #define shader");
    Node &node = newChild(parent, named ? Kind::Shader : Kind::NumberedShader, start);
    node.defined = true;
    // A named shader has two quoted names; a numbered one has its number and one bare name, which
    // becomes names[0].
    if (named)
      names(node, 2);
    else
      numberedShaderHead(node);
    openBody(node);
  }

  // "#define shader N type {": the type is written unquoted, so it is
  // everything up to the " {" that ends the line.
  VDX_LEAF void numberedShaderHead(Node &node) {
    node.numbers.push_back(wholeNumber("the shader number",
                                       std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()));
    if (peek() != ' ')
      expected("a blank after the shader number");
    skipSpaces();
    const std::size_t lf = s_.find('\n', p_);
    const std::size_t lineEndAt = lf == std::string_view::npos ? s_.size() : lf;
    // The brace is looked for from the line end backwards, so the type may hold blanks and braces:
    // in "7 my {x} type {" the type is my {x} type.
    std::size_t brace = lineEndAt;
    while (brace > p_ && s_[brace - 1] == ' ')
      --brace;
    if (brace == p_ || s_[brace - 1] != '{')
      fail(lineEndAt, {"expected ' {' at the end of the numbered shader line, found ",
                       Part::found(lineEndAt)});
    --brace;
    std::size_t typeEnd = brace;
    while (typeEnd > p_ && s_[typeEnd - 1] == ' ')
      --typeEnd;
    // Refuses a missing type, and a type that touches the brace without a blank between them.
    if (typeEnd == p_ || typeEnd == brace)
      expected("the shader type and ' {' after the shader number");
    node.names.emplace_back(s_.substr(p_, typeEnd - p_));
    // Back at the brace, because openBody wants to take it itself.
    p_ = brace;
  }

  // "name" value,   "name" ! shader,   "name" [ elements ],
  VDX_STEP void quotedLine(Node &parent) {
    const std::size_t start = p_;
    const bool hex = peek() == 'x';
    newAttribute(parent);
    const std::size_t index = parent.attributes.size() - 1;
    parent.attributes[index].offset = start;
    parent.attributes[index].quoted = true;
    parent.attributes[index].name = quoted("a quoted attribute name");
    // The name as written, before the digits are turned into bytes. It is needed if the line
    // proves to be a bare attribute or a blob.
    const std::string_view rawName = bytes(start, p_ - start);
    if (peek() != ' ')
      expected("a blank after the attribute name");
    skipSpaces();
    if (hex && startsWith("bX")) {
      // The line is a blob with a bare key that looks hexadecimal, so the attribute begun for it
      // is taken back and a child takes its place.
      parent.attributes.pop_back();
      return blob(parent, start, rawName);
    }
    // Remains valid while the value is read, since nested content goes into the value or its
    // shader and not into parent.attributes.
    Value &target = parent.attributes[index].value;
    // A bare name that looks like the hexadecimal form is known as such only
    // at the line end; its value is held whole.
    if (!hex)
      streamable_ = &parent.attributes[index];
    if (peek() == '!') {
      ++p_;
      skipSpaces();
      linkTarget(target);
    } else {
      value(target);
    }
    skipSpaces();
    // Links are kept out of the bare form below, so a link line under a hexadecimal name still
    // needs its comma.
    const bool link =
        target.type == Value::Type::ShaderLink || target.type == Value::Type::NumberLink;
    if (peek() == ',') {
      ++p_;
      lineEnd("a line feed after ','");
    } else if (hex && !link && peek() == '\n') {
      // A bare name that merely looks like the hexadecimal form.
      ++p_;
      // The comma decides: "xX4a 1," names the attribute J, while "xX4a 1" without a comma names
      // it xX4a.
      parent.attributes[index].name = std::string(rawName);
      parent.attributes[index].quoted = false;
    } else {
      expected("',' at the end of the attribute line");
    }
  }

  // name value   (also the shader roles: surface, shadow, volume, reflection map)
  VDX_STEP void plainLine(Node &parent) {
    const std::size_t start = p_;
    // Tested first, because wordAt would otherwise take the bX bytes for an attribute name.
    if (atKeylessBlob())
      return blob(parent, start, std::string_view());
    std::string_view name;
    // This name holds a blank, which wordAt would stop at; 14 is its length without the blank that
    // ends the literal.
    if (startsWith("reflection map ")) {
      name = bytes(p_, 14);
    } else {
      const int c = peek();
      // The end of the input is -1 and so falls under the first test. Bytes from 0x7f up cannot
      // start a bare name.
      if (c <= 0x20 || c >= 0x7f || c == '{' || c == '[' || c == ']' || c == ',' || c == '!')
        expected("a statement or an attribute name");
      name = wordAt();
    }
    p_ += name.size();
    if (peek() != ' ')
      plainLineFault(name, false);
    skipSpaces();
    // A name followed by bX bytes is a blob with that key and becomes a child, not an attribute.
    if (startsWith("bX"))
      return blob(parent, start, name);
    Attribute &attribute = newAttribute(parent);
    attribute.offset = start;
    attribute.name = name;
    streamable_ = &attribute;
    value(attribute.value);
    skipSpaces();
    // A comma gets a message of its own, since it points to a line that mixes the bare and the
    // quoted style.
    if (peek() == ',')
      plainLineFault(name, true);
    lineEnd("a line feed at the end of the attribute line");
  }

  // A blob with an empty key: its line is the bX bytes alone.
  bool atKeylessBlob() const {
    if (!startsWith("bX"))
      return false;
    // Only hexadecimal digits and blanks may follow up to the line end. "bX12 5" fails this test
    // and becomes an attribute named bX12.
    std::size_t q = p_ + 2;
    while (q < s_.size() && hexDigit(static_cast<unsigned char>(s_[q])) >= 0)
      ++q;
    while (q < s_.size() && s_[q] == ' ')
      ++q;
    return q == s_.size() || s_[q] == '\n';
  }

  [[noreturn, gnu::noinline, gnu::cold]] void plainLineFault(std::string_view name,
                                                             bool comma) const {
    if (comma)
      fail(p_, {"unexpected ',' after the value of the plain attribute '", Part::shown(name),
                "' (a plain line ends with its value)"});
    fail(p_, {"expected a blank after '", Part::shown(name), "', found ", Part::found(p_)});
  }

  VDX_LEAF void blob(Node &parent, std::size_t start, std::string_view key) {
    std::string bytes = hexRun(p_ + 2, "a bX");
    lineEnd("a line feed after the blob bytes");
    Node &node = newChild(parent, Kind::Blob, start);
    // A blob without a key gets an empty name, so the list holds one entry either way.
    node.names = {std::string(key)};
    node.bytes = std::move(bytes);
  }

  // ---- Values ---------------------------------------------------------------
  // Values are parsed into their final place (the attribute or the array
  // element), again so that no large temporaries sit on the stack.

  VDX_STEP void value(Value &v) {
    skipSpaces();
    v.offset = p_;
    const int c = peek();
    if (atQuoted()) {
      stringValue(v);
      skipSpaces();
      // A quoted string followed by a brace was the type of a captured shader; captured takes it
      // out of v.text.
      if (peek() == '{') {
        v.type = Value::Type::Shader;
        captured(v);
      }
      return;
    }
    if (c == '[')
      return array(v);
    if (isNumberStart(p_))
      return numbersValue(v);
    // The delimiter test keeps a word such as once from being read as on with something left over.
    if (startsWith("on") && atDelimiter(p_ + 2)) {
      p_ += 2;
      v.type = Value::Type::Bool;
      v.flag = true;
      return;
    }
    if (startsWith("off") && atDelimiter(p_ + 3)) {
      p_ += 3;
      v.type = Value::Type::Bool;
      return;
    }
    // The type stays None here. Whether that is allowed is up to the caller: array accepts it only
    // for an array written element by element.
    if (c == -1 || c == '\n' || c == ',' || c == ']')
      return; // nothing written for an undefined value kind
    expected("a value (a number, on, off, a quoted string, '[' or a shader)");
  }

  VDX_LEAF void stringValue(Value &v) {
    v.type = Value::Type::String;
    v.text = quoted("a string");
  }

  VDX_LEAF void numbersValue(Value &v) {
    v.type = Value::Type::Numbers;
    v.numbers.push_back(number("a number"));
    for (;;) {
      // Numbers parted by blanks form one value, so 1 0 0 is a single value of width 3. Blanks
      // that no number follows are given back.
      const std::size_t save = p_;
      skipSpaces();
      if (p_ == save || !isNumberStart(p_)) {
        p_ = save;
        return;
      }
      v.numbers.push_back(number("a number"));
    }
  }

  VDX_STEP void linkTarget(Value &v) {
    v.offset = p_;
    // A number refers to a numbered shader and has no body; a quoted type must be followed by the
    // shader itself.
    if (isNumberStart(p_)) {
      v.type = Value::Type::NumberLink;
      v.numbers.push_back(wholeNumber("the shader number", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()));
      return;
    }
    if (!atQuoted())
      expected("a captured shader or a shader number after '!'");
    stringValue(v);
    skipSpaces();
    if (peek() != '{')
      expected("'{' to open the linked shader");
    v.type = Value::Type::ShaderLink;
    captured(v);
  }

  // At the '{' after the type, held in v.text: the captured text, up to its
  // bare '}'.
  VDX_STEP void captured(Value &v) {
    // This node hangs on a shared pointer and does not pass through newChild, so it is counted
    // here.
    countItem();
    auto node = std::make_shared<Node>();
    node->kind = Kind::CapturedShader;
    node->offset = v.offset;
    node->names.push_back(std::move(v.text));
    // A string that was moved from holds unspecified text, so it is emptied explicitly.
    v.text.clear();
    // Attached before the body is read, so a visitor that gets the attribute early can already ask
    // for the shader's type.
    v.shader = node;
    ++p_; // '{'
    lineEnd("a line feed after '{'");
    // The shader that is an attribute's whole value is handed over like a
    // block, after its attribute; captured shaders deeper in a value (array
    // elements) stay in the attribute.
    Attribute *const streamed =
        visitor_ != nullptr && captured_ == 0 && streamable_ != nullptr && &streamable_->value == &v
            ? streamable_
            : nullptr;
    streamable_ = nullptr;
    if (streamed != nullptr) {
      // At this point the shader has its type but no content; that follows through the visitor,
      // because body runs with captured_ still 0.
      visitor_->attribute(*streamed);
      visitor_->open(*node);
      body(*node, End::Shader);
      visitor_->close(*node);
      announced_ = streamed; // set after the body, whose own shaders came first
      return;
    }
    // While this is above 0, body and openBody hand nothing over and the shader's content is kept
    // as a tree. No cleanup on failure is needed, since a failure ends the parse.
    ++captured_;
    body(*node, End::Shader);
    --captured_;
  }

  VDX_LEAF void binaryBlock(Value &v) {
    const std::size_t start = p_;
    // The header is three marker bytes, the type, and a 4-byte count with the low byte first; the
    // values follow directly.
    if (left() < 8)
      fail(start,
           {"binary block cut short: its header needs 8 bytes, ", Part::num(left()), " left"});
    if (s_[p_ + 1] != 0x02 || s_[p_ + 2] != 0x03)
      fail(start, {"bad binary block marker: expected the bytes 01 02 03 and a type"});
    const char tag = s_[p_ + 3];
    const std::size_t size = binaryElementSize(tag);
    if (size == 0)
      fail(start + 3, {"unknown binary block type ", Part::found(start + 3),
                       ": expected 'c', 'f', 'r' or 'i'"});
    const std::uint32_t count = le32(s_.data() + p_ + 4);
    // Multiplied in 64 bits, because a 32-bit count times 8 can exceed 32 bits and would then seem
    // to fit in the file.
    const std::uint64_t need = static_cast<std::uint64_t>(count) * size;
    // Cannot wrap, as at least 8 bytes are known to be left.
    const std::size_t remaining = left() - 8;
    if (need > remaining)
      fail(start + 4, {"binary block of ", Part::num(count), " values needs ", Part::num(need),
                       " data bytes, but only ", Part::num(remaining), " are left in the file"});
    v.type = Value::Type::Array;
    v.offset = start;
    v.binaryTag = tag;
    // In place, the visitor gets only the position, length and type of the data. raw stays empty,
    // so numberCount on such a value gives 0.
    if (inPlace_ && captured_ == 0)
      visitor_->binaryData(p_ + 8, static_cast<std::size_t>(need), tag);
    else
      v.raw.assign(s_.data() + p_ + 8, static_cast<std::size_t>(need));
    // A count of 9 under the tag 'c' is 3 elements of 3; a count of 10 does not divide and is
    // taken as single numbers, like the other types.
    v.width = tag == 'c' && count % 3 == 0 ? 3 : 1;
    p_ += 8 + static_cast<std::size_t>(need);
  }

  // Numeric elements of one width are gathered flat into `numbers`; the
  // first element of another kind unfolds them into `elements`.
  VDX_STEP void array(Value &v) {
    v.type = Value::Type::Array;
    v.offset = p_;
    // The array that is an attribute's whole value is handed over element by
    // element once it has two elements that are not numbers of one width
    // (the tree would keep them one by one); arrays deeper in a value stay
    // in their attribute.
    Attribute *const owner =
        visitor_ != nullptr && captured_ == 0 && streamable_ != nullptr && &streamable_->value == &v
            ? streamable_
            : nullptr;
    streamable_ = nullptr;
    bool begun = false;
    DepthGuard guard(*this, p_);
    ++p_; // '['
    // A line feed right after the bracket marks the form written element by element, which also
    // allows empty elements and binary blocks without a comma before them.
    v.elementwise = peek() == '\n';
    skipBlank();
    if (peek() == ']') {
      ++p_;
      return;
    }
    // For [1 2, 3 4, "a"] the first two elements are folded into the numbers 1 2 3 4 with width 2.
    // The string then unfolds them, leaving three elements. [1 2, 3] unfolds as well, because the
    // widths differ.
    bool flat = true;
    std::size_t flatCount = 0;
    for (;;) {
      Value &element = newElement(v);
      // A binary block starts with a byte that no value written as text can start with, so it is
      // told apart before value is tried.
      if (peek() == 0x01) {
        binaryBlock(element);
      } else {
        value(element);
        if (element.type == Value::Type::None && !v.elementwise)
          expected("an array element");
      }
      if (flat) {
        if (element.type == Value::Type::Numbers &&
            (flatCount == 0 || element.numbers.size() == v.width)) {
          foldLast(v, flatCount++);
        } else {
          // If the very first element is not a number it may also be the only one, so nothing is
          // announced yet; the second element settles it in the branch below.
          if (owner != nullptr && flatCount != 0)
            begun = beginElements(*owner, begun);
          unfold(v, flatCount, begun);
          flat = false;
        }
      } else if (owner != nullptr) {
        begun = beginElements(*owner, begun);
        // The newest element is held until the next one has been read or the array ends.
        handOverElements(v, 1);
      }
      skipBlank();
      const int c = peek();
      if (c == ',') {
        ++p_;
        skipBlank();
        continue;
      }
      if (c == ']') {
        ++p_;
        break;
      }
      if (c == 0x01 && v.elementwise)
        continue; // gathered numbers follow the elements written as text
      expected("',' or ']' in the array");
    }
    if (begun) {
      // Hands over the element still held, so that it arrives before endArray.
      handOverElements(v, 0);
      visitor_->endArray(arrayHead(*owner));
      // Keeps handOver from passing the attribute on a second time when its line ends.
      announced_ = owner;
      return;
    }
    // A binary block makes up the whole array, so the array becomes that block and its numbers are
    // reached without a level in between.
    if (!flat && v.elements.size() == 1 && v.elements.front().binaryTag != 0)
      hoistBlock(v);
  }

  VDX_LEAF bool beginElements(const Attribute &owner, bool begun) {
    // begun is passed in and returned, so the visitor hears of the array once however many
    // elements follow.
    if (!begun)
      visitor_->beginArray(arrayHead(owner));
    return true;
  }

  // Every element but the last `keep` to the visitor, and dropped.
  VDX_LEAF void handOverElements(Value &v, std::size_t keep) {
    if (v.elements.size() <= keep)
      return;
    const auto last = v.elements.end() - static_cast<std::ptrdiff_t>(keep);
    for (auto e = v.elements.begin(); e != last; ++e)
      visitor_->element(*e);
    // Elements that were let go no longer count towards the bound, so the length of a streamed
    // array is not limited by it.
    items_ -= static_cast<std::size_t>(last - v.elements.begin());
    v.elements.erase(v.elements.begin(), last);
  }

  VDX_LEAF Value &newElement(Value &v) {
    countItem();
    v.elements.emplace_back();
    return v.elements.back();
  }

  // Folded elements are not kept apart and do not count as items.
  VDX_LEAF void foldLast(Value &v, std::size_t folded) {
    --items_;
    Value &element = v.elements.back();
    // folded is the number of elements folded before this one; the first sets the width that the
    // later ones have to match.
    if (folded == 0)
      v.width = static_cast<std::uint32_t>(element.numbers.size());
    v.numbers.insert(v.numbers.end(), element.numbers.begin(), element.numbers.end());
    v.elements.pop_back();
  }

  // The folded numbers become elements again before the last element; an
  // array handed over element by element hands them over at once.
  VDX_LEAF void unfold(Value &v, std::size_t folded, bool handOver) {
    // Set aside first: the elements folded earlier come before it in the file and have to be put
    // back before it.
    Value last = std::move(v.elements.back());
    v.elements.pop_back();
    for (std::size_t i = 0; i < folded; ++i) {
      Value element;
      element.type = Value::Type::Numbers;
      // The places of folded elements were not kept, so they all get the offset of the array.
      element.offset = v.offset;
      // Element i covers width numbers from i * width: with width 2, element 1 is the numbers at 2
      // and 3.
      const auto from = v.numbers.begin() + static_cast<std::ptrdiff_t>(i * v.width);
      element.numbers.assign(from, from + static_cast<std::ptrdiff_t>(v.width));
      if (handOver) {
        visitor_->element(element);
        continue;
      }
      // Kept elements count again, which may go over the bound here even though the folded numbers
      // did not.
      countItem();
      v.elements.push_back(std::move(element));
    }
    v.elements.push_back(std::move(last));
    v.numbers.clear();
    // clear keeps the capacity; the numbers now live in the elements, so the old buffer is
    // released.
    v.numbers.shrink_to_fit();
    v.width = 0;
  }

  // An element-by-element array gathered into one binary block.
  VDX_LEAF static void hoistBlock(Value &v) {
    // Moved to a local first, because the block lives inside v.elements and assigning it to v
    // directly would replace the owner of what is being read.
    Value block = std::move(v.elements.front());
    block.offset = v.offset;
    block.elementwise = v.elementwise;
    v = std::move(block);
  }

  std::string_view s_;
  // With a visitor, every finished item outside captured shaders is handed
  // over and dropped instead of kept in the tree.
  Visitor *visitor_ = nullptr;
  int captured_ = 0; // captured shaders open around the parser's position
  bool inPlace_;     // binary blocks outside captured shaders left in the input
  // The attribute whose value is being read, while its shader or array may
  // still be handed over piece by piece; the attribute that was, and so is
  // not to be handed over again when its line ends.
  Attribute *streamable_ = nullptr;
  const Attribute *announced_ = nullptr;
  std::size_t p_ = 0;
  int depth_ = 0;
  // Counts what is held at the moment, not what the file contains: body, foldLast and
  // handOverElements lower it again.
  std::size_t items_ = 0;
  // Uses s_, which is declared further up and therefore initialised before it.
  std::size_t maxItems_ = maxItems(s_.size());
};

#undef VDX_LEAF
#undef VDX_STEP

// Flattens nested arrays into one list. The result is empty as an optional as soon as anything
// that is not a number turns up, be it a string, a flag, a shader or an element without a value.
template <typename T> std::optional<std::vector<T>> gather(const Value &value, bool whole) {
  std::vector<T> out;
  bool ok = true;
  auto put = [&](double d) {
    if (whole) {
      // Negated so that NaN fails too. The check comes before the conversion, since casting a
      // double outside the range of the integer type is undefined.
      if (!(d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max()) ||
          d != std::floor(d)) {
        ok = false;
        return;
      }
    }
    out.push_back(static_cast<T>(d));
  };
  // The lambda gets itself as an argument, because it has no name of its own to call while it is
  // being defined.
  auto walk = [&](const Value &v, auto &self) -> void {
    if (!ok)
      return;
    if (v.type == Value::Type::Numbers || v.isNumericArray()) {
      const std::size_t n = v.numberCount();
      out.reserve(out.size() + n);
      for (std::size_t i = 0; i < n && ok; ++i)
        put(v.numberAt(i));
      return;
    }
    if (v.type != Value::Type::Array) {
      ok = false;
      return;
    }
    // [[1, 2], [3]] gives 1 2 3: the order is kept and the nesting is lost. An array without
    // elements gives an empty list, not a failure.
    for (const Value &element : v.elements)
      self(element, self);
  };
  walk(value, walk);
  if (!ok)
    return std::nullopt;
  return out;
}

// Collects the nodes of one kind below a root, depth first in file order.
class Finder : public Visitor {
public:
  // Meant for walk over a tree that is kept: the collected pointers lead into that tree and end
  // with it.
  Finder(const Node &root, Kind wanted) : root_(&root), wanted_(wanted) {}

  void open(const Node &block) override { take(block); }
  void close(const Node &) override {}
  void statement(const Node &line) override { take(line); }
  void attribute(const Attribute &attribute) override {
    // The shader that is the attribute's whole value is left out, because walk opens it next as a
    // block and it would be found twice.
    for (const Value &element : attribute.value.elements)
      value(element);
  }
  void beginArray(const Attribute &) override {}
  void element(const Value &element) override { value(element); }
  void endArray(const Attribute &) override {}

  std::vector<const Node *> found;

private:
  void take(const Node &node) {
    // The root is compared by address, so nodes of the same kind below it are still found.
    if (node.kind == wanted_ && &node != root_)
      found.push_back(&node);
  }
  void value(const Value &v) {
    if (v.shader)
      walk(*v.shader, *this);
    for (const Value &element : v.elements)
      value(element);
  }

  const Node *root_;
  Kind wanted_;
};

} // namespace

std::size_t Value::numberCount() const {
  if (type == Type::Numbers)
    return numbers.size();
  if (!isNumericArray())
    return 0;
  // Binary values are counted by their bytes: 24 bytes with the tag 'r' are 3 numbers.
  if (binaryTag != 0)
    return raw.size() / binaryElementSize(binaryTag);
  return numbers.size();
}

double Value::numberAt(std::size_t i) const {
  // Both storage forms throw out_of_range for an index past the end; here at does it.
  if (binaryTag == 0 || type != Type::Array)
    return numbers.at(i);
  const std::size_t size = binaryElementSize(binaryTag);
  // The byte count is divided instead of multiplying the index, which could overflow for a very
  // large i.
  if (i >= raw.size() / size)
    throw std::out_of_range("vdx: number index past the end of the array");
  const char *p = raw.data() + i * size;
  switch (binaryTag) {
  case 'c':
  case 'f': {
    const std::uint32_t bits = le32(p);
    float f;
    // Copying the bits is the defined way to read them as a float; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  case 'r': {
    const std::uint64_t bits = le64(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  default:
    // The cast to a signed type comes before the widening, so ff ff ff ff gives -1 and not
    // 4294967295.
    return static_cast<std::int32_t>(le32(p));
  }
}

std::optional<std::vector<double>> doubles(const Value &value) {
  return gather<double>(value, false);
}
std::optional<std::vector<float>> floats(const Value &value) {
  return gather<float>(value, false);
}
// Asks for whole numbers that fit in 32 bits: one element of 1.5 makes the whole result empty.
std::optional<std::vector<std::int32_t>> ints(const Value &value) {
  return gather<std::int32_t>(value, true);
}

// The names appear in error messages and also as keywords in the printed text, so changing one
// changes the output of print.
std::string_view kindName(Kind kind) {
  switch (kind) {
  case Kind::Document:
    return "document";
  case Kind::Group:
    return "group";
  case Kind::Object:
    return "object";
  case Kind::Geometry:
    return "geometry";
  case Kind::Animation:
    return "animation";
  case Kind::Load:
    return "load";
  case Kind::Options:
    return "options";
  case Kind::Camera:
    return "camera";
  case Kind::Image:
    return "image";
  case Kind::Output:
    return "output";
  case Kind::Light:
    return "light";
  case Kind::Accel:
    return "accel";
  case Kind::Matrix:
    return "matrix";
  case Kind::Material:
    return "material";
  case Kind::Shader:
    return "shader";
  case Kind::NumberedShader:
    return "numbered shader";
  case Kind::CapturedShader:
    return "captured shader";
  case Kind::Comment:
    return "comment";
  case Kind::Print:
    return "print";
  case Kind::Error:
    return "error";
  case Kind::Version:
    return "version";
  case Kind::Progress:
    return "progress";
  case Kind::Id:
    return "id";
  case Kind::Flags:
    return "flags";
  case Kind::Transform:
    return "transform";
  case Kind::SetTransform:
    return "set transform";
  case Kind::Scale:
    return "scale";
  case Kind::Rotate:
    return "rotate";
  case Kind::Translate:
    return "translate";
  case Kind::AttributeLine:
    return "attribute";
  case Kind::UseMaterial:
    return "material use";
  case Kind::Icon:
    return "icon";
  case Kind::Blob:
    return "blob";
  case Kind::Render:
    return "render";
  case Kind::Modify:
    return "modify";
  }
  // Reached only for a value outside the enumeration. There is no default label, so compilers can
  // warn about a kind left out above.
  return "unknown";
}

// The first match in file order is returned and a later attribute of the same name is not seen.
// The pointer leads into this node and is null when nothing matches.
const Attribute *Node::attribute(std::string_view attributeName) const {
  for (const Attribute &a : attributes)
    if (a.name == attributeName)
      return &a;
  return nullptr;
}

const Node *Node::child(Kind childKind) const {
  for (const Node &c : children)
    if (c.kind == childKind)
      return &c;
  return nullptr;
}

const Node *Node::child(Kind childKind, std::string_view childName) const {
  for (const Node &c : children)
    if (c.kind == childKind && c.name() == childName)
      return &c;
  return nullptr;
}

std::vector<const Node *> Node::childrenOf(Kind childKind) const {
  std::vector<const Node *> out;
  // Looks at direct children only; findAll goes down through all levels and into shaders held in
  // values.
  for (const Node &c : children)
    if (c.kind == childKind)
      out.push_back(&c);
  return out;
}

std::vector<const Node *> Node::findAll(Kind wanted) const {
  Finder finder(*this, wanted);
  walk(*this, finder);
  // The move is written out because a member of a local object would otherwise be copied.
  return std::move(finder.found);
}

std::optional<std::vector<double>> Node::doubles(std::string_view attributeName) const {
  const Attribute *a = attribute(attributeName);
  // An attribute that is missing and one that holds something other than numbers both give an
  // empty optional. The qualified name is needed, as the member function hides the free one.
  return a ? vdx::doubles(a->value) : std::nullopt;
}
std::optional<std::vector<float>> Node::floats(std::string_view attributeName) const {
  const Attribute *a = attribute(attributeName);
  return a ? vdx::floats(a->value) : std::nullopt;
}
std::optional<std::vector<std::int32_t>> Node::ints(std::string_view attributeName) const {
  const Attribute *a = attribute(attributeName);
  return a ? vdx::ints(a->value) : std::nullopt;
}

ParseResult parse(std::string_view bytes) {
  ParseResult result;
  // Declared outside the try block so that the handlers can still ask for the position reached.
  Parser parser(bytes);
  try {
    result.document = parser.document();
  } catch (const Failure &failure) {
    // The document is assigned only after a complete parse, so the result of a failed one keeps
    // its initial value there.
    result.error = {failure.offset, failure.message};
  } catch (const std::bad_alloc &) {
    result.error = {parser.position(), "out of memory"};
  } catch (const std::length_error &) {
    result.error = {parser.position(), "out of memory"};
  }
  return result;
}

ParseResult parseFile(const std::string &path) {
  std::string bytes;
  if (std::optional<ParseError> error = readFile(path, bytes)) {
    ParseResult result;
    result.error = std::move(*error);
    return result;
  }
  // The bytes are freed on return. That is fine here, because without a visitor the parser copies
  // names, strings and binary data into the tree.
  return parse(bytes);
}

void walk(const Node &node, Visitor &visitor) {
  // Makes the same open, close, statement, attribute and array calls as read does for the bytes,
  // so one visitor serves both. The calls for positions and for binary data left in place come
  // from the parser alone.
  if (node.kind != Kind::Document && !isBlock(node.kind)) {
    visitor.statement(node);
    return;
  }
  if (node.kind != Kind::Document)
    visitor.open(node);
  // Attributes and children are kept apart; merge them back into file order.
  std::size_t a = 0;
  std::size_t c = 0;
  while (a < node.attributes.size() || c < node.children.size()) {
    // Both lists are in file order already, so taking the smaller offset merges them: attributes
    // at 10 and 40 with a child at 25 come out as 10, 25, 40.
    if (c == node.children.size() ||
        (a < node.attributes.size() && node.attributes[a].offset < node.children[c].offset)) {
      handOverAttribute(node.attributes[a++], visitor);
    } else {
      walk(node.children[c++], visitor);
    }
  }
  if (node.kind != Kind::Document)
    visitor.close(node);
}

std::optional<ParseError> read(std::string_view bytes, Visitor &visitor) {
  Parser parser(bytes, &visitor);
  try {
    // The returned node is ignored, as the content went to the visitor. On an error the visitor
    // has already seen what came before it.
    parser.document();
  } catch (const Failure &failure) {
    return ParseError{failure.offset, failure.message};
  } catch (const std::bad_alloc &) {
    return ParseError{parser.position(), "out of memory"};
  } catch (const std::length_error &) {
    return ParseError{parser.position(), "out of memory"};
  }
  return std::nullopt;
}

Counts count(const Node &root) {
  Counter counter;
  walk(root, counter);
  return counter.counts();
}

void Counter::open(const Node &block) {
  switch (block.kind) {
  case Kind::Group:
    ++counts_.groups;
    break;
  case Kind::Object:
    ++counts_.objects;
    break;
  case Kind::Geometry:
    ++counts_.geometries;
    break;
  case Kind::Material:
    ++counts_.materials;
    break;
  case Kind::Shader:
    ++counts_.shaders;
    break;
  case Kind::NumberedShader:
    ++counts_.shaders;
    // Kept by number, so that a later material whose surface is that number can be recognised as a
    // light.
    if (const std::string_view type = emitterType(block.name()); !type.empty())
      numberedShaders_[block.numbers.front()] = type;
    break;
  case Kind::Camera:
    ++counts_.cameras;
    break;
  case Kind::Animation:
    ++counts_.animations;
    break;
  case Kind::Light:
    ++counts_.lights;
    break;
  // Captured shaders arrive here too, but they are counted with the value that holds them;
  // counting them here would add them twice.
  default:
    break;
  }
  // Every block gets a frame, counted or not, so that close removes the right one and attributes
  // of a shader are not taken for those of its material. The name is kept for defined materials
  // alone, which later lines can refer to.
  Open frame{block.kind, block.defined && block.kind == Kind::Material ? std::string(block.name())
                                                                       : std::string()};
  frame.offset = block.offset;
  open_.push_back(std::move(frame));
}

void Counter::close(const Node &) {
  if (open_.empty())
    return;
  const Open frame = std::move(open_.back());
  open_.pop_back();
  // Taken after the pop, so it is the block around the one that just closed, or null at the top
  // level.
  Open *parent = open_.empty() ? nullptr : &open_.back();
  switch (frame.kind) {
  case Kind::Geometry:
    // A geometry counts as a mesh only if it had a triangles attribute; without one its vertices
    // are not added either.
    if (frame.triangles) {
      ++counts_.meshes;
      counts_.triangles += frame.triangleCount;
      counts_.vertices += frame.vertices;
      if (parent != nullptr && parent->kind == Kind::Object)
        ++parent->meshes;
    }
    break;
  case Kind::Material:
    if (!frame.emitter.empty()) {
      if (!frame.name.empty())
        materials_.emplace(frame.name, frame.emitter);
      // A material written inside an object applies to it directly. The first emitter found is
      // kept.
      if (parent != nullptr && parent->kind == Kind::Object && parent->emitter.empty())
        parent->emitter = frame.emitter;
    }
    break;
  case Kind::Object:
    // Decided when the object closes, because its material may come before or after its
    // geometries. An object with three meshes and an emitting material adds 3, not 1.
    if (!frame.emitter.empty() && frame.meshes != 0) {
      counts_.lightEmitters += frame.meshes;
      emitterObjects_.emplace_back(frame.offset, frame.emitter);
    }
    break;
  default:
    break;
  }
}

void Counter::statement(const Node &line) {
  // Only the first version statement outside all blocks is taken.
  if (line.kind == Kind::Version && open_.empty() && !version_)
    version_ = line.numbers.front();
  if (line.kind != Kind::UseMaterial || open_.empty() || open_.back().kind != Kind::Object)
    return;
  Open &object = open_.back();
  // Materials enter the table when they close, so a use is matched with definitions that came
  // earlier in the file.
  if (const auto found = materials_.find(line.name());
      found != materials_.end() && object.emitter.empty())
    object.emitter = found->second;
}

void Counter::attribute(const Attribute &attribute) {
  // Has to come before the shader's own block opens, while the material is still the innermost
  // frame.
  inFrame(attribute);
  // A shader that is the whole value follows as a block of its own.
  if (isShaderValue(attribute.value))
    ++counts_.shaders;
  // Shaders inside elements do not follow as blocks, so they are looked for here.
  for (const Value &element : attribute.value.elements)
    countValue(element);
}

void Counter::beginArray(const Attribute &attribute) {
  inFrame(attribute);
  if (keepLengths_) {
    // The place in the list is taken when the array begins, so lengths stand in the order of the
    // beginnings even when arrays nest. An outer array gets place 0 and one inside its first
    // element place 1, and counting returns to 0 once the inner one ends.
    openArrays_.push_back(arrayLengths_.size());
    arrayLengths_.push_back(0);
  }
}

void Counter::element(const Value &element) {
  if (!openArrays_.empty())
    ++arrayLengths_[openArrays_.back()];
  countValue(element);
}

void Counter::endArray(const Attribute &) {
  // The stack is empty when lengths are not kept, so the call then does nothing.
  if (!openArrays_.empty())
    openArrays_.pop_back();
}

// What an attribute tells the open block: a geometry's triangles and
// vertices, a material's surface.
void Counter::inFrame(const Attribute &attribute) {
  if (!open_.empty()) {
    Open &frame = open_.back();
    // The flag makes the first attribute of that name count and later ones be passed over.
    if (frame.kind == Kind::Geometry && attribute.name == "triangles" && !frame.triangles) {
      frame.triangles = true;
      // Three numbers make one triangle, so a list of 36 indices counts as 12.
      frame.triangleCount = attribute.value.numberCount() / 3;
    } else if (frame.kind == Kind::Geometry && attribute.name == "vertices" &&
               !frame.verticesSeen) {
      frame.verticesSeen = true;
      frame.vertices = attribute.value.numberCount() / 3;
    } else if (frame.kind == Kind::Material && attribute.name == "surface" && !frame.surfaceSeen) {
      frame.surfaceSeen = true;
      const Value &value = attribute.value;
      // A captured shader names its type directly; a single number is looked up among the numbered
      // shaders defined so far.
      if (value.shader) {
        frame.emitter = emitterType(value.shader->name());
      } else if ((value.type == Value::Type::Numbers || value.type == Value::Type::NumberLink) &&
                 value.numbers.size() == 1) {
        if (const auto found = numberedShaders_.find(value.numbers.front());
            found != numberedShaders_.end())
          frame.emitter = found->second;
      }
    }
  }
}

void Counter::countValue(const Value &value) {
  if (value.shader) {
    ++counts_.shaders;
    // The shader is walked through this same counter, so shaders nested in its own attributes are
    // counted as well.
    walk(*value.shader, *this);
  }
  for (const Value &element : value.elements)
    countValue(element);
}

std::vector<std::pair<std::size_t, std::string_view>> Counter::emitterObjects() const {
  std::vector<std::pair<std::size_t, std::string_view>> sorted = emitterObjects_;
  // Objects are recorded when they close, so an inner object at offset 50 comes before the outer
  // one at 10. Sorting restores the offset order that the Printer's binary search needs.
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::optional<ParseError> readFile(const std::string &path, std::string &bytes) {
  // Emptied first, so that a failed open does not leave the caller with old content.
  bytes.clear();
  // Only a regular file, opened without blocking: a device (/dev/zero) or a
  // named pipe is refused at once; standard input is the way to stream.
  struct stat info {};
  std::string reason;
  const int fd = safefile::openForReading(path, info, reason);
  if (fd < 0)
    return ParseError{0, "cannot open the file: " + reason};
  // The input is most of what a reading holds: take its size once, not by
  // doubling as it comes.
  bool read = false;
  // A plain file descriptor is not closed by stack unwinding, so each handler closes it before
  // returning.
  try {
    read = safefile::readAll(fd, bytes, reason, std::numeric_limits<std::uint64_t>::max(),
                             static_cast<std::uint64_t>(info.st_size) + 1);
  } catch (const std::bad_alloc &) {
    ::close(fd);
    return ParseError{bytes.size(), "out of memory reading the file"};
  } catch (const std::length_error &) {
    ::close(fd);
    return ParseError{bytes.size(), "out of memory reading the file"};
  }
  ::close(fd);
  // The descriptor is closed by now on both outcomes. The offset reported is the number of bytes
  // held when reading stopped.
  if (!read)
    return ParseError{bytes.size(), "cannot read the file: " + reason};
  return std::nullopt;
}

} // namespace kel::vdx
