// The text scene writer: every operation of kelScene_api turned into the .vdx
// text, with numeric arrays as binary blocks when binary arrays are on.
//
// Output goes through three paths: formatted and indented (putIndented),
// formatted without indentation (put) and raw bytes with a count (putRaw).
// While an anonymous shader is being captured, all three append to it
// instead of the file. Small pieces are collected and handed on in blocks of
// about a megabyte; big ones go out from where they are, in parts of
// kWritePiece that end at multiples of it in the file.
#include "kelScene_api_file.h"

#include "scene_numbers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using scenenumbers::appendFixed16;
using scenenumbers::appendFloatValue;
using scenenumbers::appendG;
using scenenumbers::appendInt;
using scenenumbers::inFloatRange;
using scenenumbers::kMaxG;
using scenenumbers::putG;

// Text arrays are formatted in chunks of about this size.
constexpr std::size_t kTextChunk = ByteOutput::kWritePiece;

constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes that make a name be written in hexadecimal: line feed, carriage
// return, double quote and everything from 0x80 on.
constexpr auto kHexByte = [] {
  std::array<unsigned char, 256> table{};
  table[0x0A] = table[0x0D] = table[0x22] = 1;
  for (int c = 0x80; c < 0x100; ++c)
    table[static_cast<std::size_t>(c)] = 1;
  return table;
}();

template <typename T> T load(const void *base, std::size_t index) {
  T v;
  std::memcpy(&v, static_cast<const char *>(base) + index * sizeof(T), sizeof(T));
  return v;
}

void appendHex(std::string &s, const unsigned char *bytes, std::size_t n) {
  std::size_t at = s.size();
  s.resize(at + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s[at + 2 * i] = kHexDigits[bytes[i] >> 4];
    s[at + 2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
}

template <typename T> T popOr(std::vector<T> &stack, T fallback) {
  if (stack.empty())
    return fallback;
  T v = stack.back();
  stack.pop_back();
  return v;
}

} // namespace

void ShaderText::append(const char *data, std::size_t n) {
  if (n == 0)
    return;
  // A shader may be placed into itself; copy before the bytes move.
  if (data >= bytes.data() && data < bytes.data() + bytes.size()) {
    std::string copy(data, n);
    append(copy.data(), copy.size());
    return;
  }
  // The room at least doubles; it starts small, since every material's
  // shaders are kept until the writer goes.
  std::size_t capacity = bytes.capacity();
  if (bytes.size() + n + 1 >= capacity)
    bytes.reserve(n + 2 * capacity + 64);
  bytes.append(data, n);
}

// Marks one operation of the scene API; when the outermost one returns, the
// writer decides whether its collected bytes go on now (endOfCall).
class kelScene_api_file::Op {
public:
  explicit Op(kelScene_api_file &writer) : writer_(writer) {
    if (writer_.opDepth_++ == 0)
      writer_.callStartLevel_ = writer_.level_;
  }
  ~Op() {
    if (--writer_.opDepth_ == 0)
      writer_.endOfCall();
  }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;

private:
  kelScene_api_file &writer_;
};

kelScene_api_file::kelScene_api_file(std::FILE *output, bool binaryArrays)
    : out_(output), binaryArrays_(binaryArrays) {
  setUp();
}

kelScene_api_file::kelScene_api_file(int fd, bool binaryArrays)
    : out_(fd), binaryArrays_(binaryArrays) {
  setUp();
}

void kelScene_api_file::setUp() {
  const char *locale = std::setlocale(LC_NUMERIC, nullptr);
  savedLocale_ = locale ? locale : "C";
  std::setlocale(LC_NUMERIC, "C");
  scratch_.reserve(kTextChunk);
  plainStack_.reserve(32);
  captureStack_.reserve(32);
  targetStack_.reserve(32);
  levelStack_.reserve(32);
}

kelScene_api_file::~kelScene_api_file() {
  out_.flush();
  std::setlocale(LC_NUMERIC, savedLocale_.c_str());
}

void kelScene_api_file::flush() {
  out_.flush();
}

// A stream has a buffer of its own: every call's bytes go into it as the
// call returns. On a descriptor the writer's buffer is the only one, and it
// goes on when a piece is full, on flush and at the end; a stream of descriptor
// bytes that someone reads as they come (flushAtTopLevelBlocks) also gets
// each top-level block as soon as it is closed.
void kelScene_api_file::endOfCall() {
  if (out_.isStream() || (flushAtTopLevel_ && level_ == 0 && callStartLevel_ > 0 && !capturing_))
    out_.flush();
}

// ---------------------------------------------------------------------------
// Output paths

void kelScene_api_file::capture(const char *data, std::size_t n, bool raw) {
  if (raw)
    current_->rawBytes = true;
  current_->append(data, n);
}

void kelScene_api_file::putSpaces(int atLevel) {
  if (!indenting() || atLevel <= 0)
    return;
  static constexpr char kSpaces[] =
      "                                                                ";
  for (int left = atLevel; left > 0;) {
    const int n = std::min(left, static_cast<int>(sizeof kSpaces - 1));
    put(std::string_view(kSpaces, static_cast<std::size_t>(n)));
    left -= n;
  }
}

void kelScene_api_file::putIndented(std::string_view s, int atLevel) {
  if (!indenting() || atLevel <= 0) {
    put(s);
    return;
  }
  putSpaces(atLevel);
  std::size_t from = 0;
  while (from < s.size()) {
    std::size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos || nl + 1 == s.size()) {
      put(s.substr(from));
      return;
    }
    put(s.substr(from, nl + 1 - from));
    putSpaces(atLevel);
    from = nl + 1;
  }
}

