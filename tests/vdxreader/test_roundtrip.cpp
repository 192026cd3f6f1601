// Round trip: many random, valid call sequences go through the text scene
// writer; the reader must give back the structure that was described
// (kinds, names, attribute names and styles, values), in binary and text
// array mode, with indentation on and off.
//
// The generator builds the expected tree next to its calls. It keeps to the
// sequences the format can carry: names of plain attribute lines are single
// words that are no statement keyword, and texts of #print lines hold no
// line feed.
#include "kelScene_api_file.h"
#include "rng.h"
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kel::vdx::Attribute;
using kel::vdx::Kind;
using kel::vdx::kindName;
using kel::vdx::Node;
using kel::vdx::Value;
using Type = kel::vdx::Value::Type;

namespace {

using testsupport::Rng;

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- Expected values --------------------------------------------------------

Value numbersValue(std::vector<double> numbers) {
  // Leaves the other fields at their defaults. The comparison looks at all of them, so whatever is
  // not set here is also a claim about what the reader leaves alone.
  Value v;
  v.type = Type::Numbers;
  v.numbers = std::move(numbers);
  return v;
}

Value stringValue(std::string text) {
  Value v;
  v.type = Type::String;
  v.text = std::move(text);
  return v;
}

Value boolValue(bool on) {
  Value v;
  v.type = Type::Bool;
  v.flag = on;
  return v;
}

Value textArray(std::vector<double> numbers, std::uint32_t width) {
  Value v;
  v.type = Type::Array;
  // An array without numbers has width 0 whatever its kind. The test for empty has to come before
  // the move on the next line, which takes the numbers away.
  v.width = numbers.empty() ? 0 : width;
  v.numbers = std::move(numbers);
  return v;
}

// The count is in single values, not in elements: two triples are 6. The bytes are compared as
// they stand, so NaN and out-of-range values need no special care.
Value binaryArray(char tag, const void *data, std::size_t bytes, std::size_t count) {
  Value v;
  v.type = Type::Array;
  v.binaryTag = tag;
  if (bytes > 0) // the host is little-endian
    v.raw.assign(static_cast<const char *>(data), bytes);
  // A 'c' block is read as triples only when its values divide by three. Four gathered words, say
  // a Float followed by a Float3, give width 1; an empty 'c' block gives 3, as 0 divides evenly.
  v.width = tag == 'c' && count % 3 == 0 ? 3 : 1;
  return v;
}

// What the reader makes of an array written element by element: numeric
// elements of one width fold flat, a lone binary block stands for the array.
Value expectedElementArray(std::vector<Value> elements) {
  // Turns the list of elements into the form the reader settles on. The three forms are tried in
  // order: flat numbers, a lone binary block, and else the elements one by one.
  Value v;
  v.type = Type::Array;
  v.elementwise = true;
  if (elements.empty())
    return v;
  bool flat = true;
  for (const Value &e : elements)
    flat = flat && e.type == Type::Numbers && e.numbers.size() == elements.front().numbers.size();
  // The elements 1 2 and 3 4 become the numbers 1 2 3 4 with width 2. Were the second just 3, the
  // widths 2 and 1 would differ and both would stay as elements.
  if (flat) {
    v.width = static_cast<std::uint32_t>(elements.front().numbers.size());
    for (const Value &e : elements)
      v.numbers.insert(v.numbers.end(), e.numbers.begin(), e.numbers.end());
    return v;
  }
  // The block becomes the value itself. Only the elementwise mark is added, since a block alone
  // carries no sign of how its array was written.
  if (elements.size() == 1 && elements.front().binaryTag != 0) {
    Value block = std::move(elements.front());
    block.elementwise = true;
    return block;
  }
  v.elements = std::move(elements);
  return v;
}

// ---- Comparison -------------------------------------------------------------

bool sameNumber(double a, double b) {
  // Two NaNs count as the same here, because the generator writes them on purpose and plain
  // equality would reject each correct reading of one. Infinities need no such case.
  return a == b || (std::isnan(a) && std::isnan(b));
}

bool sameNumbers(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameNumber(a[i], b[i]))
      return false;
  return true;
}

std::string describe(const std::vector<double> &numbers) {
  // Used for failure messages alone. The stream's default precision shortens long numbers, so the
  // comparison itself never goes through this text.
  std::ostringstream out;
  for (double d : numbers)
    out << d << " ";
  return out.str();
}

// Declared ahead because the two comparisons call each other: a node holds attributes, and an
// attribute's value may hold a shader, which is a node again.
bool sameNode(const Node &want, const Node &got, const std::string &path);

// Stops at the first difference and returns false all the way up, so one mismatch gives one
// failure with the path to it. The type is compared first, since a wrong type would make the later
// messages misleading.
bool sameValue(const Value &want, const Value &got, const std::string &path) {
  auto differ = [&](const char *what, const std::string &detail = "") {
    ADD_FAILURE() << path << ": " << what << " differs " << detail;
    return false;
  };
  if (want.type != got.type)
    return differ("type", std::to_string(static_cast<int>(want.type)) + " vs " +
                              std::to_string(static_cast<int>(got.type)));
  if (!sameNumbers(want.numbers, got.numbers))
    return differ("numbers", describe(want.numbers) + "vs " + describe(got.numbers));
  if (want.text != got.text)
    return differ("text", "'" + want.text + "' vs '" + got.text + "'");
  if (want.flag != got.flag)
    return differ("flag");
  if (want.binaryTag != got.binaryTag)
    return differ("binary tag");
  if (want.raw != got.raw)
    return differ("binary data");
  if (want.width != got.width)
    return differ("width", std::to_string(want.width) + " vs " + std::to_string(got.width));
  if (want.elementwise != got.elementwise)
    return differ("element-by-element mark");
  if (want.elements.size() != got.elements.size())
    return differ("element count", std::to_string(want.elements.size()) + " vs " +
                                       std::to_string(got.elements.size()));
  for (std::size_t i = 0; i < want.elements.size(); ++i)
    if (!sameValue(want.elements[i], got.elements[i], path + "[" + std::to_string(i) + "]"))
      return false;
  // Both sides must agree on whether there is a shader before either pointer is followed; after
  // this line both are null or neither is.
  if ((want.shader == nullptr) != (got.shader == nullptr))
    return differ("shader");
  return !want.shader || sameNode(*want.shader, *got.shader, path + "/shader");
}

