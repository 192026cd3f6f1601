// The text scene writer: every operation of kelScene_api turned into the .vdx
// text, with numeric arrays as binary blocks when binary arrays are on.
//
// Most calls format their line in place, as one piece (piece, endPiece):
// its bytes are written straight into the output's buffer, or, while an
// anonymous shader is being captured, appended to it. Texts of unknown
// layout go through put (formatted), putIndented (formatted and indented)
// and putRaw (raw bytes with a count), to the same places. Small pieces are
// collected and handed on in blocks of about a megabyte; big ones go out
// from where they are, in parts of kWritePiece that end at multiples of it
// in the file.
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

using scenenumbers::appendInt;
using scenenumbers::inFloatRange;
using scenenumbers::kMaxG;
using scenenumbers::putG;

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

// The index counts elements of T, not bytes. Copying the bytes lets callers pass untyped data of
// any alignment, where a cast pointer could be read wrongly.
template <typename T> T load(const void *base, std::size_t index) {
  T v;
  std::memcpy(&v, static_cast<const char *>(base) + index * sizeof(T), sizeof(T));
  return v;
}

// Writes two lower-case digits per byte, high half first: the byte 0x0A becomes 0a. The string is
// resized once and then filled in place.
void appendHex(std::string &s, const unsigned char *bytes, std::size_t n) {
  std::size_t at = s.size();
  s.resize(at + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s[at + 2 * i] = kHexDigits[bytes[i] >> 4];
    s[at + 2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
}

// Piece writing: each returns the end of what it wrote.

template <typename Word> Word loadWord(const char *at) {
  Word w;
  std::memcpy(&w, at, sizeof w);
  return w;
}
template <typename Word> void storeWord(char *at, Word w) {
  std::memcpy(at, &w, sizeof w);
}

// Most pieces of text are a few bytes long: they are copied in one or two
// (overlapping) words rather than through a call.
inline char *copyText(char *at, const char *s, std::size_t n) {
  if (n >= 8 && n <= 16) {
    const auto head = loadWord<std::uint64_t>(s), tail = loadWord<std::uint64_t>(s + n - 8);
    storeWord(at, head);
    storeWord(at + n - 8, tail);
  } else if (n >= 4 && n < 8) {
    const auto head = loadWord<std::uint32_t>(s), tail = loadWord<std::uint32_t>(s + n - 4);
    storeWord(at, head);
    storeWord(at + n - 4, tail);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      at[i] = s[i];
  } else {
    std::memcpy(at, s, n);
  }
  return at + n;
}
inline char *copyText(char *at, std::string_view s) {
  return copyText(at, s.data(), s.size());
}
inline char *blanks(char *at, std::size_t n) {
  if (n != 0) // mostly: indentation is off by default
    std::memset(at, ' ', n);
  return at + n;
}

// Nonzero when a word of text may hold a byte that makes a name be written
// in hexadecimal (see kHexByte): it has a byte from 0x80 on, one below 0x0E
// (line feed and carriage return among them) or a double quote. (v - k) & ~v
// has the high bit of each byte of v below k (k at most 0x80), and perhaps
// of some after one that is, but of no other; a byte of w ^ '"' repeated is
// zero where w holds a double quote.
template <typename Word> inline Word hexInWord(Word w) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word kHighs = kOnes * 0x80;
  auto bytesBelow = [](Word v, unsigned char k) { return (v - kOnes * k) & ~v; };
  const Word found = w | bytesBelow(w, 0x0E) | bytesBelow(w ^ (kOnes * '"'), 1);
  return found & kHighs;
}

// Whether one of the n bytes of a name makes it be written in hexadecimal.
[[gnu::cold]] bool hexInName(const char *s, std::size_t n) {
  unsigned char hex = 0;
  for (std::size_t i = 0; i < n; ++i)
    hex |= kHexByte[static_cast<unsigned char>(s[i])];
  return hex != 0;
}

// Copies n bytes of a name to at and tells whether one of them may make the
// name be written in hexadecimal (see hexInWord): a word at a time.
inline bool copyName(char *at, const char *s, std::size_t n) {
  if (n >= 8) {
    std::uint64_t hex = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const auto w = loadWord<std::uint64_t>(s + i);
      storeWord(at + i, w);
      hex |= hexInWord(w);
    }
    if (i < n) { // the last word overlaps the one before
      const auto w = loadWord<std::uint64_t>(s + n - 8);
      storeWord(at + n - 8, w);
      hex |= hexInWord(w);
    }
    return hex != 0;
  }
  if (n >= 4) {
    const auto head = loadWord<std::uint32_t>(s), tail = loadWord<std::uint32_t>(s + n - 4);
    storeWord(at, head);
    storeWord(at + n - 4, tail);
    return (hexInWord(head) | hexInWord(tail)) != 0;
  }
  unsigned char hex = 0;
  for (std::size_t i = 0; i < n; ++i) {
    at[i] = s[i];
    hex |= kHexByte[static_cast<unsigned char>(s[i])];
  }
  return hex != 0;
}