void kelScene_api_file::quoted(const char *s, int atLevel) {
  if (!s)
    s = "";
  std::size_t n = 0;
  unsigned char hex = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p, ++n)
    hex |= kHexByte[*p];
  if (hex == 0) {
    // Such a name holds no line feed: the indentation goes before it alone.
    putSpaces(atLevel);
    char piece[256];
    if (n + 2 <= sizeof piece) {
      piece[0] = '"';
      std::memcpy(piece + 1, s, n);
      piece[n + 1] = '"';
      put(std::string_view(piece, n + 2));
    } else {
      put("\"");
      put(std::string_view(s, n));
      put("\"");
    }
    return;
  }
  std::string piece = "xX";
  piece.reserve(2 * n + 2);
  appendHex(piece, reinterpret_cast<const unsigned char *>(s), n);
  putRaw(piece.data(), piece.size());
}

void kelScene_api_file::hexBytes(const void *bytes, int n) {
  std::string piece = "bX";
  if (bytes && n > 0)
    appendHex(piece, static_cast<const unsigned char *>(bytes), static_cast<std::size_t>(n));
  putRaw(piece.data(), piece.size());
}

void kelScene_api_file::close() {
  level_ = std::max(0, level_ - 1);
}

void kelScene_api_file::popPlain() {
  plain_ = popOr(plainStack_, false);
}

// ---------------------------------------------------------------------------
// Blocks

void kelScene_api_file::beginBlock(std::string_view keyword, const char *name, Style style) {
  putIndented(keyword);
  quoted(name);
  put(" {\n");
  if (style != Style::Keep) {
    pushPlain();
    plain_ = style == Style::Plain;
  }
  open();
}

void kelScene_api_file::endBlock(Style style) {
  close();
  putIndented("}\n");
  if (style != Style::Keep)
    popPlain();
}

bool kelScene_api_file::beginGroup(const char *name, int instantiate) {
  Op op(*this);
  put("\n");
  if (instantiate == 0)
    putIndented("#define ");
  beginBlock("group ", name, Style::Plain);
  return true;
}

void kelScene_api_file::endGroup() {
  Op op(*this);
  endBlock(Style::Plain);
}