bool sameNode(const Node &want, const Node &got, const std::string &path) {
  // Extends the path by the kind and first name, as in "round 3 binary/group(a)". Nodes without a
  // name add the kind alone.
  const std::string here = path + "/" + std::string(kindName(want.kind)) +
                           (want.names.empty() ? "" : "(" + want.names.front() + ")");
  auto differ = [&](const char *what, const std::string &detail = "") {
    ADD_FAILURE() << here << ": " << what << " differs " << detail;
    return false;
  };
  // Offsets are not compared, because the expected tree is built without them.
  if (want.kind != got.kind)
    return differ("kind", std::string(kindName(got.kind)));
  if (want.names != got.names)
    return differ("names", got.names.empty() ? "(none)" : got.names.front());
  if (want.defined != got.defined || want.modify != got.modify)
    return differ("#define/#modify mark");
  if (!sameNumbers(want.numbers, got.numbers))
    return differ("numbers", describe(want.numbers) + "vs " + describe(got.numbers));
  if (want.bytes != got.bytes)
    return differ("bytes");
  if (want.attributes.size() != got.attributes.size())
    return differ("attribute count", std::to_string(want.attributes.size()) + " vs " +
                                         std::to_string(got.attributes.size()));
  // Attributes and children are separate lists in a node, so each is checked in its own order. How
  // they were mixed in the file is not seen here.
  for (std::size_t i = 0; i < want.attributes.size(); ++i) {
    const Attribute &a = want.attributes[i];
    const Attribute &b = got.attributes[i];
    const std::string at = here + "." + a.name;
    if (a.name != b.name) {
      ADD_FAILURE() << at << ": attribute name differs: '" << b.name << "'";
      return false;
    }
    if (a.quoted != b.quoted) {
      ADD_FAILURE() << at << ": attribute style differs";
      return false;
    }
    if (!sameValue(a.value, b.value, at))
      return false;
  }
  if (want.children.size() != got.children.size()) {
    // Lists the kinds on both sides, as a count alone would not tell which statement was lost or
    // split in two.
    auto kinds = [](const Node &n) {
      std::string out;
      for (const Node &c : n.children)
        out += std::string(kindName(c.kind)) + " ";
      return out;
    };
    return differ("child count", std::to_string(want.children.size()) + " vs " +
                                     std::to_string(got.children.size()) + ": " + kinds(want) +
                                     "vs " + kinds(got));
  }
  for (std::size_t i = 0; i < want.children.size(); ++i)
    if (!sameNode(want.children[i], got.children[i], here))
      return false;
  return true;
}

// ---- The generator ----------------------------------------------------------

class Generator {
public:
  // binary and indent must be the same as in the writer's format flags. They decide which form is
  // expected, and nothing here asks the writer for them. Writer and rng are held by reference and
  // have to outlive the generator.
  Generator(kelScene_api_file &writer, Rng &rng, bool binary, bool indent)
      : w_(writer), rng_(rng), binary_(binary), indent_(indent) {}

  void scene(Node &doc) {
    if (rng_.chance(50)) {
      w_.writeRaw("//---zentho:dal:7---\n");
      // The expected text leaves out the two slashes and the line feed, which are part of the
      // syntax.
      add(doc, Kind::Comment).names = {"---zentho:dal:7---"};
    }
    const int v = rng_.chance(20) ? -1 : static_cast<int>(rng_.below(20));
    w_.version(v);
    // A version of -1 asks the writer for its default, which is expected to be 8 in the file; the
    // values 0 to 19 are written as they are.
    add(doc, Kind::Version).numbers = {static_cast<double>(v == -1 ? 8 : v)};
    body(doc, 0, 4 + rng_.below(30));
  }

private:
  // ---- Names, texts and numbers -------------------------------------------

  // Any bytes but NUL: the writer quotes or hex-encodes them.
  std::string anyText() {
    // Holds the characters that mean something to the format, such as quotes, line feeds, braces
    // and commas, and high bytes that can come in an order that is no valid UTF-8. NUL is left out
    // because the texts are passed as C strings.
    static const std::string alphabet =
        std::string("abcxyzXAB019 _.-\"\n\r\t{}[],!#/\x01\x7f") + "\xc3\xa9\x80\xff";
    std::string out;
    for (std::size_t n = rng_.below(9); n > 0; --n)
      out += alphabet[rng_.below(alphabet.size())];
    return out;
  }

  // A single word that is no statement keyword, for plain lines and blob keys.
  std::string bareWord() {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
    // The prefix keeps the word clear of keywords such as "id" or "scale" and of the hexadecimal
    // form, which a plain line could not be told from. One to six more characters follow.
    std::string out = "p_";
    for (std::size_t n = 1 + rng_.below(6); n > 0; --n)
      out += alphabet[rng_.below(alphabet.size())];
    return out;
  }

  // #print texts: no line feed, so the closing quote and line feed are found.
  std::string lineText() {
    // Quotes and braces are allowed, even at the end, because a text ends at a quote with a line
    // feed after it and there is no line feed to draw.
    static const std::string alphabet = "abc XYZ 0123 .,:;\"{}[]#";
    std::string out;
    for (std::size_t n = rng_.below(20); n > 0; --n)
      out += alphabet[rng_.below(alphabet.size())];
    return out;
  }

  // Numbers that %g writes exactly: quarters.
  double quarter() { return (static_cast<double>(rng_.below(801)) - 400.0) / 4.0; }