// putIndented's layout of a text in place: the indentation before it and
// after every line feed inside it (not after a last one).
char *indentedLines(char *at, std::string_view s, std::size_t width) {
  at = blanks(at, width);
  std::size_t from = 0;
  while (from < s.size()) {
    const std::size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos || nl + 1 == s.size())
      return copyText(at, s.substr(from));
    at = copyText(at, s.substr(from, nl + 1 - from));
    at = blanks(at, width);
    from = nl + 1;
  }
  return at;
}
inline char *indentedAt(char *at, std::string_view s, std::size_t width) {
  return width == 0 ? copyText(at, s) : indentedLines(at, s, width);
}
inline std::size_t indentedRoom(std::string_view s, std::size_t width) {
  if (width == 0)
    return s.size();
  return s.size() + width * (1 + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')));
}

// quoted()'s text in place: the n bytes of s in double quotes after `width`
// blanks or, when they hold a byte that cannot stand in quotes, "xX" and
// their hexadecimal digits, without blanks (raw). At most quotedRoom bytes.
// "xX" and the hexadecimal digits of n bytes.
[[gnu::cold]] char *hexNameAt(char *at, const char *s, std::size_t n) {
  *at++ = 'x';
  *at++ = 'X';
  const auto *bytes = reinterpret_cast<const unsigned char *>(s);
  for (std::size_t i = 0; i < n; ++i) {
    *at++ = kHexDigits[bytes[i] >> 4];
    *at++ = kHexDigits[bytes[i] & 0xF];
  }
  return at;
}
// Inlined into every caller: most names are a few words long, and a call's
// saving and restoring of registers cost about as much as their copy.
[[gnu::always_inline]] inline char *quotedAt(char *at, const char *s, std::size_t n,
                                             std::size_t width, bool &raw) {
  char *const start = at;
  at = blanks(at, width);
  *at++ = '"';
  if (copyName(at, s, n) && hexInName(s, n)) [[unlikely]] {
    raw = true;
    return hexNameAt(start, s, n);
  }
  at += n;
  *at++ = '"';
  return at;
}
constexpr std::size_t quotedRoom(std::size_t n, std::size_t width) {
  return width + 2 * n + 2;
}

// The head of a binary block: three marker bytes, the tag and the
// little-endian count of words.
struct BinaryHead {
  unsigned char bytes[8];
  BinaryHead(char tag, std::uint32_t count)
      : bytes{0x01,
              0x02,
              0x03,
              static_cast<unsigned char>(tag),
              static_cast<unsigned char>(count & 0xFF),
              static_cast<unsigned char>((count >> 8) & 0xFF),
              static_cast<unsigned char>((count >> 16) & 0xFF),
              static_cast<unsigned char>((count >> 24) & 0xFF)} {}
};

// The binary block of an array: its head and its words.
char *binaryBlockAt(char *at, char tag, const void *data, std::uint32_t count, std::size_t unit) {
  const BinaryHead head(tag, count);
  at = copyText(at, reinterpret_cast<const char *>(head.bytes), sizeof head.bytes);
  const std::size_t bytes = std::size_t{count} * unit;
  if (bytes == 0)
    return at;
  if constexpr (std::endian::native == std::endian::little) {
    return copyText(at, static_cast<const char *>(data), bytes);
  } else {
    const auto *in = static_cast<const char *>(data);
    for (std::size_t e = 0; e < bytes; e += unit)
      for (std::size_t k = 0; k < unit; ++k)
        *at++ = in[e + unit - 1 - k];
    return at;
  }
}

// The block tag, words and word size of a numeric array written in binary,
// or tag 0 for the kinds written as text.
struct BinaryShape {
  char tag = 0;
  std::uint64_t words = 0;
  std::size_t unit = 4;
};
inline BinaryShape binaryShape(ValueKind base, std::uint32_t count) {
  switch (base) {
  case ValueKind::Float3:
    return {'c', std::uint64_t{count} * 3, 4};
  case ValueKind::Float:
    return {'f', count, 4};
  case ValueKind::Double:
    return {'r', count, 8};
  case ValueKind::Int:
  case ValueKind::IntAlt:
    return {'i', count, 4};
  default:
    return {};
  }
}

// Binary arrays up to this many bytes are written inside their line's piece.
constexpr std::size_t kInPlaceBlock = 4096;

// The fallback keeps an end call without a matching begin from reading an empty stack, which would
// be undefined.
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
    const std::string copy(data, n);
    append(copy.data(), copy.size());
    return;
  }
  bytes.append(data, n); // its room at least doubles as it grows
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
    if (--writer_.opDepth_ == 0 && (writer_.out_.isStream() || writer_.flushAtTopLevel_))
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
  staging_.resize(ByteOutput::kDirectWrite);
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