bool kelScene_api_file::beginObject(const char *name, int instantiate) {
  Op op(*this);
  beginBlock(instantiate != 0 ? "object " : "#define object ", name, Style::Plain);
  topBlock_ = TopBlock::Object;
  return true;
}

void kelScene_api_file::endObject() {
  Op op(*this);
  endBlock(Style::Plain);
  topBlock_ = TopBlock::None;
}

bool kelScene_api_file::beginGeometry(const char *name) {
  Op op(*this);
  beginBlock("geometry ", name, Style::Quoted);
  return true;
}

void kelScene_api_file::endGeometry() {
  Op op(*this);
  endBlock(Style::Quoted);
}

bool kelScene_api_file::beginAnimation(const char *name, const char *type) {
  Op op(*this);
  putIndented("animation ");
  quoted(name);
  putIndented(" ");
  quoted(type);
  put(" {\n");
  pushPlain();
  plain_ = false;
  open();
  return true;
}

void kelScene_api_file::endAnimation() {
  Op op(*this);
  endBlock(Style::Quoted);
}

bool kelScene_api_file::beginLoad(const char *name) {
  Op op(*this);
  beginBlock("load ", name, Style::Keep);
  return true;
}

void kelScene_api_file::endLoad() {
  Op op(*this);
  endBlock(Style::Keep);
}

bool kelScene_api_file::beginExclusive(TopBlock kind, std::string_view opening, const char *name,
                                       bool named) {
  if (topBlock_ != TopBlock::None)
    return false;
  capturing_ = false;
  plain_ = true;
  topBlock_ = kind;
  if (named) {
    putIndented(opening);
    quoted(name);
    put(" {\n");
  } else {
    putIndented(opening);
  }
  open();
  return true;
}

void kelScene_api_file::endExclusive(TopBlock kind) {
  if (topBlock_ == kind) {
    close();
    putIndented("}\n");
  }
  plain_ = false;
  topBlock_ = TopBlock::None;
}

bool kelScene_api_file::beginOptions() {
  Op op(*this);
  return beginExclusive(TopBlock::Options, "\noptions {\n", nullptr, false);
}

void kelScene_api_file::endOptions() {
  Op op(*this);
  endExclusive(TopBlock::Options);
}

bool kelScene_api_file::beginCamera(const char *name) {
  Op op(*this);
  if (name)
    return beginExclusive(TopBlock::Camera, "\ncamera ", name, true);
  return beginExclusive(TopBlock::Camera, "\ncamera {\n", nullptr, false);
}

void kelScene_api_file::endCamera() {
  Op op(*this);
  endExclusive(TopBlock::Camera);
}

bool kelScene_api_file::modifyCamera(const char *name) {
  Op op(*this);
  putIndented("#modify ");
  return beginCamera(name);
}

bool kelScene_api_file::beginImage() {
  Op op(*this);
  return beginExclusive(TopBlock::Image, "\nimage {\n", nullptr, false);
}

void kelScene_api_file::endImage() {
  Op op(*this);
  endExclusive(TopBlock::Image);
}

bool kelScene_api_file::beginOutput(const char *first, const char *second, const char *third) {
  Op op(*this);
  putIndented("output ");
  quoted(first);
  put(" ");
  quoted(second);
  put(" ");
  quoted(third);
  put(" {\n");
  plain_ = false;
  open();
  return true;
}

void kelScene_api_file::endOutput() {
  Op op(*this);
  close();
  putIndented("}\n");
  plain_ = true;
}

bool kelScene_api_file::beginLight(const char *name) {
  Op op(*this);
  put("\n");
  beginBlock("light ", name, Style::Keep);
  return true;
}

void kelScene_api_file::endLight() {
  Op op(*this);
  endBlock(Style::Keep);
}

bool kelScene_api_file::beginAccel(const char *name) {
  Op op(*this);
  beginBlock("\naccel ", name, Style::Quoted);
  return true;
}

void kelScene_api_file::endAccel() {
  Op op(*this);
  endBlock(Style::Quoted);
}