  // Three draws in ten are not finite. The rest come from quarter, which runs from -100 to 100 in
  // steps of 0.25. A value such as -99.75 has four digits, within the six that %g writes, so it
  // reads back exactly.
  float anyFloat() {
    switch (rng_.below(10)) {
    case 0:
      return kInf;
    case 1:
      return -kInf;
    case 2:
      return std::numeric_limits<float>::quiet_NaN();
    default:
      return static_cast<float>(quarter());
    }
  }
  // Float values outside (-max, max) are written as -1.
  float anyFloatValue(double &expected) {
    // Gives the float to write and, through the parameter, the number to expect. One draw in ten
    // is the largest float or its negative, the exact edge of the range.
    const float f = rng_.chance(10) ? (rng_.chance(50) ? kFloatMax : -kFloatMax) : anyFloat();
    // The comparison is strict on both sides, so the edges themselves give -1, as do the
    // infinities. NaN fails both tests and ends at -1 too.
    expected = (f > -kFloatMax && f < kFloatMax) ? f : -1.0;
    return f;
  }
  double anyDouble() {
    switch (rng_.below(10)) {
    case 0:
      return std::numeric_limits<double>::infinity();
    case 1:
      return std::numeric_limits<double>::quiet_NaN();
    case 2:
      // Finite as a double but beyond the float range. It tells apart the paths that keep a double
      // from those that replace it.
      return 1e300;
    default:
      return quarter();
    }
  }
  // The two extremes of 32 bits come up twice in eight draws, and the others lie between -1000 and
  // 1000. A double holds all of them exactly, so they compare without rounding.
  std::int32_t anyInt() {
    switch (rng_.below(8)) {
    case 0:
      return std::numeric_limits<std::int32_t>::min();
    case 1:
      return std::numeric_limits<std::int32_t>::max();
    default:
      return static_cast<std::int32_t>(rng_.below(2001)) - 1000;
    }
  }

  // ---- Tree helpers ----------------------------------------------------------

  static Node &add(Node &parent, Kind kind) {
    // The reference points into the parent's vector and is lost as soon as the parent gets another
    // child. Callers fill the node, or add below it, before they add next to it.
    parent.children.emplace_back();
    parent.children.back().kind = kind;
    return parent.children.back();
  }

  void attribute(Node &model, const std::string &name, bool quoted, Value value) {
    Attribute a;
    a.name = name;
    a.quoted = quoted;
    a.value = std::move(value);
    model.attributes.push_back(std::move(a));
  }

  // plain_ mirrors the style the writer is in: true where setAttribute writes bare lines, false
  // where it writes quoted ones with a comma. Blocks that restore the old style at their end are
  // modelled with this pair.
  void pushPlain(bool value) {
    plainStack_.push_back(plain_);
    plain_ = value;
  }
  void popPlain() {
    // With nothing on the stack the style falls back to quoted, the same as at the start of a
    // file. The value has to be read before it is popped.
    plain_ = plainStack_.empty() ? false : plainStack_.back();
    if (!plainStack_.empty())
      plainStack_.pop_back();
  }

  // ---- Values ------------------------------------------------------------

  // One scalar value of a random kind: the kind code, the bytes it points to
  // and what the reader must give back.
  struct Scalar {
    std::uint32_t kind = 0;
    std::vector<unsigned char> storage;
    std::string text;                  // String
    // A StringRef is passed as the address of a pointer to the text, so that pointer needs a place
    // to live, and this is it.
    const char *textPointer = nullptr; // StringRef
    Value expected;
    // The address is worked out at the call and not stored earlier. A Scalar is returned by value,
    // and a short string may keep its characters inside the object, so an older pointer could be
    // left behind. The result holds while this Scalar lives.
    const void *pointer() {
      textPointer = text.c_str();
      if (kind == static_cast<std::uint32_t>(ValueKind::String))
        return text.c_str();
      if (kind == static_cast<std::uint32_t>(ValueKind::StringRef))
        return &textPointer;
      return storage.data();
    }
  };

  // memcpy wants real pointers even for no bytes.
  static void copyBytes(std::vector<unsigned char> &to, const void *from) {
    if (!to.empty())
      std::memcpy(to.data(), from, to.size());
  }

  // Copies the values as raw bytes, the form in which the writer takes them through an untyped
  // pointer. Each call passes at least one value, so the copy never starts from an empty vector.
  template <typename T> static void store(Scalar &s, const std::vector<T> &values) {
    s.storage.resize(values.size() * sizeof(T));
    std::memcpy(s.storage.data(), values.data(), s.storage.size());
  }