char *kelScene_api_file::stagedPiece(std::size_t most) {
  if (staging_.size() < most)
    staging_.resize(most);
  staged_ = true;
  return staging_.data();
}

void kelScene_api_file::endStagedPiece(char *end, bool raw) {
  staged_ = false;
  const auto n = static_cast<std::size_t>(end - staging_.data());
  if (capturing_ && current_) { // the staging area is never part of a shader
    if (raw)
      current_->rawBytes = true;
    current_->bytes.append(staging_.data(), n);
    return;
  }
  out_.write(staging_.data(), n);
}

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
  const auto width = static_cast<std::size_t>(atLevel);
  endPiece(indentedAt(piece(indentedRoom(s, width)), s, width));
}

// A quoted name holds no line feed: the indentation goes before it alone.
void kelScene_api_file::quoted(const char *s, int atLevel) {
  if (!s)
    s = "";
  const std::size_t n = std::strlen(s);
  const std::size_t width = indenting() && atLevel > 0 ? static_cast<std::size_t>(atLevel) : 0;
  bool raw = false;
  char *at = quotedAt(piece(quotedRoom(n, width)), s, n, width, raw);
  endPiece(at, raw);
}

// Null bytes or a count of zero or less leave the prefix bX without digits, so the line still has
// a value.
void kelScene_api_file::hexBytes(const void *bytes, int n) {
  std::string piece = "bX";
  if (bytes && n > 0)
    appendHex(piece, static_cast<const unsigned char *>(bytes), static_cast<std::size_t>(n));
  putRaw(piece.data(), piece.size());
}

// The level stays at zero when ends outnumber begins; a negative level would otherwise swallow the
// indentation of later blocks.
void kelScene_api_file::close() {
  level_ = std::max(0, level_ - 1);
}

void kelScene_api_file::popPlain() {
  plain_ = popOr<unsigned char>(plainStack_, 0) != 0;
}

// ---------------------------------------------------------------------------
// Blocks

void kelScene_api_file::beginBlock(std::string_view lead, std::string_view prefix,
                                   std::string_view keyword, const char *name, Style style) {
  if (!name)
    name = "";
  const std::size_t n = std::strlen(name), width = indentWidth();
  char *at = piece(lead.size() + indentedRoom(prefix, width) + indentedRoom(keyword, width) +
                   quotedRoom(n, 0) + 3);
  at = copyText(at, lead);
  if (!prefix.empty())
    at = indentedAt(at, prefix, width);
  at = indentedAt(at, keyword, width);
  bool raw = false;
  at = quotedAt(at, name, n, 0, raw);
  at = copyText(at, " {\n", 3);
  endPiece(at, raw);
  if (style != Style::Keep) {
    pushPlain();
    plain_ = style == Style::Plain;
  }
  open();
}