bool kelScene_api_file::beginMatrix(const char *name) {
  Op op(*this);
  beginBlock("#define matrix ", name, Style::Keep);
  return true;
}

void kelScene_api_file::endMatrix() {
  Op op(*this);
  endBlock(Style::Keep);
}

bool kelScene_api_file::beginMaterial(const char *name, int instantiate) {
  Op op(*this);
  if (instantiate == 0)
    putIndented("\n#define ");
  beginBlock("material ", name, Style::Keep);
  return true;
}

bool kelScene_api_file::useMaterial(const char *name) {
  Op op(*this);
  putIndented("material ");
  quoted(name);
  put("\n");
  return true;
}

void kelScene_api_file::endMaterial() {
  Op op(*this);
  endBlock(Style::Keep);
}

// ---------------------------------------------------------------------------
// Single lines

void kelScene_api_file::writeMatrixLine(std::string_view keyword, const double *m16) {
  if (!m16)
    return;
  char line[16 + 16 * (kMaxG + 1) + 1];
  char *at = std::copy(keyword.begin(), keyword.end(), line);
  for (int i = 0; i < 16; ++i) {
    *at++ = ' ';
    at = putG(at, static_cast<float>(m16[i]));
  }
  *at++ = '\n';
  putIndented(std::string_view(line, static_cast<std::size_t>(at - line)));
}

void kelScene_api_file::transform(const double *m16) {
  Op op(*this);
  writeMatrixLine("transform", m16);
}

void kelScene_api_file::setTransform(const double *m16) {
  Op op(*this);
  writeMatrixLine("set transform", m16);
}

void kelScene_api_file::writeThreeValues(std::string_view keyword, double x, double y, double z) {
  char line[16 + 3 * (kMaxG + 1) + 1];
  char *at = std::copy(keyword.begin(), keyword.end(), line);
  for (double v : {x, y, z}) {
    *at++ = ' ';
    at = putG(at, v);
  }
  *at++ = '\n';
  putIndented(std::string_view(line, static_cast<std::size_t>(at - line)));
}

void kelScene_api_file::scale(const double &x, const double &y, const double &z) {
  Op op(*this);
  writeThreeValues("scale", x, y, z);
}

void kelScene_api_file::rotate(const double &x, const double &y, const double &z) {
  Op op(*this);
  writeThreeValues("rotate", x, y, z);
}

void kelScene_api_file::translate(const double &x, const double &y, const double &z) {
  Op op(*this);
  writeThreeValues("translate", x, y, z);
}

void kelScene_api_file::attribute(const char *name, const char *value) {
  Op op(*this);
  putIndented("attribute ");
  quoted(name);
  put(" ");
  quoted(value);
  put("\n");
}

void kelScene_api_file::writeRaw(const char *text) {
  Op op(*this);
  if (text)
    putIndented(text);
}

void kelScene_api_file::setFormatFlags(unsigned flags) {
  formatFlags_ = flags;
  binaryArrays_ = (flags & kBinaryArraysFlag) != 0;
}

void kelScene_api_file::version(int v) {
  Op op(*this);
  std::string line = "version ";
  appendInt(line, v == -1 ? 8 : v);
  line += "\n\n";
  putIndented(line);
}

void kelScene_api_file::progress(const char *text, float fraction) {
  Op op(*this);
  putIndented("progress ");
  quoted(text);
  char buf[scenenumbers::kMaxFixed16 + 3];
  buf[0] = ' ';
  char *at = scenenumbers::putFixed3(buf + 1, fraction);
  *at++ = '\n';
  *at++ = '\n';
  put(std::string_view(buf, static_cast<std::size_t>(at - buf)));
}

void kelScene_api_file::icon(const void *bytes, int size) {
  Op op(*this);
  putIndented("icon ");
  hexBytes(bytes, size);
  putIndented("\n");
}

void kelScene_api_file::blob(const char *key, const void *bytes, int size) {
  Op op(*this);
  std::string head = key ? key : "";
  head += ' ';
  putIndented(head);
  hexBytes(bytes, size);
  putIndented("\n");
}