  // Elements draw from 16 cases and attributes from 17. The last case, an undefined kind code, is
  // thus kept out of arrays.
  Scalar scalar(bool forElement) {
    Scalar s;
    std::vector<double> expected;
    switch (rng_.below(forElement ? 16 : 17)) {
    case 0:
    case 1:
    case 2: { // Float3, Float4, Float2 and the alternative Float4
      const std::uint32_t kinds[] = {1, 2, 14, 15};
      s.kind = kinds[rng_.below(4)];
      // Kind 1 has three floats and kind 14 two; the codes 2 and 15 both have four.
      const std::size_t n = s.kind == 1 ? 3 : s.kind == 14 ? 2 : 4;
      std::vector<float> v;
      for (std::size_t i = 0; i < n; ++i) {
        // Floats in a vector are written as they are, so infinity is expected back as infinity.
        // The replacement by -1 applies to single floats, in the next case.
        v.push_back(anyFloat());
        expected.push_back(v.back());
      }
      store(s, v);
      s.expected = numbersValue(expected);
      break;
    }
    case 3: {
      s.kind = 3; // Float
      double e = 0;
      // anyFloatValue sets e while the value is being stored, so the expected value can be built
      // only after this line.
      store(s, std::vector<float>{anyFloatValue(e)});
      s.expected = numbersValue({e});
      break;
    }
    case 4: {
      s.kind = 4; // Double, "%16.16f"
      // A single double is not replaced by -1, unlike a float: 1e300 is expected back in full. The
      // same kind inside an array behaves differently in text mode.
      const double d = anyDouble();
      store(s, std::vector<double>{d});
      s.expected = numbersValue({d});
      break;
    }
    case 5: {
      s.kind = 5; // Double3
      std::vector<double> v = {anyDouble(), anyDouble(), anyDouble()};
      store(s, v);
      s.expected = numbersValue(v);
      break;
    }
    case 6:
    case 7: { // Int, IntAlt, Int2, Int3, Int4
      const std::uint32_t kinds[] = {6, 23, 16, 17, 18};
      s.kind = kinds[rng_.below(5)];
      // Codes 6 and 23 hold one integer each, while 16, 17 and 18 hold two, three and four.
      const std::size_t n = s.kind == 16 ? 2 : s.kind == 17 ? 3 : s.kind == 18 ? 4 : 1;
      std::vector<std::int32_t> v;
      for (std::size_t i = 0; i < n; ++i) {
        v.push_back(anyInt());
        expected.push_back(v.back());
      }
      store(s, v);
      s.expected = numbersValue(expected);
      break;
    }
    case 8: {
      s.kind = 7; // Bool: any non-zero integer is on
      // anyInt can give 0 as well, so the expectation looks at the stored number and not at which
      // side was drawn.
      const std::int32_t flag = rng_.chance(50) ? 0 : anyInt();
      store(s, std::vector<std::int32_t>{flag});
      s.expected = boolValue(flag != 0);
      break;
    }
    case 9: {
      s.kind = 9; // Matrix, each value rounded to float
      std::vector<double> v;
      // Quarters up to 100 fit a float exactly, so the rounding to float changes nothing and the
      // doubles can be expected as they are.
      for (int i = 0; i < 16; ++i)
        v.push_back(quarter());
      store(s, v);
      s.expected = numbersValue(v);
      break;
    }
    case 10:
    case 11:
    case 12: { // String, StringRef
      s.kind = rng_.chance(50) ? 10 : 13;
      s.text = anyText();
      s.expected = stringValue(s.text);
      break;
    }
    case 13:
    case 14:
    case 15: // an array value, as setAttribute takes it
      return arrayScalar();
    default: // an undefined kind code writes nothing
      s.kind = 8 + static_cast<std::uint32_t>(rng_.below(2)) * 11; // 8 or 19
      // The attribute is still expected in the tree, as a name with no value.
      s.expected = Value{};
      break;
    }
    return s;
  }

  // An ArrayRef value; the ArrayRef and its data live in the Scalar.
  struct ArrayScalarData {
    std::vector<unsigned char> data;
    std::vector<std::string> strings;
    // Filled once strings is complete: adding another string may move the earlier ones, and the
    // characters of short ones move with them.
    std::vector<const char *> pointers;
    ArrayRef ref{};
  };
  // The writer is handed addresses into these objects. Keeping them until the generator ends, each
  // behind its own pointer, means that neither the return of a Scalar nor the growth of this
  // vector moves them.
  std::vector<std::unique_ptr<ArrayScalarData>> arrays_;

  Scalar arrayScalar() {
    const std::uint32_t bases[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 13, 23};
    const std::uint32_t base = bases[rng_.below(std::size(bases))];
    // No elements in 15 of 100 draws, and otherwise 0 to 19. The count is in elements: 4 of base 1
    // need 12 floats.
    const std::size_t count = rng_.chance(15) ? 0 : rng_.below(20);
    auto owned = std::make_unique<ArrayScalarData>();
    ArrayScalarData &a = *owned;
    Scalar s;
    s.kind = 0x8000u + base;
    std::vector<double> numbers;
    // Writes n floats into the data and notes what text mode should give back. With substitute
    // set, a value outside the float range becomes -1 in text but keeps its bytes in a binary
    // block.
    auto putFloats = [&](std::size_t n, bool substitute) {
      std::vector<float> v;
      for (std::size_t i = 0; i < n; ++i) {
        double e = 0;
        v.push_back(substitute ? anyFloatValue(e) : anyFloat());
        numbers.push_back(substitute && !binary_ ? e : v.back());
      }
      a.data.resize(v.size() * 4);
      copyBytes(a.data, v.data());
    };
    switch (base) {
    case 1:
      putFloats(count * 3, false);
      // The same bytes are expected as a raw 'c' block or as numbers of width 3, depending on the
      // mode.
      s.expected = binary_ ? binaryArray('c', a.data.data(), a.data.size(), count * 3)
                           : textArray(numbers, 3);
      break;
    case 2:
      putFloats(count * 4, false);
      // Arrays of four floats have no binary form: they are expected as text even when the writer
      // is in binary mode.
      s.expected = textArray(numbers, 4);
      break;
    case 3:
      putFloats(count, true);
      s.expected =
          binary_ ? binaryArray('f', a.data.data(), a.data.size(), count) : textArray(numbers, 1);
      break;
    case 4:
    case 5: {
      // Text doubles of base 4 take the -1 substitution of floats.
      std::vector<double> v;
      for (std::size_t i = 0; i < count * (base == 5 ? 3 : 1); ++i) {
        v.push_back(anyDouble());
        const bool inRange = v.back() > -kFloatMax && v.back() < kFloatMax;
        // Only single doubles written as text are replaced, so 1e300 gives -1 for base 4 and stays
        // 1e300 for base 5. The test is written so that NaN counts as out of range.
        numbers.push_back(base == 4 && !binary_ && !inRange ? -1.0 : v.back());
      }
      a.data.resize(v.size() * 8);
      copyBytes(a.data, v.data());
      // Base 4 has the binary tag 'r'. Base 5, three doubles to an element, stays text in both
      // modes.
      s.expected = base == 4 && binary_ ? binaryArray('r', a.data.data(), a.data.size(), count)
                                        : textArray(numbers, base == 5 ? 3 : 1);
      break;
    }
    case 6:
    case 7:
    case 23: {
      std::vector<std::int32_t> v;
      for (std::size_t i = 0; i < count; ++i) {
        v.push_back(base == 7 && rng_.chance(50) ? 0 : anyInt());
        // Switches in an array are expected as the numbers 1 and 0, not as the words used for a
        // single one: a stored -7 gives 1.
        numbers.push_back(base == 7 ? (v.back() != 0 ? 1 : 0) : v.back());
      }
      a.data.resize(v.size() * 4);
      copyBytes(a.data, v.data());
      s.expected = base != 7 && binary_ ? binaryArray('i', a.data.data(), a.data.size(), count)
                                        : textArray(numbers, 1);
      break;
    }
    case 9: { // matrices: the doubles in %g, not rounded to float
      std::vector<double> v;
      for (std::size_t i = 0; i < count * 16; ++i)
        v.push_back(quarter());
      a.data.resize(v.size() * 8);
      copyBytes(a.data, v.data());
      s.expected = textArray(v, 16);
      break;
    }
    default: { // 10, 13: strings
      std::vector<Value> elements;
      for (std::size_t i = 0; i < count; ++i) {
        a.strings.push_back(anyText());
        elements.push_back(stringValue(a.strings.back()));
      }
      // A second loop is needed because strings no longer grows here, so the pointers it collects
      // stay good.
      for (const std::string &str : a.strings)
        a.pointers.push_back(str.c_str());
      a.data.resize(a.pointers.size() * sizeof(const char *));
      copyBytes(a.data, a.pointers.data());
      Value v;
      v.type = Type::Array;
      v.elements = std::move(elements);
      s.expected = std::move(v);
      break;
    }
    }
    // Set last, once the data has its final size; resizing it afterwards would leave the pointer
    // behind.
    a.ref.data = a.data.data();
    a.ref.count = static_cast<std::uint32_t>(count);
    // What is passed on is a copy of the ArrayRef's bytes. It still points to the data in the
    // owned object, which is why that object is stored before returning.
    s.storage.resize(sizeof(ArrayRef));
    std::memcpy(s.storage.data(), &a.ref, sizeof(ArrayRef));
    arrays_.push_back(std::move(owned));
    return s;
  }

