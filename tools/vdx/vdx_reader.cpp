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

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace kel::vdx {

namespace {

struct Failure {
  std::size_t offset;
  std::string message;
};

int hexDigit(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool isNumberChar(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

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
  constexpr std::size_t kMax = 40;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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

class Parser {
public:
  explicit Parser(std::string_view bytes) : s_(bytes) {}

  Node document() {
    Node doc;
    doc.kind = Kind::Document;
    body(doc, End::File);
    return doc;
  }

  std::size_t position() const { return p_; }

private:
  enum class End { File, Block, Shader };

  class DepthGuard {
  public:
    DepthGuard(Parser &parser, std::size_t at) : parser_(parser) {
      if (++parser_.depth_ > kMaxDepth)
        parser_.fail(at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ~DepthGuard() { --parser_.depth_; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;

  private:
    Parser &parser_;
  };

  // ---- Low-level cursor -------------------------------------------------

  int peek(std::size_t ahead = 0) const {
    return p_ + ahead < s_.size() ? static_cast<unsigned char>(s_[p_ + ahead]) : -1;
  }
  bool atEnd() const { return p_ >= s_.size(); }
  std::size_t left() const { return s_.size() - p_; }
  bool startsWith(std::string_view literal) const { return s_.substr(p_).starts_with(literal); }

  [[noreturn]] void fail(std::size_t at, std::string message) const {
    throw Failure{at, std::move(message)};
  }
  [[noreturn]] void expected(std::string_view what) const { expectedAt(p_, what); }
  [[noreturn]] void expectedAt(std::size_t at, std::string_view what) const {
    fail(at, "expected " + std::string(what) + ", found " + found(at));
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
      while (end < s_.size() && end - at < 24 && s_[end] > 0x20 && s_[end] < 0x7f)
        ++end;
      return "'" + printable(s_.substr(at, end - at)) + "'";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
    return buf;
  }

  void skipSpaces() {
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
    std::size_t end = p_;
    while (end < s_.size() && s_[end] != ' ' && s_[end] != '\n')
      ++end;
    return s_.substr(p_, end - p_);
  }
  bool atDelimiter(std::size_t at) const {
    if (at >= s_.size())
      return true;
    const char c = s_[at];
    return c == ' ' || c == '\n' || c == ',' || c == ']';
  }

  // ---- Tokens -------------------------------------------------------------

  bool isNumberStart(std::size_t at) const {
    if (at >= s_.size())
      return false;
    const char c = s_[at];
    if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')
      return true;
    const std::string_view rest = s_.substr(at);
    return rest.starts_with("inf") || rest.starts_with("nan");
  }

  double number(std::string_view what) {
    const std::size_t start = p_;
    while (p_ < s_.size() && isNumberChar(static_cast<unsigned char>(s_[p_])))
      ++p_;
    if (p_ == start)
      expected(what);
    const char *first = s_.data() + start;
    const char *last = s_.data() + p_;
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last)
      fail(start, "expected " + std::string(what) + ", found '" +
                      printable(s_.substr(start, p_ - start)) + "'");
    return value;
  }

  double wholeNumber(std::string_view what, double low, double high) {
    const std::size_t start = p_;
    const double value = number(what);
    if (!(value >= low && value <= high) || value != std::floor(value))
      fail(start, std::string(what) + " must be a whole number from " +
                      std::to_string(static_cast<long long>(low)) + " to " +
                      std::to_string(static_cast<long long>(high)));
    return value;
  }

  // Exactly n numbers separated by blanks.
  std::vector<double> numbers(std::size_t n, std::string_view what) {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (peek() != ' ')
        expected(what);
      skipSpaces();
      out.push_back(number(what));
    }
    return out;
  }

  // Hex digits as written by the writer's xX names and bX bytes.
  std::string hexRun(std::size_t digitsStart, std::string_view form) {
    std::size_t end = digitsStart;
    while (end < s_.size() && hexDigit(static_cast<unsigned char>(s_[end])) >= 0)
      ++end;
    if (!atDelimiter(end))
      fail(end, "bad hexadecimal digit " + found(end) + " in " + std::string(form) + " text");
    const std::size_t digits = end - digitsStart;
    if (digits % 2 != 0)
      fail(digitsStart, "odd number of hexadecimal digits (" + std::to_string(digits) + ") in " +
                            std::string(form) + " text");
    std::string out;
    out.reserve(digits / 2);
    for (std::size_t i = digitsStart; i < end; i += 2)
      out += static_cast<char>(hexDigit(static_cast<unsigned char>(s_[i])) * 16 +
                               hexDigit(static_cast<unsigned char>(s_[i + 1])));
    p_ = end;
    return out;
  }

  bool atQuoted() const { return peek() == '"' || (peek() == 'x' && peek(1) == 'X'); }

  // A quoted string ("text") or its hexadecimal form (xX and two digits per byte).
  std::string quoted(std::string_view what) {
    const std::size_t start = p_;
    if (peek() == '"') {
      for (std::size_t q = p_ + 1; q < s_.size(); ++q) {
        const char c = s_[q];
        if (c == '"') {
          std::string out(s_.substr(p_ + 1, q - p_ - 1));
          p_ = q + 1;
          return out;
        }
        if (c == '\n' || c == '\r')
          fail(q, "unterminated quoted string opened at offset " + std::to_string(start) +
                      ": expected '\"', found " + found(q));
      }
      fail(s_.size(), "unterminated quoted string opened at offset " + std::to_string(start) +
                          ": expected '\"', found the end of the file");
    }
    if (peek() == 'x' && peek(1) == 'X') {
      if (hexDigit(peek(2)) < 0)
        expectedAt(p_ + 2, "hexadecimal digits after xX");
      return hexRun(p_ + 2, "an xX string");
    }
    expected(what);
  }

  // At a line start: "xX", an even run of hex digits and a blank.
  bool looksLikeHexName() const {
    std::size_t end = p_ + 2;
    while (end < s_.size() && hexDigit(static_cast<unsigned char>(s_[end])) >= 0)
      ++end;
    const std::size_t digits = end - (p_ + 2);
    return digits > 0 && digits % 2 == 0 && end < s_.size() && s_[end] == ' ';
  }

  // ---- Blocks and statements ---------------------------------------------

  void body(Node &node, End end) {
    DepthGuard guard(*this, node.offset);
    for (;;) {
      skipBlank();
      if (atEnd()) {
        if (end == End::File)
          return;
        fail(p_, "the " + std::string(kindName(node.kind)) + " opened at offset " +
                     std::to_string(node.offset) +
                     " is not closed: expected '}', found the end of the file");
      }
      if (peek() == '}') {
        if (end == End::File)
          fail(p_, "'}' without an open block");
        ++p_;
        if (end == End::Block)
          lineEnd("a line feed after '}'");
        return;
      }
      statement(node);
    }
  }

  // keyword [names] { line feed, the body, }
  void block(Node &parent, Kind kind, std::size_t start, std::size_t keywordLength,
             std::size_t nameCount, bool defined) {
    Node node;
    node.kind = kind;
    node.offset = start;
    node.defined = defined;
    p_ += keywordLength;
    for (std::size_t i = 0; i < nameCount; ++i) {
      skipSpaces();
      node.names.push_back(quoted("a quoted name of the " + std::string(kindName(kind))));
    }
    openBody(node);
    parent.children.push_back(std::move(node));
  }

  void openBody(Node &node) {
    skipSpaces();
    expectChar('{', "'{' to open the " + std::string(kindName(node.kind)));
    lineEnd("a line feed after '{'");
    body(node, End::Block);
  }

  Node &statementNode(Node &parent, Kind kind, std::size_t start) {
    Node node;
    node.kind = kind;
    node.offset = start;
    parent.children.push_back(std::move(node));
    return parent.children.back();
  }

  void statement(Node &parent) {
    const std::size_t start = p_;
    const int c = peek();
    if (c == '"' || (c == 'x' && peek(1) == 'X' && looksLikeHexName()))
      return quotedLine(parent);
    if (c == '/' && peek(1) == '/')
      return comment(parent);
    if (c == '#')
      return directive(parent);

    const std::string_view w = wordAt();
    if (w == "group")
      return block(parent, Kind::Group, start, w.size(), 1, false);
    if (w == "object")
      return block(parent, Kind::Object, start, w.size(), 1, false);
    if (w == "geometry")
      return block(parent, Kind::Geometry, start, w.size(), 1, false);
    if (w == "animation")
      return block(parent, Kind::Animation, start, w.size(), 2, false);
    if (w == "load")
      return block(parent, Kind::Load, start, w.size(), 1, false);
    if (w == "options")
      return block(parent, Kind::Options, start, w.size(), 0, false);
    if (w == "image")
      return block(parent, Kind::Image, start, w.size(), 0, false);
    if (w == "output")
      return block(parent, Kind::Output, start, w.size(), 3, false);
    if (w == "light")
      return block(parent, Kind::Light, start, w.size(), 1, false);
    if (w == "accel")
      return block(parent, Kind::Accel, start, w.size(), 1, false);
    if (w == "camera")
      return camera(parent, start, false);
    if (w == "material")
      return material(parent, start, false);
    if (w == "transform")
      return matrixLine(parent, Kind::Transform, start, w.size());
    if (startsWith("set transform "))
      return matrixLine(parent, Kind::SetTransform, start, 13);
    if (w == "scale" || w == "rotate" || w == "translate") {
      const Kind kind = w == "scale" ? Kind::Scale : w == "rotate" ? Kind::Rotate : Kind::Translate;
      p_ += w.size();
      auto values = numbers(3, "a number of the " + std::string(kindName(kind)) + " line");
      lineEnd("a line feed after the third number");
      statementNode(parent, kind, start).numbers = std::move(values);
      return;
    }
    if (w == "attribute") {
      p_ += w.size();
      skipSpaces();
      std::string name = quoted("the quoted attribute name");
      skipSpaces();
      std::string value = quoted("the quoted attribute value");
      lineEnd("a line feed after the attribute value");
      statementNode(parent, Kind::AttributeLine, start).names = {std::move(name), std::move(value)};
      return;
    }
    if (w == "version") {
      p_ += w.size();
      skipSpaces();
      const double v = wholeNumber("the version number", std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
      lineEnd("a line feed after the version number");
      statementNode(parent, Kind::Version, start).numbers = {v};
      return;
    }
    if (w == "progress") {
      p_ += w.size();
      skipSpaces();
      std::string text = quoted("the quoted progress text");
      skipSpaces();
      const double fraction = number("the progress fraction");
      lineEnd("a line feed after the progress fraction");
      Node &node = statementNode(parent, Kind::Progress, start);
      node.names = {std::move(text)};
      node.numbers = {fraction};
      return;
    }
    if (w == "id" || w == "flags") {
      const Kind kind = w == "id" ? Kind::Id : Kind::Flags;
      p_ += w.size();
      skipSpaces();
      const double n = wholeNumber(kind == Kind::Id ? "the id" : "the flags", 0,
                                   std::numeric_limits<std::uint32_t>::max());
      lineEnd("a line feed after the number");
      statementNode(parent, kind, start).numbers = {n};
      return;
    }
    if (w == "icon") {
      p_ += w.size();
      skipSpaces();
      if (!startsWith("bX"))
        expected("bX and the icon's hexadecimal bytes");
      std::string bytes = hexRun(p_ + 2, "a bX");
      lineEnd("a line feed after the icon bytes");
      statementNode(parent, Kind::Icon, start).bytes = std::move(bytes);
      return;
    }
    if (w == "render") {
      p_ += w.size();
      lineEnd("a line feed after render");
      statementNode(parent, Kind::Render, start);
      return;
    }
    plainLine(parent);
  }

  void matrixLine(Node &parent, Kind kind, std::size_t start, std::size_t keywordLength) {
    p_ += keywordLength;
    auto values = numbers(16, "one of the 16 numbers of the " + std::string(kindName(kind)));
    lineEnd("a line feed after the 16th number");
    statementNode(parent, kind, start).numbers = std::move(values);
  }

  void camera(Node &parent, std::size_t start, bool modify) {
    Node node;
    node.kind = Kind::Camera;
    node.offset = start;
    node.modify = modify;
    p_ += 6; // "camera"
    skipSpaces();
    if (peek() != '{')
      node.names.push_back(quoted("the quoted camera name or '{'"));
    openBody(node);
    parent.children.push_back(std::move(node));
  }

  void material(Node &parent, std::size_t start, bool defined) {
    p_ += 8; // "material"
    skipSpaces();
    std::string name = quoted("the quoted material name");
    skipSpaces();
    if (peek() == '{' || defined) {
      Node node;
      node.kind = Kind::Material;
      node.offset = start;
      node.defined = defined;
      node.names.push_back(std::move(name));
      openBody(node);
      parent.children.push_back(std::move(node));
      return;
    }
    lineEnd("'{' or a line feed after the material name");
    statementNode(parent, Kind::UseMaterial, start).names = {std::move(name)};
  }

  void comment(Node &parent) {
    const std::size_t start = p_;
    const std::size_t lf = s_.find('\n', p_);
    if (lf == std::string_view::npos)
      fail(s_.size(), "expected a line feed at the end of the comment, found the end of the file");
    p_ = lf + 1;
    statementNode(parent, Kind::Comment, start).names = {
        std::string(s_.substr(start + 2, lf - start - 2))};
  }

  void directive(Node &parent) {
    const std::size_t start = p_;
    const std::string_view w = wordAt();
    if (w == "#print" || w == "#error") {
      p_ += w.size();
      skipSpaces();
      expectChar('"', "'\"' to open the text");
      const std::size_t end = s_.find("\"\n", p_);
      if (end == std::string_view::npos)
        fail(s_.size(), "unterminated " + std::string(w) +
                            " text: expected '\"' and a line feed, found the end of the file");
      std::string text(s_.substr(p_, end - p_));
      p_ = end + 2;
      statementNode(parent, w == "#print" ? Kind::Print : Kind::Error, start).names = {
          std::move(text)};
      return;
    }
    if (w == "#modify") {
      p_ += w.size();
      const std::size_t after = p_;
      skipBlank();
      if (wordAt() == "camera")
        return camera(parent, start, true);
      p_ = after; // the camera was refused; what follows belongs to the open block
      statementNode(parent, Kind::Modify, start);
      return;
    }
    if (w == "#define") {
      p_ += w.size();
      skipSpaces();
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
    fail(start,
         "unknown directive '" + printable(w) + "': expected #define, #modify, #print or #error");
  }

  void shaderDefinition(Node &parent, std::size_t start) {
    p_ += 6; // "shader"
    skipSpaces();
    if (atQuoted()) {
      Node node;
      node.kind = Kind::Shader;
      node.offset = start;
      node.defined = true;
      node.names.push_back(quoted("the quoted shader name"));
      skipSpaces();
      node.names.push_back(quoted("the quoted shader type"));
      openBody(node);
      parent.children.push_back(std::move(node));
      return;
    }
    if (!isNumberStart(p_))
      expected("a quoted shader name or a shader number after #define shader");
    Node node;
    node.kind = Kind::NumberedShader;
    node.offset = start;
    node.defined = true;
    node.numbers.push_back(wholeNumber("the shader number",
                                       std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()));
    // The type is written unquoted: everything up to the " {" that ends the line.
    if (peek() != ' ')
      expected("a blank after the shader number");
    skipSpaces();
    const std::size_t lf = s_.find('\n', p_);
    const std::size_t lineEndAt = lf == std::string_view::npos ? s_.size() : lf;
    std::size_t brace = lineEndAt;
    while (brace > p_ && s_[brace - 1] == ' ')
      --brace;
    if (brace == p_ || s_[brace - 1] != '{')
      fail(lineEndAt,
           "expected ' {' at the end of the numbered shader line, found " + found(lineEndAt));
    --brace;
    std::size_t typeEnd = brace;
    while (typeEnd > p_ && s_[typeEnd - 1] == ' ')
      --typeEnd;
    if (typeEnd == p_ || typeEnd == brace)
      expected("the shader type and ' {' after the shader number");
    node.names.emplace_back(s_.substr(p_, typeEnd - p_));
    p_ = brace;
    openBody(node);
    parent.children.push_back(std::move(node));
  }

  // "name" value,   "name" ! shader,   "name" [ elements ],
  void quotedLine(Node &parent) {
    const std::size_t start = p_;
    const bool hex = peek() == 'x';
    std::string name = quoted("a quoted attribute name");
    const std::string_view rawName = s_.substr(start, p_ - start);
    if (peek() != ' ')
      expected("a blank after the attribute name");
    skipSpaces();
    if (hex && startsWith("bX"))
      return blob(parent, start, rawName);

    Attribute attribute;
    attribute.offset = start;
    attribute.quoted = true;
    if (peek() == '!') {
      ++p_;
      skipSpaces();
      attribute.value = linkTarget();
    } else {
      attribute.value = value();
    }
    skipSpaces();
    const bool link = attribute.value.type == Value::Type::ShaderLink ||
                      attribute.value.type == Value::Type::NumberLink;
    if (peek() == ',') {
      ++p_;
      lineEnd("a line feed after ','");
      attribute.name = std::move(name);
    } else if (hex && !link && peek() == '\n') {
      // A bare name that merely looks like the hexadecimal form.
      ++p_;
      attribute.name = std::string(rawName);
      attribute.quoted = false;
    } else {
      expected("',' at the end of the attribute line");
    }
    parent.attributes.push_back(std::move(attribute));
  }

  // name value   (also the shader roles: surface, shadow, volume, reflection map)
  void plainLine(Node &parent) {
    const std::size_t start = p_;
    std::string_view name;
    if (startsWith("reflection map ")) {
      name = s_.substr(p_, 14);
    } else {
      const int c = peek();
      if (c <= 0x20 || c >= 0x7f || c == '{' || c == '[' || c == ']' || c == ',' || c == '!')
        expected("a statement or an attribute name");
      name = wordAt();
    }
    p_ += name.size();
    if (peek() != ' ')
      expected("a blank after '" + printable(name) + "'");
    skipSpaces();
    if (startsWith("bX"))
      return blob(parent, start, name);
    Attribute attribute;
    attribute.offset = start;
    attribute.name = std::string(name);
    attribute.value = value();
    skipSpaces();
    if (peek() == ',')
      fail(p_, "unexpected ',' after the value of the plain attribute '" + printable(name) +
                   "' (a plain line ends with its value)");
    lineEnd("a line feed at the end of the attribute line");
    parent.attributes.push_back(std::move(attribute));
  }

  void blob(Node &parent, std::size_t start, std::string_view key) {
    std::string bytes = hexRun(p_ + 2, "a bX");
    lineEnd("a line feed after the blob bytes");
    Node &node = statementNode(parent, Kind::Blob, start);
    node.names = {std::string(key)};
    node.bytes = std::move(bytes);
  }

  // ---- Values ---------------------------------------------------------------

  Value value() {
    skipSpaces();
    Value v;
    v.offset = p_;
    const int c = peek();
    if (atQuoted()) {
      std::string text = quoted("a string");
      const std::size_t save = p_;
      skipSpaces();
      if (peek() == '{') {
        v.type = Value::Type::Shader;
        v.shader = captured(std::move(text), v.offset);
        return v;
      }
      p_ = save;
      v.type = Value::Type::String;
      v.text = std::move(text);
      return v;
    }
    if (c == '[')
      return array();
    if (isNumberStart(p_)) {
      v.type = Value::Type::Numbers;
      v.numbers.push_back(number("a number"));
      for (;;) {
        const std::size_t save = p_;
        skipSpaces();
        if (p_ == save || !isNumberStart(p_)) {
          p_ = save;
          break;
        }
        v.numbers.push_back(number("a number"));
      }
      return v;
    }
    if (startsWith("on") && atDelimiter(p_ + 2)) {
      p_ += 2;
      v.type = Value::Type::Bool;
      v.flag = true;
      return v;
    }
    if (startsWith("off") && atDelimiter(p_ + 3)) {
      p_ += 3;
      v.type = Value::Type::Bool;
      return v;
    }
    if (c == -1 || c == '\n' || c == ',' || c == ']')
      return v; // nothing written for an undefined value kind
    expected("a value (a number, on, off, a quoted string, '[' or a shader)");
  }

  Value linkTarget() {
    Value v;
    v.offset = p_;
    if (isNumberStart(p_)) {
      v.type = Value::Type::NumberLink;
      v.numbers.push_back(wholeNumber("the shader number", std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max()));
      return v;
    }
    if (atQuoted()) {
      std::string type = quoted("the quoted shader type");
      skipSpaces();
      if (peek() != '{')
        expected("'{' to open the linked shader");
      v.type = Value::Type::ShaderLink;
      v.shader = captured(std::move(type), v.offset);
      return v;
    }
    expected("a captured shader or a shader number after '!'");
  }

  // At the '{' after the type: the captured text, up to its bare '}'.
  std::shared_ptr<const Node> captured(std::string type, std::size_t start) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::CapturedShader;
    node->offset = start;
    node->names.push_back(std::move(type));
    ++p_; // '{'
    lineEnd("a line feed after '{'");
    body(*node, End::Shader);
    return node;
  }

  Value binaryBlock() {
    const std::size_t start = p_;
    if (left() < 8)
      fail(start,
           "binary block cut short: its header needs 8 bytes, " + std::to_string(left()) + " left");
    if (s_[p_ + 1] != 0x02 || s_[p_ + 2] != 0x03)
      fail(start, "bad binary block marker: expected the bytes 01 02 03 and a type");
    const char tag = s_[p_ + 3];
    const std::size_t size = binaryElementSize(tag);
    if (size == 0)
      fail(start + 3,
           "unknown binary block type " + found(start + 3) + ": expected 'c', 'f', 'r' or 'i'");
    const std::uint32_t count = le32(s_.data() + p_ + 4);
    const std::uint64_t need = static_cast<std::uint64_t>(count) * size;
    const std::size_t remaining = left() - 8;
    if (need > remaining)
      fail(start + 4, "binary block of " + std::to_string(count) + " values needs " +
                          std::to_string(need) + " data bytes, but only " +
                          std::to_string(remaining) + " are left in the file");
    Value v;
    v.type = Value::Type::Array;
    v.offset = start;
    v.binaryTag = tag;
    v.raw.assign(s_.data() + p_ + 8, static_cast<std::size_t>(need));
    v.width = tag == 'c' && count % 3 == 0 ? 3 : 1;
    p_ += 8 + static_cast<std::size_t>(need);
    return v;
  }

  // Gathers array elements, keeping uniform numeric elements flat.
  struct ArrayBuilder {
    Value &array;
    bool general = false;
    std::size_t count = 0;

    void add(Value element) {
      if (!general && element.type == Value::Type::Numbers &&
          (count == 0 || element.numbers.size() == array.width)) {
        if (count == 0)
          array.width = static_cast<std::uint32_t>(element.numbers.size());
        array.numbers.insert(array.numbers.end(), element.numbers.begin(), element.numbers.end());
        ++count;
        return;
      }
      if (!general) {
        general = true;
        for (std::size_t i = 0; i < count; ++i) {
          Value flat;
          flat.type = Value::Type::Numbers;
          flat.offset = array.offset;
          flat.numbers.assign(array.numbers.begin() + static_cast<std::ptrdiff_t>(i * array.width),
                              array.numbers.begin() +
                                  static_cast<std::ptrdiff_t>((i + 1) * array.width));
          array.elements.push_back(std::move(flat));
        }
        array.numbers.clear();
        array.numbers.shrink_to_fit();
        array.width = 0;
      }
      array.elements.push_back(std::move(element));
    }

    void finish() {
      if (general && array.elements.size() == 1 && array.elements.front().binaryTag != 0) {
        // An element-by-element array gathered into one binary block.
        Value block = std::move(array.elements.front());
        block.offset = array.offset;
        block.elementwise = array.elementwise;
        array = std::move(block);
      }
    }
  };

  Value array() {
    Value v;
    v.type = Value::Type::Array;
    v.offset = p_;
    DepthGuard guard(*this, p_);
    ++p_; // '['
    v.elementwise = peek() == '\n';
    ArrayBuilder builder{v};
    skipBlank();
    if (peek() == ']') {
      ++p_;
      return v;
    }
    for (;;) {
      if (peek() == 0x01) {
        builder.add(binaryBlock());
      } else {
        Value element = value();
        if (element.type == Value::Type::None && !v.elementwise)
          expected("an array element");
        builder.add(std::move(element));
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
    builder.finish();
    return v;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  int depth_ = 0;
};

template <typename T> std::optional<std::vector<T>> gather(const Value &value, bool whole) {
  std::vector<T> out;
  bool ok = true;
  auto put = [&](double d) {
    if (whole) {
      if (!(d >= std::numeric_limits<std::int32_t>::min() &&
            d <= std::numeric_limits<std::int32_t>::max()) ||
          d != std::floor(d)) {
        ok = false;
        return;
      }
    }
    out.push_back(static_cast<T>(d));
  };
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
    for (const Value &element : v.elements)
      self(element, self);
  };
  walk(value, walk);
  if (!ok)
    return std::nullopt;
  return out;
}

void countNode(const Node &node, Counts &counts);

void countValue(const Value &value, Counts &counts) {
  if (value.shader) {
    ++counts.shaders;
    countNode(*value.shader, counts);
  }
  for (const Value &element : value.elements)
    countValue(element, counts);
}

void countNode(const Node &node, Counts &counts) {
  switch (node.kind) {
  case Kind::Group:
    ++counts.groups;
    break;
  case Kind::Object:
    ++counts.objects;
    break;
  case Kind::Geometry:
    ++counts.geometries;
    if (const Attribute *triangles = node.attribute("triangles")) {
      ++counts.meshes;
      counts.triangles += triangles->value.numberCount() / 3;
      if (const Attribute *vertices = node.attribute("vertices"))
        counts.vertices += vertices->value.numberCount() / 3;
    }
    break;
  case Kind::Material:
    ++counts.materials;
    break;
  case Kind::Shader:
  case Kind::NumberedShader:
    ++counts.shaders;
    break;
  case Kind::Camera:
    ++counts.cameras;
    break;
  case Kind::Animation:
    ++counts.animations;
    break;
  case Kind::Light:
    ++counts.lights;
    break;
  default:
    break;
  }
  for (const Attribute &attribute : node.attributes)
    countValue(attribute.value, counts);
  for (const Node &child : node.children)
    countNode(child, counts);
}

void findIn(const Node &node, Kind wanted, std::vector<const Node *> &out);

void findInValue(const Value &value, Kind wanted, std::vector<const Node *> &out) {
  if (value.shader) {
    if (value.shader->kind == wanted)
      out.push_back(value.shader.get());
    findIn(*value.shader, wanted, out);
  }
  for (const Value &element : value.elements)
    findInValue(element, wanted, out);
}

void findIn(const Node &node, Kind wanted, std::vector<const Node *> &out) {
  // Attributes and children are kept apart; merge them back into file order.
  std::size_t a = 0;
  std::size_t c = 0;
  while (a < node.attributes.size() || c < node.children.size()) {
    const bool takeAttribute =
        c == node.children.size() ||
        (a < node.attributes.size() && node.attributes[a].offset < node.children[c].offset);
    if (takeAttribute) {
      findInValue(node.attributes[a++].value, wanted, out);
    } else {
      const Node &child = node.children[c++];
      if (child.kind == wanted)
        out.push_back(&child);
      findIn(child, wanted, out);
    }
  }
}

} // namespace

std::size_t Value::numberCount() const {
  if (type == Type::Numbers)
    return numbers.size();
  if (!isNumericArray())
    return 0;
  if (binaryTag != 0)
    return raw.size() / binaryElementSize(binaryTag);
  return numbers.size();
}

double Value::numberAt(std::size_t i) const {
  if (binaryTag == 0 || type != Type::Array)
    return numbers.at(i);
  const std::size_t size = binaryElementSize(binaryTag);
  if (i >= raw.size() / size)
    throw std::out_of_range("vdx: number index past the end of the array");
  const char *p = raw.data() + i * size;
  switch (binaryTag) {
  case 'c':
  case 'f': {
    const std::uint32_t bits = le32(p);
    float f;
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
    return static_cast<std::int32_t>(le32(p));
  }
}

std::optional<std::vector<double>> doubles(const Value &value) {
  return gather<double>(value, false);
}
std::optional<std::vector<float>> floats(const Value &value) {
  return gather<float>(value, false);
}
std::optional<std::vector<std::int32_t>> ints(const Value &value) {
  return gather<std::int32_t>(value, true);
}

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
  return "unknown";
}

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
  for (const Node &c : children)
    if (c.kind == childKind)
      out.push_back(&c);
  return out;
}

std::vector<const Node *> Node::findAll(Kind wanted) const {
  std::vector<const Node *> out;
  findIn(*this, wanted, out);
  return out;
}

std::optional<std::vector<double>> Node::doubles(std::string_view attributeName) const {
  const Attribute *a = attribute(attributeName);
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
  Parser parser(bytes);
  try {
    result.document = parser.document();
  } catch (const Failure &failure) {
    result.error = {failure.offset, failure.message};
  } catch (const std::bad_alloc &) {
    result.error = {parser.position(), "out of memory"};
  } catch (const std::length_error &) {
    result.error = {parser.position(), "out of memory"};
  }
  return result;
}

ParseResult parseFile(const std::string &path) {
  ParseResult result;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    result.error = {0, "cannot open the file: " + std::string(std::strerror(errno))};
    return result;
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, n);
    if (n < sizeof buffer)
      break;
  }
  const bool failed = std::ferror(file) != 0;
  const int reason = errno;
  std::fclose(file);
  if (failed) {
    result.error = {bytes.size(), "cannot read the file: " + std::string(std::strerror(reason))};
    return result;
  }
  return parse(bytes);
}

Counts count(const Node &root) {
  Counts counts;
  countNode(root, counts);
  return counts;
}

} // namespace kel::vdx