void kelScene_api_file::id(unsigned n) {
  Op op(*this);
  std::string line = "id ";
  appendInt(line, n);
  line += '\n';
  putIndented(line);
}

void kelScene_api_file::flags(unsigned n) {
  Op op(*this);
  std::string line = "flags ";
  appendInt(line, n);
  line += '\n';
  putIndented(line);
}

bool kelScene_api_file::render() {
  Op op(*this);
  putIndented("\nrender\n");
  return true;
}

void kelScene_api_file::print(const char *text) {
  Op op(*this);
  putIndented("#print \"");
  putIndented(text ? text : "");
  put("\"\n");
}

void kelScene_api_file::error(const char *text) {
  Op op(*this);
  putIndented("#error \"");
  putIndented(text ? text : "");
  put("\"\n");
}

// ---------------------------------------------------------------------------
// Attributes and values

bool kelScene_api_file::setAttribute(const char *name, ValueKind kind, const void *value) {
  Op op(*this);
  if (plain_) {
    std::string head = name ? name : "";
    head += ' ';
    putIndented(head);
    writeValue(kind, value);
    put("\n");
  } else {
    quoted(name, level_);
    put(" ");
    writeValue(kind, value);
    put(",\n");
  }
  return true;
}

void kelScene_api_file::writeValue(ValueKind kind, const void *value) {
  if (!value)
    return;
  if (isArrayKind(kind)) {
    switch (baseOf(kind)) {
    case ValueKind::Float3:
    case ValueKind::Float4:
    case ValueKind::Float:
    case ValueKind::Double:
    case ValueKind::Double3:
    case ValueKind::Int:
    case ValueKind::Bool:
    case ValueKind::Matrix:
    case ValueKind::String:
    case ValueKind::StringRef:
    case ValueKind::IntAlt:
      writeArray(kind, load<ArrayRef>(value, 0));
      break;
    default: // not an array element kind: nothing
      break;
    }
    return;
  }
  // The longest text: sixteen %g values, or one %16.16f.
  char text[std::max(16 * (kMaxG + 1), scenenumbers::kMaxFixed16)];
  char *at = text;
  auto floats = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (i)
        *at++ = ' ';
      at = putG(at, load<float>(value, static_cast<std::size_t>(i)));
    }
  };
  auto ints = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (i)
        *at++ = ' ';
      at = scenenumbers::putInt(at, load<std::int32_t>(value, static_cast<std::size_t>(i)));
    }
  };
  switch (kind) {
  case ValueKind::Float3: {
    // Colours repeat from material to material: the text of the last
    // triple is kept with its bits.
    static_assert(sizeof lastTripleText_ >= 3 * kMaxG + 2);
    std::array<std::uint32_t, 3> bits;
    std::memcpy(bits.data(), value, sizeof bits);
    if (lastTripleLength_ == 0 || bits != lastTripleBits_) {
      floats(3);
      lastTripleBits_ = bits;
      lastTripleLength_ = static_cast<std::size_t>(at - text);
      std::memcpy(lastTripleText_, text, lastTripleLength_);
    }
    put(std::string_view(lastTripleText_, lastTripleLength_));
    return;
  }
  case ValueKind::Float4:
  case ValueKind::Float4Alt:
    floats(4);
    break;
  case ValueKind::Float2:
    floats(2);
    break;
  case ValueKind::Float: {
    const float v = load<float>(value, 0);
    if (inFloatRange(static_cast<double>(v))) {
      at = putG(at, v);
    } else {
      *at++ = '-';
      *at++ = '1';
    }
    break;
  }
  case ValueKind::Double:
    at = scenenumbers::putFixed16(at, load<double>(value, 0));
    break;
  case ValueKind::Double3:
    for (std::size_t i = 0; i < 3; ++i) {
      if (i)
        *at++ = ' ';
      at = putG(at, load<double>(value, i));
    }
    break;
  case ValueKind::Int:
  case ValueKind::IntAlt:
    ints(1);
    break;
  case ValueKind::Int2:
    ints(2);
    break;
  case ValueKind::Int3:
    ints(3);
    break;
  case ValueKind::Int4:
    ints(4);
    break;
  case ValueKind::Bool:
    put(load<std::int32_t>(value, 0) != 0 ? "on" : "off");
    return;
  case ValueKind::Matrix:
    for (std::size_t i = 0; i < 16; ++i) {
      if (i)
        *at++ = ' ';
      at = putG(at, static_cast<float>(load<double>(value, i)));
    }
    break;
  case ValueKind::String:
    quoted(static_cast<const char *>(value));
    return;
  case ValueKind::StringRef:
    quoted(load<const char *>(value, 0));
    return;
  case ValueKind::Shader:
    placeShader(load<ShaderText *>(value, 0), 2);
    return;
  default: // undefined codes: nothing
    return;
  }
  put(std::string_view(text, static_cast<std::size_t>(at - text)));
}