  // ---- Operations ----------------------------------------------------------

  void body(Node &model, int depth, std::size_t operations) {
    for (std::size_t i = 0; i < operations; ++i)
      operation(model, depth);
  }

  void operation(Node &model, int depth) {
    // Blocks stop at depth 4. Captured shaders may still open further down, but their bodies have
    // two operations on average and about one in six captures again, so the nesting dies out by
    // itself.
    const bool canNest = depth < 4;
    switch (rng_.below(canNest ? 14 : 8)) {
    case 0:
    case 1:
      return setAttribute(model);
    case 2:
      return elementArray(model, depth);
    case 3:
      return statement(model);
    case 4:
      return shaderUse(model, depth);
    case 5: {
      const std::string name = anyText();
      const int n = anyInt();
      w_.linkShaderId(name.c_str(), n);
      attribute(model, name, true, linkNumber(n));
      return;
    }
    case 6: {
      // Roles 4 and 5 have no word of their own. They are drawn to reach the fallback in
      // roleAttribute.
      const std::uint32_t role = static_cast<std::uint32_t>(rng_.below(6));
      const int n = anyInt();
      w_.assignShaderId(static_cast<ShaderRole>(role), n);
      roleAttribute(model, role, numbersValue({static_cast<double>(n)}));
      return;
    }
    case 7:
      // The refused modify is tried rarely and never inside a capture, where no camera can be
      // opened either.
      if (capturing_ || !rng_.chance(20))
        return statement(model);
      return refusedModify(model);
    default:
      return block(model, depth);
    }
  }

  static Value linkNumber(int n) {
    Value v;
    v.type = Type::NumberLink;
    v.numbers = {static_cast<double>(n)};
    return v;
  }

  void roleAttribute(Node &model, std::uint32_t role, Value value) {
    static const char *const words[] = {"surface", "shadow", "volume", "reflection map"};
    // A role without a word is written as a surface with a comment in front. The comment is a
    // child node and the role an attribute, so both lists of the model grow.
    if (role > 3)
      add(model, Kind::Comment).names = {" assuming surface shader"};
    attribute(model, words[role > 3 ? 0 : role], false, std::move(value));
  }

  void setAttribute(Node &model) {
    Scalar s = scalar(false);
    // On a plain line the name is not quoted, so it has to be a single harmless word; a quoted
    // name can be any text.
    const std::string name = plain_ ? bareWord() : anyText();
    w_.setAttribute(name.c_str(), static_cast<ValueKind>(s.kind), s.pointer());
    attribute(model, name, !plain_, std::move(s.expected));
  }

  void elementArray(Node &model, int depth) {
    // A shader captured before the array may be placed as an element.
    std::shared_ptr<Node> captured;
    // The capture has to be finished before beginArray, because its calls would otherwise fall
    // between the elements. If no element uses it, it appears neither in the file nor in the tree.
    ShaderText *shader = rng_.chance(30) ? capture(captured, depth) : nullptr;
    const std::string name = anyText();
    w_.beginArray(name.c_str());
    std::vector<Value> text;
    // In binary mode the values of gathered kinds go here as four-byte words instead of being
    // written in place, while text receives the other elements in order.
    std::vector<std::uint32_t> collected;
    char tag = 0;
    for (std::size_t n = rng_.below(14); n > 0; --n) {
      if (shader && rng_.chance(25)) {
        w_.addArrayElement(ValueKind::Shader, &shader);
        Value v;
        v.type = Type::Shader;
        v.shader = captured;
        text.push_back(std::move(v));
        continue;
      }
      Scalar s = scalar(true);
      // Only Float3, Float and Int are gathered for the binary block.
      if (binary_ && (s.kind == 1 || s.kind == 3 || s.kind == 6)) {
        const std::size_t words = s.kind == 1 ? 3 : 1;
        for (std::size_t k = 0; k < words; ++k) {
          std::uint32_t word;
          std::memcpy(&word, s.storage.data() + 4 * k, 4);
          collected.push_back(word);
        }
        // Each gathered element sets the tag anew, so the last one decides for all. An Int
        // followed by a Float3 gives four words tagged 'c', although the first word is an integer.
        tag = s.kind == 1 ? 'c' : s.kind == 3 ? 'f' : 'i';
      } else {
        text.push_back(s.expected);
      }
      w_.addArrayElement(static_cast<ValueKind>(s.kind), s.pointer());
    }
    w_.endArray();
    // The block comes once, after the other elements, wherever its values were added. If it is
    // alone, expectedElementArray makes it the whole value.
    if (!collected.empty())
      text.push_back(binaryArray(tag, collected.data(), collected.size() * 4, collected.size()));
    attribute(model, name, true, expectedElementArray(std::move(text)));
  }