void kelScene_api_file::endBlock(Style style) {
  close();
  const std::size_t width = indentWidth();
  char *at = blanks(piece(width + 2), width);
  at = copyText(at, "}\n", 2);
  endPiece(at);
  if (style != Style::Keep)
    popPlain();
}

bool kelScene_api_file::beginGroup(const char *name, int instantiate) {
  Op op(*this);
  beginBlock("\n", instantiate == 0 ? "#define " : "", "group ", name, Style::Plain);
  return true;
}

void kelScene_api_file::endGroup() {
  Op op(*this);
  endBlock(Style::Plain);
}

bool kelScene_api_file::beginObject(const char *name, int instantiate) {
  Op op(*this);
  beginBlock(instantiate != 0 ? "object " : "#define object ", name, Style::Plain);
  // While an object is open, beginExclusive refuses options, cameras and images. Groups do not set
  // this, so they place no such limit.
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
  // Two quoted words do not fit beginBlock, so its steps are repeated here. The push matches the
  // pop that endAnimation makes through Style::Quoted.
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
  // Options, camera and image blocks cannot be opened inside one another or inside an object. A
  // refused call returns false and leaves the state as it was.
  if (topBlock_ != TopBlock::None)
    return false;
  // Turning capture off sends the block to the output even if an anonymous shader was still being
  // captured. plain_ is set without saving the old value, since endExclusive resets it to a fixed
  // one.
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
  // The brace is written just for the kind that is open, but plain_ and topBlock_ are reset in
  // either case. Call this only after a begin that returned true, otherwise the state of another
  // open block is lost.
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
  // A null name selects the form without a name, which differs from an empty one: that would be
  // written as a pair of quotes.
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
  // plain_ was not saved by beginOutput. It returns to the plain form, which is what an enclosing
  // options block uses for its attributes.
  plain_ = true;
}

bool kelScene_api_file::beginLight(const char *name) {
  Op op(*this);
  beginBlock("\n", "", "light ", name, Style::Keep);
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
  beginBlock("", instantiate == 0 ? "\n#define " : "", "material ", name, Style::Keep);
  return true;
}

bool kelScene_api_file::useMaterial(const char *name) {
  Op op(*this);
  if (!name)
    name = "";
  const std::size_t n = std::strlen(name), width = indentWidth();
  char *at = blanks(piece(width + 9 + quotedRoom(n, 0) + 1), width);
  at = copyText(at, "material ", 9);
  bool raw = false;
  at = quotedAt(at, name, n, 0, raw);
  *at++ = '\n';
  endPiece(at, raw);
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
  const std::size_t width = indentWidth();
  char *at = blanks(piece(width + keyword.size() + 16 * (kMaxG + 1) + 1), width);
  at = copyText(at, keyword);
  for (int i = 0; i < 16; ++i) {
    *at++ = ' ';
    at = putG(at, static_cast<float>(m16[i]));
  }
  *at++ = '\n';
  endPiece(at);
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
  const std::size_t width = indentWidth();
  char *at = blanks(piece(width + keyword.size() + 3 * (kMaxG + 1) + 1), width);
  at = copyText(at, keyword);
  for (double v : {x, y, z}) {
    *at++ = ' ';
    at = putG(at, v);
  }
  *at++ = '\n';
  endPiece(at);
}

void kelScene_api_file::writeNumberLine(std::string_view keyword, std::uint64_t n) {
  const std::size_t width = indentWidth();
  char *at = blanks(piece(width + keyword.size() + 24), width);
  at = copyText(at, keyword);
  at = scenenumbers::putInt(at, n);
  *at++ = '\n';
  endPiece(at);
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
  if (!name)
    name = "";
  if (!value)
    value = "";
  const std::size_t n = std::strlen(name), v = std::strlen(value), width = indentWidth();
  char *at = blanks(piece(width + 10 + quotedRoom(n, 0) + quotedRoom(v, 0) + 2), width);
  at = copyText(at, "attribute ", 10);
  bool raw = false;
  at = quotedAt(at, name, n, 0, raw);
  *at++ = ' ';
  at = quotedAt(at, value, v, 0, raw);
  *at++ = '\n';
  endPiece(at, raw);
}

// The text takes the formatted path, so despite the name its lines are indented to the current
// level. Null is ignored.
void kelScene_api_file::writeRaw(const char *text) {
  Op op(*this);
  if (text)
    putIndented(text);
}