void kelScene_api_file::writeArray(ValueKind kind, const ArrayRef &array) {
  const ValueKind base = baseOf(kind);
  const void *data = array.data;
  std::uint32_t count = data ? array.count : 0;

  if (binaryArrays_) {
    char tag = 0;
    std::uint64_t words = count;
    std::size_t unit = 4;
    switch (base) {
    case ValueKind::Float3:
      tag = 'c';
      words = std::uint64_t{count} * 3;
      break;
    case ValueKind::Float:
      tag = 'f';
      break;
    case ValueKind::Double:
      tag = 'r';
      unit = 8;
      break;
    case ValueKind::Int:
    case ValueKind::IntAlt:
      tag = 'i';
      break;
    default:
      break;
    }
    // A triple array whose float count does not fit the block's 32-bit
    // count goes out in text form rather than with a wrong count.
    if (tag && words <= 0xFFFFFFFFu) {
      put("[ ");
      writeBinaryBlock(tag, data, static_cast<std::uint32_t>(words), unit);
      put("] ");
      return;
    }
  }
  put("[ ");
  writeTextArray(base, data, count);
  put("] ");
}

void kelScene_api_file::writeTextArray(ValueKind base, const void *data, std::uint32_t count) {
  if (base == ValueKind::String || base == ValueKind::StringRef) {
    for (std::uint32_t i = 0; i < count; ++i) {
      quoted(load<const char *>(data, i));
      put(i + 1 < count ? "," : " ");
      if (i > 0 && i % 8 == 0)
        indentation();
      put("\n");
    }
    return;
  }

  const std::size_t indent = indenting() ? static_cast<std::size_t>(level_) : 0;
  std::string &s = scratch_;
  s.clear();
  if (base == ValueKind::Matrix) {
    char line[16 * (kMaxG + 1) + 2];
    for (std::uint32_t i = 0; i < count; ++i) {
      s.append(indent, ' ');
      char *at = line;
      for (int k = 0; k < 16; ++k) {
        at = putG(at, load<double>(data, std::size_t{i} * 16 + static_cast<std::size_t>(k)));
        *at++ = ' ';
      }
      if (i + 1 < count)
        *at++ = ',';
      *at++ = '\n';
      s.append(line, static_cast<std::size_t>(at - line));
      if (s.size() >= kTextChunk) {
        put(s);
        s.clear();
      }
    }
    put(s);
    s.clear();
    return;
  }

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = i;
    switch (base) {
    case ValueKind::Float3:
      appendG(s, load<float>(data, at * 3));
      s += ' ';
      appendG(s, load<float>(data, at * 3 + 1));
      s += ' ';
      appendG(s, load<float>(data, at * 3 + 2));
      break;
    case ValueKind::Float4:
      for (std::size_t k = 0; k < 4; ++k) {
        if (k)
          s += ' ';
        appendG(s, load<float>(data, at * 4 + k));
      }
      break;
    case ValueKind::Float:
      appendFloatValue(s, load<float>(data, at));
      break;
    case ValueKind::Double: {
      double v = load<double>(data, at);
      appendFixed16(s, inFloatRange(v) ? v : -1.0);
      break;
    }
    case ValueKind::Double3:
      for (std::size_t k = 0; k < 3; ++k) {
        if (k)
          s += ' ';
        appendG(s, load<double>(data, at * 3 + k));
      }
      break;
    case ValueKind::Bool:
      s += load<std::int32_t>(data, at) != 0 ? '1' : '0';
      break;
    default: // Int, IntAlt
      appendInt(s, load<std::int32_t>(data, at));
      break;
    }
    s += i + 1 < count ? ',' : ' ';
    if (i > 0 && i % 8 == 0) {
      s += '\n';
      s.append(indent, ' ');
    }
    if (s.size() >= kTextChunk) {
      put(s);
      s.clear();
    }
  }
  put(s);
  s.clear();
}