  // An anonymous shader, captured whole; pushShader and popShader around it
  // when it is captured inside another one.
  ShaderText *capture(std::shared_ptr<Node> &model, int depth) {
    // Remembers whether another shader is being captured, before the flag is set for this one. The
    // outer capture is set aside first and brought back at the end.
    const bool nested = capturing_;
    if (nested)
      w_.pushShader();
    const std::string type = anyText();
    model = std::make_shared<Node>();
    model->kind = Kind::CapturedShader;
    // The node is made first and filled in place, so the places that use the shader later can all
    // share it.
    model->names = {type};
    w_.beginShader(nullptr, type.c_str());
    const bool wasCapturing = capturing_;
    capturing_ = true;
    // Attributes inside a shader are quoted whatever the surroundings, and the old style comes
    // back after endShader.
    pushPlain(false);
    body(*model, depth + 1, rng_.below(5));
    w_.endShader();
    popPlain();
    capturing_ = wasCapturing;
    // The shader is fetched before popShader returns to the outer capture, so that it is the inner
    // one that is handed back.
    ShaderText *shader = w_.lastShader();
    if (nested)
      w_.popShader();
    return shader;
  }

  void shaderUse(Node &model, int depth) {
    std::shared_ptr<Node> captured;
    // Capturing alone adds nothing to the surrounding model; the shader shows up once for each
    // placement. With none drawn, it is expected nowhere.
    ShaderText *shader = capture(captured, depth);
    // A captured shader may be placed any number of times.
    for (std::size_t n = rng_.below(3); n > 0; --n) {
      Value v;
      v.shader = captured;
      switch (rng_.below(3)) {
      case 0: {
        // A shader set as an attribute follows the current style. Below, a link is quoted and a
        // role bare in any surroundings.
        const std::string name = plain_ ? bareWord() : anyText();
        w_.setAttribute(name.c_str(), ValueKind::Shader, &shader);
        v.type = Type::Shader;
        attribute(model, name, !plain_, std::move(v));
        break;
      }
      case 1: {
        const std::string name = anyText();
        w_.linkShader(name.c_str(), shader);
        v.type = Type::ShaderLink;
        attribute(model, name, true, std::move(v));
        break;
      }
      default: {
        const std::uint32_t role = static_cast<std::uint32_t>(rng_.below(6));
        w_.assignShader(static_cast<ShaderRole>(role), shader);
        v.type = Type::Shader;
        roleAttribute(model, role, std::move(v));
        break;
      }
      }
    }
    if (rng_.chance(10))
      w_.assignShader(ShaderRole::Surface, nullptr); // writes nothing
  }

  void statement(Node &model) {
    switch (rng_.below(13)) {
    case 0:
    case 1: {
      double m[16];
      std::vector<double> e;
      for (double &d : m) {
        d = quarter();
        e.push_back(d);
      }
      const bool replace = rng_.chance(30);
      // Both calls take the same 16 numbers, and only the kind of node differs. Quarters are used
      // so that the printed text gives back equal values.
      replace ? w_.setTransform(m) : w_.transform(m);
      add(model, replace ? Kind::SetTransform : Kind::Transform).numbers = e;
      return;
    }
    case 2: {
      // These may be infinite, NaN or 1e300, as the three numbers are expected back without any
      // replacement.
      const double x = anyDouble(), y = anyDouble(), z = anyDouble();
      const Kind kinds[] = {Kind::Scale, Kind::Rotate, Kind::Translate};
      const Kind kind = kinds[rng_.below(3)];
      kind == Kind::Scale    ? w_.scale(x, y, z)
      : kind == Kind::Rotate ? w_.rotate(x, y, z)
                             : w_.translate(x, y, z);
      add(model, kind).numbers = {x, y, z};
      return;
    }
    case 3: {
      const std::string name = anyText(), value = anyText();
      w_.attribute(name.c_str(), value.c_str());
      add(model, Kind::AttributeLine).names = {name, value};
      return;
    }
    case 4: {
      const std::string name = anyText();
      w_.useMaterial(name.c_str());
      add(model, Kind::UseMaterial).names = {name};
      return;
    }
    case 5: {
      const std::string text = anyText();
      // Eighths from 0 to 1 have at most three decimals, as in 0.125, so a fraction printed with
      // three decimals reads back without loss.
      const float fraction = static_cast<float>(rng_.below(9)) / 8.0f;
      w_.progress(text.c_str(), fraction);
      Node &node = add(model, Kind::Progress);
      node.names = {text};
      node.numbers = {fraction};
      return;
    }
    case 6: {
      // Cut to 32 bits without a sign, so values above 2147483647 occur and must not come back
      // negative. A double holds them exactly.
      const unsigned n = static_cast<unsigned>(rng_.next());
      const bool isId = rng_.chance(50);
      isId ? w_.id(n) : w_.flags(n);
      add(model, isId ? Kind::Id : Kind::Flags).numbers = {static_cast<double>(n)};
      return;
    }
    case 7:
    case 8: {
      // Up to 11 bytes of any value, NUL included, which is why the calls pass a length. No bytes
      // at all is a valid icon or blob.
      std::string bytes;
      for (std::size_t n = rng_.below(12); n > 0; --n)
        bytes += static_cast<char>(rng_.next());
      if (rng_.chance(50)) {
        w_.icon(bytes.data(), static_cast<int>(bytes.size()));
        add(model, Kind::Icon).bytes = bytes;
      } else {
        // One blob in five has an empty key, so its line starts with the blank before the data. It
        // is still expected to carry one name, the empty one.
        const std::string key = rng_.chance(20) ? std::string() : bareWord();
        w_.blob(key.c_str(), bytes.data(), static_cast<int>(bytes.size()));
        Node &node = add(model, Kind::Blob);
        node.names = {key};
        node.bytes = bytes;
      }
      return;
    }
    case 9:
    case 10: {
      // The text itself is indented like any indented piece.
      const std::string text = lineText();
      const bool isError = rng_.chance(30);
      isError ? w_.error(text.c_str()) : w_.print(text.c_str());
      // The blanks become part of the quoted text and are therefore expected in the name: "abc" at
      // level 2 reads back with two blanks in front. The level comes from the writer, as the
      // generator's own depth need not equal it.
      const int level = w_.level();
      add(model, isError ? Kind::Error : Kind::Print).names = {
          (indent_ && level > 0 ? std::string(static_cast<std::size_t>(level), ' ') : "") + text};
      return;
    }
    case 11:
      w_.render();
      add(model, Kind::Render);
      return;
    default: {
      const int v = static_cast<int>(rng_.below(12));
      w_.version(v);
      add(model, Kind::Version).numbers = {static_cast<double>(v)};
      return;
    }
    }
  }