void kelScene_api_file::setFormatFlags(unsigned flags) {
  // This replaces the choice made in the constructor and applies from the next array or element
  // on. Nothing is written, so no Op is needed.
  formatFlags_ = flags;
  binaryArrays_ = (flags & kBinaryArraysFlag) != 0;
}

void kelScene_api_file::version(int v) {
  Op op(*this);
  std::string line = "version ";
  // -1 asks for the default, which is written as 8; other numbers are written as given.
  appendInt(line, v == -1 ? 8 : v);
  line += "\n\n";
  putIndented(line);
}

void kelScene_api_file::progress(const char *text, float fraction) {
  Op op(*this);
  if (!text)
    text = "";
  const std::size_t n = std::strlen(text), width = indentWidth();
  char *at = blanks(piece(width + 9 + quotedRoom(n, 0) + scenenumbers::kMaxFixed16 + 3), width);
  at = copyText(at, "progress ", 9);
  bool raw = false;
  at = quotedAt(at, text, n, 0, raw);
  *at++ = ' ';
  // Progress lines come in pairs and their fractions change slowly: the
  // text of the last fraction is kept with its bits.
  const auto bits = std::bit_cast<std::uint32_t>(fraction);
  if (lastFractionLength_ != 0 && bits == lastFractionBits_) {
    at = copyText(at, lastFractionText_, lastFractionLength_);
  } else {
    char *const start = at;
    at = scenenumbers::putFixed3(at, fraction);
    const auto length = static_cast<std::size_t>(at - start);
    lastFractionBits_ = bits;
    lastFractionLength_ = length <= sizeof lastFractionText_ ? length : 0;
    if (lastFractionLength_ != 0)
      std::memcpy(lastFractionText_, start, length);
  }
  *at++ = '\n';
  *at++ = '\n';
  endPiece(at, raw);
}

void kelScene_api_file::icon(const void *bytes, int size) {
  Op op(*this);
  putIndented("icon ");
  hexBytes(bytes, size);
  putIndented("\n");
}

void kelScene_api_file::blob(const char *key, const void *bytes, int size) {
  Op op(*this);
  // The key is written bare, without quotes, so it has to be a word the format accepts as it
  // stands.
  std::string head = key ? key : "";
  head += ' ';
  putIndented(head);
  hexBytes(bytes, size);
  putIndented("\n");
}

void kelScene_api_file::id(unsigned n) {
  Op op(*this);
  writeNumberLine("id ", n);
}

void kelScene_api_file::flags(unsigned n) {
  Op op(*this);
  writeNumberLine("flags ", n);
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
  const char *key = name ? name : "";
  const std::size_t n = std::strlen(key), width = indentWidth();
  // A plain name is written as it is; one holding a line feed is indented
  // after it (as putIndented does) when indenting.
  if (plain_ && width > 0 && std::memchr(key, '\n', n) != nullptr) {
    std::string head = key;
    head += ' ';
    putIndented(head);
    writeValue(kind, value);
    put("\n");
    return true;
  }
  const std::size_t room = valueRoom(kind, value);
  const bool inPlace = room != kNotInPlace;
  char *at = piece(quotedRoom(n, width) + 1 + (inPlace ? room + 2 : 0));
  bool raw = false;
  if (plain_) {
    at = blanks(at, width);
    at = copyText(at, key, n);
  } else {
    at = quotedAt(at, key, n, width, raw);
  }
  *at++ = ' ';
  if (!inPlace) {
    endPiece(at, raw);
    writeValue(kind, value);
    put(plain_ ? "\n" : ",\n");
    return true;
  }
  at = valueAt(at, kind, value, raw);
  if (!plain_)
    *at++ = ',';
  *at++ = '\n';
  endPiece(at, raw);
  return true;
}