void kelScene_api_file::writeBinaryBlock(char tag, const void *data, std::uint32_t count,
                                         std::size_t unit) {
  unsigned char head[8] = {0x01,
                           0x02,
                           0x03,
                           static_cast<unsigned char>(tag),
                           static_cast<unsigned char>(count & 0xFF),
                           static_cast<unsigned char>((count >> 8) & 0xFF),
                           static_cast<unsigned char>((count >> 16) & 0xFF),
                           static_cast<unsigned char>((count >> 24) & 0xFF)};
  putRaw(head, sizeof head);
  if (count == 0)
    return;
  const std::size_t bytes = std::size_t{count} * unit;
  if constexpr (std::endian::native == std::endian::little) {
    putRaw(data, bytes);
  } else {
    // Elements are stored little-endian; swap in chunks.
    const auto *in = static_cast<const unsigned char *>(data);
    std::string chunk;
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (std::size_t at = 0; at < bytes; at += kChunk) {
      std::size_t n = std::min(kChunk, bytes - at);
      chunk.assign(reinterpret_cast<const char *>(in + at), n);
      for (std::size_t e = 0; e + unit <= n; e += unit)
        std::reverse(chunk.begin() + static_cast<std::ptrdiff_t>(e),
                     chunk.begin() + static_cast<std::ptrdiff_t>(e + unit));
      putRaw(chunk.data(), chunk.size());
    }
  }
}

// ---------------------------------------------------------------------------
// Arrays element by element

bool kelScene_api_file::beginArray(const char *name) {
  Op op(*this);
  elementIndex_ = 0;
  quoted(name, level_);
  put(" [\n");
  open();
  indentation();
  collected_.clear();
  collectedTag_ = 0;
  return true;
}

void kelScene_api_file::addArrayElement(ValueKind kind, const void *value) {
  Op op(*this);
  if (binaryArrays_ &&
      (kind == ValueKind::Float3 || kind == ValueKind::Float || kind == ValueKind::Int)) {
    if (!value)
      return;
    const std::size_t words = kind == ValueKind::Float3 ? 3 : 1;
    if (collected_.size() + words > collected_.capacity())
      collected_.reserve(collected_.capacity() + collected_.size() + 65536);
    for (std::size_t i = 0; i < words; ++i)
      collected_.push_back(load<std::uint32_t>(value, i));
    collectedTag_ = kind == ValueKind::Float3 ? 'c' : kind == ValueKind::Float ? 'f' : 'i';
    return;
  }
  if (elementIndex_ > 0) {
    if (elementIndex_ % 6 == 0 || (kind == ValueKind::Float3 && elementIndex_ % 2 == 0)) {
      put(",\n");
      indentation();
    } else {
      put(", ");
    }
  }
  writeValue(kind, value);
  ++elementIndex_;
}