  // modifyCamera while an object is open: "#modify " and nothing else.
  void refusedModify(Node &model) {
    // Without an open object the modify would be accepted or mean something else, so an ordinary
    // statement is made instead.
    if (top_ != 4)
      return statement(model);
    const std::string name = anyText();
    EXPECT_FALSE(w_.modifyCamera(rng_.chance(50) ? name.c_str() : nullptr));
    // The name is expected nowhere, because a refused call gets no further than the #modify.
    add(model, Kind::Modify);
    if (rng_.chance(50)) {
      // The model follows what the writer does to its state: the style becomes quoted and the
      // object's mark is gone, though its block is still open. A camera may then be opened inside
      // that object.
      w_.endCamera(); // writes nothing, but ends the object's mark and style
      plain_ = false;
      top_ = 0;
    }
    // A camera opened right after would read as the modified camera, the two
    // being the same bytes; keep them apart.
    w_.id(7);
    add(model, Kind::Id).numbers = {7};
  }

  void block(Node &parent, int depth) {
    // Inside a capture the choice ends at 9, which leaves out outputs, shader definitions and the
    // blocks of the last case.
    const std::size_t choice = rng_.below(capturing_ ? 10 : 16);
    const std::string name = anyText();
    const int instantiate = rng_.chance(25) ? 0 : 1;
    // Added before its kind is settled, so a choice that turns out not to be allowed must take it
    // off again and return at once, as the reference is then dead. While a body runs, only the
    // node's own lists grow, so the reference stays good.
    Node &node = add(parent, Kind::Group);
    auto inner = [&] { body(node, depth + 1, rng_.below(8)); };
    switch (choice) {
    case 0:
    case 1:
      // For groups, as for objects and materials, instantiate 0 means that the block is written
      // with #define.
      node.kind = Kind::Group;
      node.names = {name};
      node.defined = instantiate == 0;
      w_.beginGroup(name.c_str(), instantiate);
      pushPlain(true);
      inner();
      w_.endGroup();
      popPlain();
      return;
    case 2:
      // Objects may stand inside objects, but not inside the other three marked blocks. The random
      // choice is not lost: a statement takes its place.
      if (top_ != 0 && top_ != 4) { // no object inside options, camera or image
        parent.children.pop_back();
        return statement(parent);
      }
      node.kind = Kind::Object;
      node.names = {name};
      node.defined = instantiate == 0;
      w_.beginObject(name.c_str(), instantiate);
      pushPlain(true);
      top_ = 4;
      inner();
      w_.endObject();
      popPlain();
      // Back to 0 even when this object was inside another one: the mark is a single value and not
      // a stack, so the outer object has lost it from here on.
      top_ = 0;
      return;
    case 3:
    case 4:
    case 5: { // blocks that write quoted lines and restore the style after
      const Kind kinds[] = {Kind::Geometry, Kind::Animation, Kind::Accel};
      // Choices 3, 4 and 5 are the indexes 0, 1 and 2 of the list above, so the order of the list
      // decides which block is made.
      node.kind = kinds[choice - 3];
      node.names = {name};
      if (node.kind == Kind::Geometry)
        w_.beginGeometry(name.c_str());
      if (node.kind == Kind::Animation) {
        node.names.push_back(anyText());
        w_.beginAnimation(name.c_str(), node.names[1].c_str());
      }
      if (node.kind == Kind::Accel)
        w_.beginAccel(name.c_str());
      pushPlain(false);
      inner();
      node.kind == Kind::Geometry    ? w_.endGeometry()
      : node.kind == Kind::Animation ? w_.endAnimation()
                                     : w_.endAccel();
      popPlain();
      return;
    }
    case 6:
    case 7:
    case 8: { // blocks that keep the style of their surroundings
      const Kind kinds[] = {Kind::Load, Kind::Light, Kind::Matrix};
      node.kind = kinds[choice - 6];
      node.names = {name};
      // Matrices are written with #define in all cases, hence no draw for it.
      node.defined = node.kind == Kind::Matrix;
      node.kind == Kind::Load    ? w_.beginLoad(name.c_str())
      : node.kind == Kind::Light ? w_.beginLight(name.c_str())
                                 : w_.beginMatrix(name.c_str());
      // No push or pop around the body: a style change made inside goes on after the block, just
      // as it does in the writer.
      inner();
      node.kind == Kind::Load    ? w_.endLoad()
      : node.kind == Kind::Light ? w_.endLight()
                                 : w_.endMatrix();
      return;
    }
    case 9:
      node.kind = Kind::Material;
      node.names = {name};
      node.defined = instantiate == 0;
      w_.beginMaterial(name.c_str(), instantiate);
      inner();
      w_.endMaterial();
      return;
    case 10: {
      // Output: not plain inside, plain after.
      node.kind = Kind::Output;
      node.names = {name, anyText(), anyText()};
      w_.beginOutput(node.names[0].c_str(), node.names[1].c_str(), node.names[2].c_str());
      // Set directly and not pushed, because the style after an output is plain whatever it was
      // before.
      plain_ = false;
      inner();
      w_.endOutput();
      plain_ = true;
      return;
    }
    case 11:
    case 12: { // named and numbered shader definitions
      node.defined = true;
      if (choice == 11) {
        node.kind = Kind::Shader;
        node.names = {name, anyText()};
        w_.beginShader(name.c_str(), node.names[1].c_str());
      } else {
        node.kind = Kind::NumberedShader;
        const int number = anyInt();
        node.numbers = {static_cast<double>(number)};
        // The type stands unquoted on the line, so it is built from a bare word; any text could
        // hold a brace or a line feed and end the line early.
        node.names = {"kel_" + bareWord()};
        w_.defineShaderId(node.names[0].c_str(), number);
      }
      pushPlain(false);
      inner();
      w_.endShader();
      popPlain();
      return;
    }
    default: { // options, camera (plain, modify, unnamed), image
      // Options, cameras and images exclude each other and open objects, so they are opened only
      // when no mark is set. That is why the calls below are expected to succeed.
      if (top_ != 0) {
        parent.children.pop_back();
        return statement(parent);
      }
      // Options and image take one draw in four each. The two left are cameras, of which number 2
      // is the modified one.
      const std::size_t which = rng_.below(4);
      const bool named = rng_.chance(60);
      int kind = 0;
      if (which == 0) {
        node.kind = Kind::Options;
        EXPECT_TRUE(w_.beginOptions());
        kind = 1;
      } else if (which == 3) {
        node.kind = Kind::Image;
        EXPECT_TRUE(w_.beginImage());
        kind = 3;
      } else {
        node.kind = Kind::Camera;
        node.modify = which == 2;
        if (named)
          node.names = {name};
        // A null name asks for an unnamed camera, which is different from a camera with an empty
        // name: the node then has no names at all.
        const char *cameraName = named ? name.c_str() : nullptr;
        EXPECT_TRUE(node.modify ? w_.modifyCamera(cameraName) : w_.beginCamera(cameraName));
        kind = 2;
      }
      plain_ = true;
      top_ = kind;
      inner();
      // The mark should still be there, since objects, other marked blocks and the refused modify
      // all check it first. Nested in the body, they turn into statements.
      if (top_ == kind) {
        kind == 1 ? w_.endOptions() : kind == 2 ? w_.endCamera() : w_.endImage();
      } else {
        // An object inside ended the mark; the block's end would write
        // nothing, so the file would not close it: keep the sequence valid.
        ADD_FAILURE() << "exclusive block lost its mark";
      }
      // The style after these blocks is quoted, not the one before them, so the surrounding style
      // is not restored here.
      plain_ = false;
      top_ = 0;
      return;
    }
    }
  }