std::size_t kelScene_api_file::valueRoom(ValueKind kind, const void *value) const {
  if (!value)
    return 0;
  if (isArrayKind(kind)) {
    const ValueKind base = baseOf(kind);
    const auto array = load<ArrayRef>(value, 0);
    if (!binaryArrays_ || !array.data)
      return kNotInPlace;
    const BinaryShape shape = binaryShape(base, array.count);
    if (shape.tag == 0 || shape.words * shape.unit > kInPlaceBlock)
      return kNotInPlace;
    return 2 + 8 + static_cast<std::size_t>(shape.words) * shape.unit + 2;
  }
  switch (kind) {
  case ValueKind::String:
    return quotedRoom(std::strlen(static_cast<const char *>(value)), 0);
  case ValueKind::StringRef: {
    const char *s = load<const char *>(value, 0);
    return quotedRoom(s ? std::strlen(s) : 0, 0);
  }
  case ValueKind::Shader:
    return kNotInPlace;
  case ValueKind::Float2:
    return 2 * (kMaxG + 1);
  case ValueKind::Float:
  case ValueKind::Float3:
  case ValueKind::Double3:
    return 3 * (kMaxG + 1);
  case ValueKind::Float4:
  case ValueKind::Float4Alt:
    return 4 * (kMaxG + 1);
  case ValueKind::Int:
  case ValueKind::IntAlt:
  case ValueKind::Int2:
  case ValueKind::Int3:
  case ValueKind::Int4:
    return 4 * 12;
  case ValueKind::Bool:
    return 3;
  case ValueKind::Matrix:
    return 16 * (kMaxG + 1);
  default: // a %16.16f, and undefined codes (nothing)
    return scenenumbers::kMaxFixed16;
  }
}

// The text of a value that valueRoom has room for (undefined codes: none).
char *kelScene_api_file::valueAt(char *at, ValueKind kind, const void *value, bool &raw) {
  if (!value)
    return at;
  if (isArrayKind(kind)) { // a small binary block
    const auto array = load<ArrayRef>(value, 0);
    const BinaryShape shape = binaryShape(baseOf(kind), array.count);
    raw = true;
    at = copyText(at, "[ ", 2);
    at = binaryBlockAt(at, shape.tag, array.data, static_cast<std::uint32_t>(shape.words),
                       shape.unit);
    return copyText(at, "] ", 2);
  }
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
      char *const start = at;
      floats(3);
      lastTripleBits_ = bits;
      lastTripleLength_ = static_cast<std::size_t>(at - start);
      std::memcpy(lastTripleText_, start, lastTripleLength_);
      return at;
    }
    return copyText(at, lastTripleText_, lastTripleLength_);
  }
  case ValueKind::Float4:
  case ValueKind::Float4Alt:
    floats(4);
    return at;
  case ValueKind::Float2:
    floats(2);
    return at;
  case ValueKind::Float: {
    const float v = load<float>(value, 0);
    if (inFloatRange(static_cast<double>(v)))
      return putG(at, v);
    *at++ = '-';
    *at++ = '1';
    return at;
  }
  case ValueKind::Double:
    return scenenumbers::putFixed16(at, load<double>(value, 0));
  case ValueKind::Double3:
    for (std::size_t i = 0; i < 3; ++i) {
      if (i)
        *at++ = ' ';
      at = putG(at, load<double>(value, i));
    }
    return at;
  case ValueKind::Int:
  case ValueKind::IntAlt:
    ints(1);
    return at;
  case ValueKind::Int2:
    ints(2);
    return at;
  case ValueKind::Int3:
    ints(3);
    return at;
  case ValueKind::Int4:
    ints(4);
    return at;
  case ValueKind::Bool:
    return load<std::int32_t>(value, 0) != 0 ? copyText(at, "on", 2) : copyText(at, "off", 3);
  case ValueKind::Matrix:
    for (std::size_t i = 0; i < 16; ++i) {
      if (i)
        *at++ = ' ';
      at = putG(at, static_cast<float>(load<double>(value, i)));
    }
    return at;
  case ValueKind::String: {
    const auto *s = static_cast<const char *>(value);
    return quotedAt(at, s, std::strlen(s), 0, raw);
  }
  case ValueKind::StringRef: {
    const char *s = load<const char *>(value, 0);
    if (!s)
      s = "";
    return quotedAt(at, s, std::strlen(s), 0, raw);
  }
  default: // undefined codes: nothing
    return at;
  }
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
  if (kind == ValueKind::Shader) {
    placeShader(load<ShaderText *>(value, 0), 2);
    return;
  }
  bool raw = false;
  char *at = valueAt(piece(valueRoom(kind, value)), kind, value, raw);
  endPiece(at, raw);
}