void kelScene_api_file::endArray() {
  Op op(*this);
  // Values collected for a binary block are written even if binary arrays
  // were switched off in between, so none is lost.
  if (!collected_.empty() &&
      (collectedTag_ == 'c' || collectedTag_ == 'f' || collectedTag_ == 'i')) {
    writeBinaryBlock(collectedTag_, collected_.data(),
                     static_cast<std::uint32_t>(collected_.size()), 4);
  }
  collected_.clear();
  collectedTag_ = 0;
  put(" ],\n");
  close();
}

// ---------------------------------------------------------------------------
// Shaders

bool kelScene_api_file::beginShader(const char *name, const char *type) {
  Op op(*this);
  captureStack_.push_back(capturing_);
  targetStack_.push_back(current_);
  pushPlain();
  plain_ = false;
  if (name) {
    capturing_ = false;
    putIndented("#define shader ");
    quoted(name);
    put(" ");
    quoted(type);
    put(" {\n");
    open();
    return true;
  }
  allShaders_.push_back(std::make_unique<ShaderText>());
  current_ = allShaders_.back().get();
  capturing_ = true;
  levelStack_.push_back(level_);
  level_ = 0;
  quoted(type);
  put(" {\n");
  open();
  return true;
}

bool kelScene_api_file::defineShaderId(const char *type, int number) {
  Op op(*this);
  captureStack_.push_back(capturing_);
  targetStack_.push_back(current_);
  pushPlain();
  plain_ = false;
  capturing_ = false;
  std::string line = "#define shader ";
  appendInt(line, number);
  line += ' ';
  line += type ? type : "";
  line += " {\n";
  putIndented(line);
  open();
  return true;
}

void kelScene_api_file::endShader() {
  Op op(*this);
  close();
  if (capturing_) {
    put("}");
    level_ = popOr(levelStack_, 0);
  } else {
    putIndented("}\n");
  }
  popPlain();
  if (!targetStack_.empty())
    targetStack_.pop_back();
  capturing_ = popOr(captureStack_, false);
}

void kelScene_api_file::pushShader() {
  targetStack_.push_back(current_);
}

void kelScene_api_file::popShader() {
  current_ = popOr<ShaderText *>(targetStack_, nullptr);
}

void kelScene_api_file::placeShader(ShaderText *shader, int atLevel) {
  if (!shader)
    return;
  if (shader->rawBytes)
    putRaw(shader->bytes.data(), shader->bytes.size());
  else if (shader == current_ && capturing_)
    putIndented(std::string(shader->bytes), atLevel);
  else
    putIndented(shader->bytes, atLevel);
}

void kelScene_api_file::roleWord(ShaderRole role, bool trailingBlank) {
  const char *word;
  switch (role) {
  case ShaderRole::Surface:
    word = "surface";
    break;
  case ShaderRole::Shadow:
    word = "shadow";
    break;
  case ShaderRole::Volume:
    word = "volume";
    break;
  case ShaderRole::ReflectionMap:
    word = "reflection map";
    break;
  default:
    putIndented("// assuming surface shader\n");
    word = "surface";
    break;
  }
  std::string piece = word;
  if (trailingBlank)
    piece += ' ';
  putIndented(piece);
}

void kelScene_api_file::assignShader(ShaderRole role, ShaderText *shader) {
  Op op(*this);
  if (!shader)
    return;
  roleWord(role, true);
  placeShader(shader, level_);
  putIndented("\n");
}

void kelScene_api_file::assignShaderId(ShaderRole role, int number) {
  Op op(*this);
  roleWord(role, false);
  std::string rest = " ";
  appendInt(rest, number);
  rest += '\n';
  put(rest);
}

bool kelScene_api_file::linkShader(const char *name, ShaderText *shader) {
  Op op(*this);
  // A link needs a shader to link to; without one the line would not parse.
  if (!shader)
    return false;
  quoted(name, level_);
  put(" ! ");
  placeShader(shader, level_);
  putIndented(",\n");
  return true;
}

bool kelScene_api_file::linkShaderId(const char *name, int number) {
  Op op(*this);
  quoted(name, level_);
  std::string rest = " ! ";
  appendInt(rest, number);
  rest += ",\n";
  put(rest);
  return true;
}