  kelScene_api_file &w_;
  Rng &rng_;
  bool binary_;
  bool indent_;
  // The style of the next setAttribute, and with it whether a name must be a bare word. It has to
  // change at the same calls as in the writer, or names and styles stop matching.
  bool plain_ = false;
  std::vector<bool> plainStack_;
  // The mark of the open exclusive block: 0 for none, 1 options, 2 camera, 3 image, 4 object.
  int top_ = 0;
  bool capturing_ = false;
};

TEST(VdxRoundTrip, RandomCallSequencesReadBackAsWritten) {
  // VDX_ROUNDTRIP_STATE and VDX_ROUNDTRIP_ROUNDS select another sequence and
  // a longer run, for soaking; the default run is fixed.
  const char *state = std::getenv("VDX_ROUNDTRIP_STATE");
  const char *rounds = std::getenv("VDX_ROUNDTRIP_ROUNDS");
  Rng rng(state ? std::strtoull(state, nullptr, 10) : 20261218);
  const int roundCount = rounds ? std::atoi(rounds) : 400;
  int failures = 0;
  // Ends with the first failing round, so its messages are not buried. All rounds draw from one
  // generator, so a round can be repeated only by running those before it with the same state.
  for (int round = 0; round < roundCount && failures == 0; ++round) {
    const bool binary = rng.chance(60);
    const bool indent = rng.chance(40);
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    Node expected;
    // The parsed tree has the document as its root, and the comparison starts with the kind of the
    // root.
    expected.kind = Kind::Document;
    {
      // The inner block ends the life of the writer and the generator before the file is read,
      // while the expected tree outside stays.
      kelScene_api_file writer(file, true);
      // Bit 0x2 goes with binary arrays. Bit 0x400000 works the other way round: it is set when
      // there is to be no indentation.
      writer.setFormatFlags((binary ? 0x2u : 0u) | (indent ? 0u : 0x400000u) | 0x1u);
      Generator generator(writer, rng, binary, indent);
      generator.scene(expected);
    }
    // The stream was last used for writing, so it is flushed and set back to the start before the
    // first read.
    std::fflush(file);
    std::string bytes;
    std::rewind(file);
    char buffer[65536];
    // Reads until a call returns no bytes. Appending with the count keeps NUL bytes, which binary
    // blocks contain.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.append(buffer, n);
    std::fclose(file);

    const kel::vdx::ParseResult result = kel::vdx::parse(bytes);
    const std::string where = "round " + std::to_string(round) + (binary ? " binary" : " text") +
                              (indent ? " indented" : "");
    if (!result.ok()) {
      // The message shows 60 bytes before the error and 60 after it. Near the start the
      // subtraction would wrap round, so an offset of 20 starts the excerpt at 0.
      const std::size_t from = result.error.offset > 60 ? result.error.offset - 60 : 0;
      ADD_FAILURE() << where << ": offset " << result.error.offset << ": " << result.error.message
                    << "\nnear: ..." << bytes.substr(from, 120);
      ++failures;
      // There is no document to compare after a failed parse, so the round ends here with the
      // failure counted.
      continue;
    }
    if (!sameNode(expected, *result.document, where))
      ++failures;
  }
}

} // namespace