void kelScene_api_file::writeArray(ValueKind kind, const ArrayRef &array) {
  const ValueKind base = baseOf(kind);
  const void *data = array.data;
  std::uint32_t count = data ? array.count : 0;

  if (binaryArrays_) {
    const BinaryShape shape = binaryShape(base, count);
    // A triple array whose float count does not fit the block's 32-bit
    // count goes out in text form rather than with a wrong count.
    if (shape.tag && shape.words <= 0xFFFFFFFFu) {
      put("[ ");
      writeBinaryBlock(shape.tag, data, static_cast<std::uint32_t>(shape.words), shape.unit);
      put("] ");
      return;
    }
  }
  put("[ ");
  writeTextArray(base, data, count);
  put("] ");
}

void kelScene_api_file::writeTextArray(ValueKind base, const void *data, std::uint32_t count) {
  const std::size_t indent = indentWidth();
  if (base == ValueKind::String || base == ValueKind::StringRef) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const char *s = load<const char *>(data, i);
      if (!s)
        s = "";
      const std::size_t n = std::strlen(s);
      bool raw = false;
      char *at = quotedAt(piece(quotedRoom(n, 0) + indent + 2), s, n, 0, raw);
      *at++ = i + 1 < count ? ',' : ' ';
      if (i > 0 && i % 8 == 0)
        at = blanks(at, indent);
      *at++ = '\n';
      endPiece(at, raw);
    }
    return;
  }

  // Elements are formatted straight into pieces of about kChunk bytes; a
  // new piece starts when the next element might not fit.
  const std::size_t most = indent + 16 * (kMaxG + 1) + scenenumbers::kMaxFixed16 + 4;
  const std::size_t chunk = std::max(ByteOutput::kDirectWrite, 2 * most);
  char *at = piece(chunk);
  const char *limit = at + (chunk - most);
  auto roomForOne = [&] {
    if (at > limit) {
      endPiece(at);
      at = piece(chunk);
      limit = at + (chunk - most);
    }
  };

  if (base == ValueKind::Matrix) {
    for (std::uint32_t i = 0; i < count; ++i) {
      roomForOne();
      at = blanks(at, indent);
      for (std::size_t k = 0; k < 16; ++k) {
        at = putG(at, load<double>(data, std::size_t{i} * 16 + k));
        *at++ = ' ';
      }
      if (i + 1 < count)
        *at++ = ',';
      *at++ = '\n';
    }
    endPiece(at);
    return;
  }

  for (std::uint32_t i = 0; i < count; ++i) {
    roomForOne();
    const std::size_t e = i;
    switch (base) {
    case ValueKind::Float3:
      at = putG(at, load<float>(data, e * 3));
      *at++ = ' ';
      at = putG(at, load<float>(data, e * 3 + 1));
      *at++ = ' ';
      at = putG(at, load<float>(data, e * 3 + 2));
      break;
    case ValueKind::Float4:
      for (std::size_t k = 0; k < 4; ++k) {
        if (k)
          *at++ = ' ';
        at = putG(at, load<float>(data, e * 4 + k));
      }
      break;
    case ValueKind::Float: {
      const float v = load<float>(data, e);
      if (inFloatRange(static_cast<double>(v))) {
        at = putG(at, v);
      } else {
        *at++ = '-';
        *at++ = '1';
      }
      break;
    }
    case ValueKind::Double: {
      const double v = load<double>(data, e);
      at = scenenumbers::putFixed16(at, inFloatRange(v) ? v : -1.0);
      break;
    }
    case ValueKind::Double3:
      for (std::size_t k = 0; k < 3; ++k) {
        if (k)
          *at++ = ' ';
        at = putG(at, load<double>(data, e * 3 + k));
      }
      break;
    case ValueKind::Bool:
      *at++ = load<std::int32_t>(data, e) != 0 ? '1' : '0';
      break;
    default: // Int, IntAlt
      at = scenenumbers::putInt(at, load<std::int32_t>(data, e));
      break;
    }
    *at++ = i + 1 < count ? ',' : ' ';
    if (i > 0 && i % 8 == 0) {
      *at++ = '\n';
      at = blanks(at, indent);
    }
  }
  endPiece(at);
}

void kelScene_api_file::writeBinaryBlock(char tag, const void *data, std::uint32_t count,
                                         std::size_t unit) {
  const BinaryHead head(tag, count);
  putRaw(head.bytes, sizeof head.bytes);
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
  // The element index and the collected values exist once per writer, so one array has to be ended
  // before the next is begun.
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
  // These three kinds are gathered as plain 32-bit patterns and written as one block by endArray,
  // since the block's count must come before its data. Other kinds are written as text at once,
  // even with binary arrays on.
  if (binaryArrays_ &&
      (kind == ValueKind::Float3 || kind == ValueKind::Float || kind == ValueKind::Int)) {
    if (!value)
      return;
    const std::size_t words = kind == ValueKind::Float3 ? 3 : 1;
    if (collected_.size() + words > collected_.capacity())
      collected_.reserve(collected_.capacity() + collected_.size() + 65536);
    for (std::size_t i = 0; i < words; ++i)
      collected_.push_back(load<std::uint32_t>(value, i));
    // One tag covers the whole array and the last element sets it, so the elements of an array
    // have to be of the same kind.
    collectedTag_ = kind == ValueKind::Float3 ? 'c' : kind == ValueKind::Float ? 'f' : 'i';
    return;
  }
  // The separator comes before an element, so none is left after the last one. Triples break the
  // line after two, other kinds after six: seven ints give a line of six and a line of one.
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
    // The count is in words, so two Float3 elements are written with a count of 6.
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
  if (!type)
    type = "";
  const std::size_t t = std::strlen(type);
  bool raw = false;
  if (name) {
    capturing_ = false;
    const std::size_t n = std::strlen(name), width = indentWidth();
    char *at = blanks(piece(width + 15 + quotedRoom(n, 0) + 1 + quotedRoom(t, 0) + 3), width);
    at = copyText(at, "#define shader ", 15);
    at = quotedAt(at, name, n, 0, raw);
    *at++ = ' ';
    at = quotedAt(at, type, t, 0, raw);
    at = copyText(at, " {\n", 3);
    endPiece(at, raw);
    open();
    return true;
  }
  current_ = &allShaders_.emplace_back(&shaderMemory_);
  current_->bytes.reserve(64); // most captured shaders are a line or two
  capturing_ = true;
  levelStack_.push_back(level_);
  level_ = 0;
  char *at = quotedAt(piece(quotedRoom(t, 0) + 3), type, t, 0, raw);
  at = copyText(at, " {\n", 3);
  endPiece(at, raw);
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
  // The type is written without quotes here, while beginShader quotes it. The pushes are the same,
  // so endShader closes both.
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
  capturing_ = popOr<unsigned char>(captureStack_, 0) != 0;
}

void kelScene_api_file::pushShader() {
  // Begin an inner anonymous shader between pushShader and popShader when an outer one is still
  // being captured. With A outside and B inside, the stack goes from A to A, A at the begin and
  // back to A at the end; popShader then makes A current again. Without the pair, what follows
  // would be added to B.
  targetStack_.push_back(current_);
}

void kelScene_api_file::popShader() {
  current_ = popOr<ShaderText *>(targetStack_, nullptr);
}

void kelScene_api_file::placeShader(ShaderText *shader, int atLevel) {
  if (!shader)
    return;
  // Raw bytes are copied unchanged, because a binary array may contain the value of a line break
  // and spaces put after it would damage the block. Placing them in another shader makes that one
  // raw too. A shader placed into itself is copied first, since appending can move the bytes being
  // read.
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
  const std::size_t n = std::strlen(word), width = indentWidth();
  char *at = blanks(piece(width + n + 1), width);
  at = copyText(at, word, n);
  if (trailingBlank)
    *at++ = ' ';
  endPiece(at);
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
  // No trailing blank is asked for, because the rest of the line starts with one and is written
  // without indentation.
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
  // The shader is named by its number instead of being written out: a link called n to shader 3
  // gives "n" ! 3 and a comma.
  quoted(name, level_);
  std::string rest = " ! ";
  appendInt(rest, number);
  rest += ",\n";
  put(rest);
  return true;
}
