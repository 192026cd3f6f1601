// vdx diff: two scene files compared by structure (see vdx_diff.h).
#include "vdx_diff.h"

#include "safefile.h"
#include "vdx_print.h"

#include <nlohmann/json.hpp>
#define XXH_STATIC_LINKING_ONLY // the state on the stack
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel::vdx {

namespace {

// Stands for "no offset" and "no partner". Zero could not, since it is a real place in a file and
// the index of the header.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Numbers of an array kept beside its digest, to show where it differs
// when it is not a binary block that can be looked at again in the file.
constexpr std::size_t kKeptNumbers = 512;
// Elements of an array built element by element shown in its value.
constexpr std::size_t kShownElements = 4;

// A 128-bit XXH3 hash. Two blocks or arrays with equal digests are taken as equal without looking
// at their bytes again. The two words leave no padding, so a digest can itself be hashed as plain
// memory.
struct Digest {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const Digest &) const = default;
};

Digest digestOf(const void *data, std::size_t size) {
  const XXH128_hash_t h = XXH3_128bits(data, size);
  return {h.low64, h.high64};
}

// The high half comes first, each half padded to 16 digits, so the text is 32 characters long for
// each digest and fits the buffer with its end mark.
std::string hex(const Digest &d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(d.high),
                static_cast<unsigned long long>(d.low));
  return buf;
}

// A running digest of a sequence of pieces.
class Running {
public:
  // A state that does not come from the library's own allocation has to be initialised before its
  // first reset, which would otherwise read fields never set.
  Running() {
    XXH3_INITSTATE(&state_);
    XXH3_128bits_reset(&state_);
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;
  void add(const void *data, std::size_t size) { XXH3_128bits_update(&state_, data, size); }
  // The length goes in before the text, so the pieces "ab" and "c" give another digest than "a"
  // and "bc". Raw data added through the pointer form has no such mark.
  void add(std::string_view s) {
    const std::uint64_t n = s.size();
    add(&n, sizeof n);
    add(s.data(), s.size());
  }
  void add(const Digest &d) { add(&d, sizeof d); }
  Digest digest() const {
    const XXH128_hash_t h = XXH3_128bits_digest(&state_);
    return {h.low64, h.high64};
  }

private:
  XXH3_state_t state_;
};

// Blocks of these kinds are matched on their own at any depth. Blocks of other kinds are matched
// only at the top of the file; further in they are sections of the block around them (see
// SceneBuilder::open).
bool isEntityKind(Kind kind) {
  return kind == Kind::Group || kind == Kind::Object || kind == Kind::Camera || kind == Kind::Light;
}

// These words reach further than the output: they begin the section labels that categoryOf tests,
// and printUnified looks for "header". Changing one changes how findings are sorted and shown.
std::string kindWord(Kind kind) {
  if (kind == Kind::Document)
    return "header";
  if (kind == Kind::Load)
    return "load";
  std::string word(kindName(kind));
  return word;
}

std::string quotedName(std::string_view name) {
  return "\"" + shownText(name, false, true) + "\"";
}

// Floats (the binary blocks' numbers) in their shortest float form.
std::string number(double d) {
  // A value that survives the trip through float prints in float form: the float nearest 0.1 shows
  // as 0.1 and not with its double digits. A double such as 0.1 itself does not survive it and
  // prints as a double. NaN never equals itself and also takes the double form.
  const auto f = static_cast<float>(d);
  return static_cast<double>(f) == d ? formatFloat(f) : formatDouble(d);
}

std::string numbersText(const std::vector<double> &numbers) {
  std::string out;
  // Sixteen numbers are taken as a 4x4 matrix, with two blanks between its rows of four.
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0)
      out += numbers.size() == 16 && i % 4 == 0 ? "  " : " ";
    out += number(numbers[i]);
  }
  return out;
}

std::string arrayType(char tag, std::uint32_t width, std::uint64_t numbers) {
  const char *type = tag == 'c' || tag == 'f' ? "float"
                     : tag == 'r'             ? "double"
                     : tag == 'i'             ? "int"
                                              : "number";
  // 72 floats of width 3 give "[24 x 3 float]". A width that does not divide the count is dropped,
  // so 10 numbers of width 3 give "[10 float]". Arrays written as text carry the tag 't' and are
  // marked as such.
  std::string out = "[";
  if (width > 1 && numbers % width == 0)
    out += std::to_string(numbers / width) + " x " + std::to_string(width) + " ";
  else
    out += std::to_string(numbers) + " ";
  out += type;
  if (tag == 't')
    out += ", text";
  return out + "]";
}

// The value as one line of text (arrays by their size and digest).
std::string valueText(const Value &v) {
  switch (v.type) {
  case Value::Type::None:
    return "(no value)";
  case Value::Type::Numbers:
    return numbersText(v.numbers);
  case Value::Type::Bool:
    return v.flag ? "on" : "off";
  case Value::Type::String:
    return quotedName(v.text);
  case Value::Type::NumberLink:
    return "! " + numbersText(v.numbers);
  case Value::Type::Shader:
  case Value::Type::ShaderLink: {
    std::string out = v.type == Value::Type::ShaderLink ? "! shader " : "shader ";
    out += quotedName(v.shader ? v.shader->name() : std::string_view());
    if (v.shader) {
      // A shader deeper in a value comes whole: its text stands for it.
      std::string body;
      for (const Attribute &a : v.shader->attributes)
        body += a.name + "=" + valueText(a.value) + ";";
      if (!body.empty())
        out += " {" + body + "}";
    }
    return out;
  }
  case Value::Type::Array: {
    // The numbers follow the type in full. This form serves numeric arrays nested in an element;
    // an array that is the whole value of an attribute goes through ItemMaker::array and is never
    // written out here.
    if (v.isNumericArray()) {
      std::string out = arrayType(v.binaryTag == 0 ? 't' : v.binaryTag, v.width, v.numberCount());
      const std::size_t n = v.numberCount();
      out += " ";
      for (std::size_t i = 0; i < n; ++i)
        out += (i ? " " : "") + number(v.numberAt(i));
      return out;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < v.elements.size(); ++i)
      out += (i ? ", " : "") + valueText(v.elements[i]);
    return out + "]";
  }
  }
  return {};
}

// A quoted and an unquoted spelling of one name give different labels and so different keys. The
// --ignore test uses the bare name and catches both.
std::string attributeLabel(const Attribute &a) {
  return a.quoted ? quotedName(a.name) : shownText(a.name, false, false);
}

// --- One item of a block ---------------------------------------------------

struct Item {
  std::string key;  // section labels and the name, with " #N" for repeats
  std::string name; // the bare name, for --ignore
  // When set, the value is in `numbers` and `text` stays empty, and the tolerance applies.
  // Otherwise `text` is compared exactly, except for string values whose folder is ignored.
  bool numeric = false;
  std::vector<double> numbers;
  std::string text;
  bool isString = false;
  std::string string; // the raw string of a String value (for NAME:folder)
};

// A numeric array: what is kept of it.
struct ArraySum {
  std::string key;
  std::string name;
  // 'c' and 'f' hold 4-byte floats, 'r' 8-byte doubles, and other binary tags are read as 4-byte
  // integers. 't' is set here for arrays written as text, which have no tag of their own.
  char tag = 't';
  std::uint32_t width = 1;
  std::uint64_t count = 0; // numbers
  Digest digest;
  bool bounded = false; // lo and hi hold finite numbers
  double lo[3] = {0, 0, 0};
  double hi[3] = {0, 0, 0};
  std::size_t data = kNone;      // where a binary block's data bytes lie in the input
  std::size_t lineStart = kNone; // the attribute's line, for reading the block again without it
  std::size_t lineEnd = kNone;   // past its line feed
  std::vector<double> kept;      // the numbers of a small array
  bool keptAll = false;
  std::size_t elements() const { return width > 1 ? count / width : count; }
  // Kept apart from the block's own bytes: binary blocks from 1 KiB on,
  // text arrays from 256 numbers on.
  bool big() const { return tag == 't' ? count >= 256 : count * (tag == 'r' ? 8 : 4) >= 1024; }
};

// Falls back to 1 when the width does not divide the count, so loops over elements never meet a
// partial one. With 12 numbers of width 3 it gives 3, with 13 numbers it gives 1.
std::uint32_t elementWidth(const ArraySum &s) {
  return s.width > 1 && s.count % s.width == 0 ? s.width : 1;
}

// Turns the events of a reading into items and array summaries, labelled
// with the sections (blocks that are not matched on their own: geometry,
// material, animation, shaders) they stand in.
class ItemMaker {
public:
  // SceneBuilder leaves this unset, so the first reading makes array summaries but no items and
  // keeps little in memory. ItemCollector sets both callbacks for the second reading.
  std::function<void(Item &&)> onItem;
  std::function<void(ArraySum &&)> onArray;
  std::string_view input; // the bytes read (for array places)
  // Places found within `input` have this added to become offsets in the file: data at 40 in a
  // piece that starts at 5000 lie at 5040.
  std::size_t base = 0;   // offset of input in the file

  void reset() {
    sections_.clear();
    repeats_.clear();
    arrayRepeats_.clear();
    pending_.clear();
    array_.reset();
  }

  void openSection(const Node &block) {
    std::string label;
    // A captured shader is the value of the attribute just read, so its section takes that
    // attribute's label: after an attribute color, a shader named wood opens the section color
    // "wood". Other blocks are labelled by their kind and names.
    if (block.kind == Kind::CapturedShader && !pending_.empty()) {
      label = pending_ + " " + quotedName(block.name());
    } else {
      label = kindWord(block.kind);
      for (const std::string &n : block.names)
        label += " " + quotedName(n);
      if (block.kind == Kind::NumberedShader && !block.numbers.empty())
        label += " " + number(block.numbers.front());
      if (block.defined)
        label = "#define " + label;
    }
    // Cleared here, and by the next statement or attribute, so that only a shader directly behind
    // its attribute takes the label.
    pending_.clear();
    sections_.push_back(std::move(label));
  }
  void closeSection() {
    if (!sections_.empty())
      sections_.pop_back();
  }
  bool inSection() const { return !sections_.empty(); }

  void statement(const Node &line) {
    pending_.clear();
    if (!onItem)
      return;
    Item item;
    switch (line.kind) {
    case Kind::Progress:
      return; // how far the export got, not what the scene holds
    case Kind::Comment:
      // All comments share one name, so keyFor numbers them by their order: the second in a
      // section has the key "// #2".
      item.name = "//";
      item.text = shownText(line.name(), false, false);
      break;
    case Kind::Print:
    case Kind::Error:
      item.name = line.kind == Kind::Print ? "#print" : "#error";
      item.text = quotedName(line.name());
      break;
    case Kind::AttributeLine:
      item.name = line.name();
      item.text = line.names.size() > 1 ? quotedName(line.names[1]) : std::string();
      item.isString = true;
      item.string = line.names.size() > 1 ? line.names[1] : std::string();
      emit(std::move(item), "attribute " + quotedName(line.name()));
      return;
    case Kind::UseMaterial:
      item.name = "material";
      item.text = quotedName(line.name());
      break;
    case Kind::Icon:
    case Kind::Blob: {
      item.name = line.kind == Kind::Icon ? "icon" : line.name();
      // The bytes are stood for by their size and digest, so a changed icon shows as a change
      // without its content being printed.
      item.text = std::to_string(line.bytes.size()) + " bytes, digest " +
                  hex(digestOf(line.bytes.data(), line.bytes.size()));
      break;
    }
    case Kind::Render:
      item.name = "render";
      break;
    case Kind::Modify:
      item.name = "#modify";
      break;
    default:
      item.name = std::string(kindName(line.kind));
      // Kinds not named above are held by their numbers, which lets the tolerance apply to them.
      item.numeric = true;
      item.numbers = line.numbers;
      break;
    }
    std::string label = item.name;
    if (line.kind == Kind::Blob)
      label = shownText(line.name(), false, false);
    emit(std::move(item), label);
  }

  void attribute(const Attribute &a) {
    pending_.clear();
    const Value &v = a.value;
    if (v.type == Value::Type::Array && v.isNumericArray())
      return array(a);
    // Sections are part of an array's key, so the label has to be kept even in the reading that
    // makes no items; otherwise arrays inside a shader would be keyed differently in the two
    // readings.
    if (!onItem) {
      // The label of a shader that follows as a section is still wanted.
      if (v.type == Value::Type::Shader || v.type == Value::Type::ShaderLink)
        pending_ = attributeLabel(a) + (v.type == Value::Type::ShaderLink ? " !" : "");
      return;
    }
    Item item;
    item.name = a.name;
    std::string label = attributeLabel(a);
    if (v.type == Value::Type::ShaderLink)
      label += " !";
    if (v.type == Value::Type::Numbers) {
      item.numeric = true;
      item.numbers = v.numbers;
    } else if (v.type == Value::Type::Shader || v.type == Value::Type::ShaderLink) {
      // The shader's content follows as a section of its own when it is the
      // attribute's whole value.
      item.text = "shader " + quotedName(v.shader ? v.shader->name() : std::string_view());
      pending_ = label;
      // A shader that already carries attributes or children is held in the value itself, so its
      // full text becomes the item's. Otherwise the item only names it and the content comes as a
      // section.
      if (v.shader && (!v.shader->attributes.empty() || !v.shader->children.empty()))
        item.text = valueText(v);
    } else {
      item.text = valueText(v);
      if (v.type == Value::Type::String) {
        item.isString = true;
        item.string = v.text;
      }
    }
    const std::string keep = pending_;
    emit(std::move(item), label);
    pending_ = keep;
  }

  void beginArray(const Attribute &a) {
    pending_.clear();
    if (!onItem)
      return;
    // Exists only while an array is built element by element. Without onItem it is never made, and
    // element and endArray then do nothing.
    array_ = std::make_unique<ArrayState>();
    array_->label = attributeLabel(a);
    array_->name = a.name;
  }
  void element(const Value &e) {
    if (!array_)
      return;
    const std::string text = valueText(e);
    // The digest takes in the text of each element while only the first few are kept, so a change
    // far into a long array still alters the item's text, through the digest at its end.
    array_->digest.add(text);
    if (array_->count < kShownElements)
      array_->shown += (array_->count ? ", " : "") + text;
    ++array_->count;
  }
  void endArray() {
    if (!array_)
      return;
    Item item;
    item.name = array_->name;
    item.text = "[" + std::to_string(array_->count) + " elements: " + array_->shown +
                (array_->count > kShownElements ? ", ..." : "") + "] digest " +
                hex(array_->digest.digest());
    // Copied out because the reset on the next line frees the state that holds it.
    const std::string label = array_->label;
    array_.reset();
    emit(std::move(item), label);
  }

private:
  struct ArrayState {
    std::string label;
    std::string name;
    std::size_t count = 0;
    std::string shown;
    Running digest;
  };

  // Joins the open sections and the label, then numbers repeats: two texture lines in the material
  // "oak" get the keys material "oak" / texture and material "oak" / texture #2. Items and arrays
  // count in separate maps, so the numbering of arrays does not depend on whether the reading also
  // makes items.
  std::string keyFor(const std::string &label, std::unordered_map<std::string, int> &repeats) {
    std::string key;
    for (const std::string &s : sections_)
      key += s + " / ";
    key += label;
    const int n = ++repeats[key];
    if (n > 1)
      key += " #" + std::to_string(n);
    return key;
  }

  void emit(Item &&item, const std::string &label) {
    item.key = keyFor(label, repeats_);
    if (onItem)
      onItem(std::move(item));
  }

public:
  // The data of the binary block read last, when the reading leaves blocks
  // where they lie in the input.
  void binaryData(std::size_t offset, std::size_t size) { inPlace_ = {offset, size}; }

private:
  // Sums up one numeric array by its digest, count, bounds and place. The numbers come from a
  // binary block left in the input, from a binary block whose bytes came with the value, or from
  // text already converted to doubles; the branches below follow these cases.
  void array(const Attribute &a) {
    const Value &v = a.value;
    ArraySum s;
    s.name = a.name;
    s.key = keyFor(attributeLabel(a), arrayRepeats_);
    s.tag = v.binaryTag == 0 ? 't' : v.binaryTag;
    s.width = v.width == 0 ? 1 : v.width;
    s.count = v.numberCount();
    const std::uint32_t w = s.width == 3 && s.count % 3 == 0 ? 3 : 1;
    // The bounds start inside out, so the first number sets both ends. A component that meets no
    // number, or NaN alone, keeps its low above its high, which the test near the end turns into
    // "no bounds".
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    if (v.binaryTag != 0) {
      std::string_view data = v.raw;
      std::size_t at = kNone;
      if (v.raw.empty() && inPlace_.first != kNone &&
          inPlace_.first + inPlace_.second <= input.size()) {
        data = input.substr(inPlace_.first, inPlace_.second);
        at = inPlace_.first;
        // The value itself holds no numbers when the block stayed in place, so the count comes
        // from the size: 1200 bytes are 300 floats under 'f' and 150 doubles under 'r'.
        const std::size_t size = binaryElementBytes(v.binaryTag);
        s.count = data.size() / size;
        if (v.binaryTag == 'c' && s.count % 3 == 0)
          s.width = 3;
      } else if (v.offset < input.size()) {
        // The block's marker follows the array's '[' after blanks (and, for
        // an array built element by element, a line feed and the
        // indentation).
        const std::string_view near = input.substr(v.offset, 4096);
        // The marker is these three bytes and the tag, and the data begin eight bytes after its
        // start. The search covers 4096 bytes from the value's own offset.
        const char marker[4] = {1, 2, 3, v.binaryTag};
        if (const std::size_t m = near.find(std::string_view(marker, 4));
            m != std::string_view::npos)
          at = v.offset + m + 8;
        // A match of the marker alone could be chance, so up to 64 bytes of data are compared as
        // well. If they differ, the place stays unknown and the array is treated like one that
        // cannot be read again from the file.
        if (at == kNone || at + data.size() > input.size() ||
            std::memcmp(input.data() + at, data.data(), std::min<std::size_t>(data.size(), 64)) !=
                0)
          at = kNone;
      }
      // A place serves one array only; left set, it would be taken for the data of the next binary
      // array.
      inPlace_ = {kNone, 0};
      // Worked out again, since a 'c' block may have had its width set to 3 only just above.
      const std::uint32_t width = s.width == 3 && s.count % 3 == 0 ? 3 : 1;
      digestAndBounds(data, v.binaryTag, width, s.digest, lo, hi, at);
      // Where the data lie in the input, so that a block that differs can be
      // looked at again without a copy of it, and its line left out of a
      // second reading of its block.
      if (at != kNone) {
        s.data = base + at;
        // The line is recorded only when its line feed is found and the attribute starts before
        // the data. The two offsets then span the whole line, so it can be cut out of the block's
        // own bytes.
        const std::size_t lf = input.find('\n', at + data.size());
        if (lf != std::string_view::npos && a.offset < at) {
          s.lineStart = base + a.offset;
          s.lineEnd = base + lf + 1;
        }
      }
    } else {
      // The converted doubles are hashed and not their spelling, so "1" and "1.0" give the same
      // digest.
      s.digest = digestOf(v.numbers.data(), v.numbers.size() * sizeof(double));
      for (std::size_t i = 0; i < v.numbers.size(); ++i) {
        const std::size_t c = w == 3 ? i % 3 : 0;
        lo[c] = std::min(lo[c], v.numbers[i]);
        hi[c] = std::max(hi[c], v.numbers[i]);
      }
    }
    s.bounded = s.count > 0;
    const std::uint32_t bw = s.width == 3 && s.count % 3 == 0 ? 3 : w;
    for (std::size_t c = 0; c < bw; ++c) {
      s.lo[c] = lo[c];
      s.hi[c] = hi[c];
      if (!(lo[c] <= hi[c]))
        s.bounded = false;
    }
    // Numbers are copied only for arrays without a place in the input, and only up to the limit. A
    // longer one keeps just its digest, and spread then cannot tell where it differs.
    if (s.data == kNone && s.count <= kKeptNumbers) {
      s.kept.reserve(s.count);
      for (std::size_t i = 0; i < s.count; ++i)
        s.kept.push_back(v.numberAt(i));
      s.keptAll = true;
    }
    if (onArray)
      onArray(std::move(s));
  }

  std::vector<std::string> sections_;
  std::unordered_map<std::string, int> repeats_;
  std::unordered_map<std::string, int> arrayRepeats_;
  std::string pending_; // the label of an attribute whose shader follows
  std::unique_ptr<ArrayState> array_;
  std::pair<std::size_t, std::size_t> inPlace_{kNone, 0};

public:
  // Called with ranges of the input read to the end, for inputs that can
  // give back their memory.
  std::function<void(std::size_t, std::size_t)> release;

private:
  static std::size_t binaryElementBytes(char tag) { return tag == 'r' ? 8 : 4; }

  // The digest and bounds of a binary block's data, a piece at a time, each
  // piece given back once it is read when the data lie in the input.
  void digestAndBounds(std::string_view data, char tag, std::uint32_t w, Digest &digest, double *lo,
                       double *hi, std::size_t at) const {
    // Pieces of 32 MiB bound how much of a mapped file is held at once. For floats a piece is
    // 33554432 / 12 = 2796202 triples, or 8388606 numbers. The digest is the same as that of the
    // whole block in one go.
    constexpr std::size_t kPiece = std::size_t{32} << 20;
    Running r;
    const std::size_t size = binaryElementBytes(tag);
    const std::size_t n = data.size() / size;
    const std::size_t perPiece = kPiece / (size * 3) * 3; // whole triples
    for (std::size_t first = 0; first < n; first += perPiece) {
      const std::size_t last = std::min(n, first + perPiece);
      const char *p = data.data() + first * size;
      r.add(p, (last - first) * size);
      for (std::size_t i = first; i < last; ++i, p += size) {
        double d;
        if (tag == 'c' || tag == 'f') {
          // Copied byte by byte, because a block may start at any offset of the file and its
          // numbers need not be aligned in memory.
          float f;
          std::memcpy(&f, p, 4);
          d = f;
        } else if (tag == 'r') {
          std::memcpy(&d, p, 8);
        } else {
          std::int32_t k;
          std::memcpy(&k, p, 4);
          d = k;
        }
        // The index runs from the start of the array and not of the piece, so x, y and z keep
        // their places across pieces.
        const std::size_t c = w == 3 ? i % 3 : 0;
        // Both comparisons are false for NaN, which therefore leaves the bounds as they are.
        if (d < lo[c])
          lo[c] = d;
        if (d > hi[c])
          hi[c] = d;
      }
      if (release && at != kNone)
        release(base + at + first * size, base + at + last * size);
    }
    digest = r.digest();
  }
};

// --- The first reading: a record per block --------------------------------

struct Entity {
  // Entity 0 is the document's header. It stands for the top of the file and is the parent of the
  // outermost blocks.
  Kind kind = Kind::Document;
  std::string name;
  std::uint32_t parent = 0;
  std::uint32_t occurrence = 1; // among the parent's children of this kind and name
  std::size_t open = 0;         // where the block starts
  std::size_t begin = 0;        // where its content starts
  std::size_t end = 0;          // past its closing line
  Digest own;                   // its items (not its arrays, not its blocks)
  Digest shape;                 // all it holds, names of blocks left out
  // The blocks matched on their own inside it, in file order: the first
  // and the last, and the next of each (0: none; the header is no child).
  std::uint32_t firstChild = 0;
  std::uint32_t lastChild = 0;
  std::uint32_t next = 0;
  // Big arrays only; the small ones are covered by the digest `own` and summed up again in the
  // second reading when that digest differs.
  std::vector<ArraySum> arrays;
  // These totals, kept for small arrays as well, feed the one-line summary of an added or removed
  // block.
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  std::uint32_t meshes = 0;
  std::uint32_t items = 0; // attributes and statements of its own, for the second reading
};

// The bytes are only viewed and must outlive the scene. The entities refer to each other by index,
// and a deque grows at its end without moving those already there.
struct Scene {
  std::string_view bytes;
  std::deque<Entity> entities; // in file order; the document's header first
};

// The children of a block, for range-for.
class Children {
public:
  Children(const Scene &scene, const Entity &e) : all_(&scene.entities), first_(e.firstChild) {}
  struct Iterator {
    const std::deque<Entity> *all;
    std::uint32_t at;
    std::uint32_t operator*() const { return at; }
    Iterator &operator++() {
      at = (*all)[at].next;
      return *this;
    }
    bool operator!=(const Iterator &other) const { return at != other.at; }
  };
  Iterator begin() const { return {all_, first_}; }
  // Index 0 ends the walk. The header is nobody's child, so 0 can never be a real entry, and a
  // block without children starts at its own end.
  Iterator end() const { return {all_, 0}; }

private:
  const std::deque<Entity> *all_;
  std::uint32_t first_;
};

// Where a block's closing '}' stands, from past its closing line.
std::size_t closingBrace(std::string_view bytes, std::size_t begin, std::size_t end) {
  // Steps back over the line's end and blanks, then over the brace itself: for "a 1\n}\n" taken
  // from 0 to 6 the result is 4. Without a brace there it returns the end with blanks removed, and
  // it never goes below `begin`.
  while (end > begin && (bytes[end - 1] == '\n' || bytes[end - 1] == ' ' ||
                         bytes[end - 1] == '\t' || bytes[end - 1] == '\r'))
    --end;
  if (end > begin && bytes[end - 1] == '}')
    --end;
  return end;
}

// Called with offsets the reading has passed, for inputs that can give back
// the memory of what is behind.
using Release = std::function<void(std::size_t begin, std::size_t end)>;

// Makes the tree of blocks in one pass. Each open block has a frame with its own ItemMaker, its
// running digest and the offset up to which that digest has gone. Every event first calls advance,
// so the bytes before it are credited to the block still on top; only then may a frame be pushed
// or popped. Bytes of child blocks, opening lines and located big arrays are stepped over by
// moving hashedTo.
class SceneBuilder : public Visitor {
public:
  SceneBuilder(Scene &scene, const Release &release) : scene_(scene), release_(release) {
    scene_.entities.emplace_back();
    scene_.entities.front().end = scene_.bytes.size();
    onArray_ = [this](ArraySum &&s) {
      Entity &e = scene_.entities[frames_.back()->entity];
      // Three numbers make a vertex and three indices a triangle, so 300 numbers count as 100. A
      // block's meshes are counted by their triangle arrays.
      if (s.name == "vertices")
        e.vertices += s.count / 3;
      if (s.name == "triangles") {
        e.triangles += s.count / 3;
        ++e.meshes;
      }
      // Small arrays are a part of the block's own bytes, compared again
      // when those differ; a big one is kept as its summary, and its pages
      // can go at once.
      if (!s.big())
        return;
      // The own digest is brought up to the start of the line and then jumps past it. A change in
      // a located big array thus shows in the array's digest alone and does not force a second
      // reading of the block.
      if (s.lineStart != kNone) {
        advance(s.lineStart);
        frames_.back()->hashedTo = s.lineEnd; // not a part of the own bytes
      }
      // The data have been hashed by now, so their pages can go without the usual lag.
      if (s.data != kNone)
        passed(s.data + s.count * (s.tag == 'r' ? 8 : 4), 0);
      e.arrays.push_back(std::move(s));
    };
    // Comes after onArray_ is set, since pushFrame copies that callback into the new frame.
    pushFrame(0);
  }

  // The header has no closing event of its own, so its last bytes and digests are settled here,
  // once the reading has succeeded.
  void finish() {
    advance(scene_.bytes.size());
    closeEntity();
  }

  void open(const Node &block) override {
    advance(block.offset);
    passed(block.offset);
    Frame &frame = *frames_.back();
    // Groups, objects, cameras and lights become entities at any depth, other blocks only directly
    // under the header and outside a section. A material at the top of the file is therefore
    // matched on its own, while one inside an object stays a section and part of that object's
    // bytes.
    const bool entity = block.kind != Kind::CapturedShader &&
                        (isEntityKind(block.kind) || (frame.entity == 0 && !maker().inSection()));
    blocks_.push_back(entity);
    // The next position event is then the start of the block's content. A captured shader is not
    // waited on, so the flag is cleared for it.
    expectBegin_ = block.kind != Kind::CapturedShader;
    if (!entity) {
      maker().openSection(block);
      return;
    }
    const auto index = static_cast<std::uint32_t>(scene_.entities.size());
    Entity e;
    e.kind = block.kind;
    e.name = block.name();
    // The number joins the name, so shaders with the same name and different numbers are told
    // apart in matching.
    if (block.kind == Kind::NumberedShader && !block.numbers.empty())
      e.name = number(block.numbers.front()) + " " + e.name;
    e.parent = frame.entity;
    e.open = block.offset;
    Entity &parent = scene_.entities[frame.entity];
    // Appends to the parent's list of children. Zero means an empty list, as the header is never a
    // child.
    if (parent.lastChild == 0)
      parent.firstChild = index;
    else
      scene_.entities[parent.lastChild].next = index;
    parent.lastChild = index;
    scene_.entities.push_back(std::move(e));
    pushFrame(index);
  }

  void position(std::size_t offset) override {
    if (expectBegin_) {
      expectBegin_ = false;
      if (!blocks_.empty() && blocks_.back()) {
        // The digest starts behind the opening line, which holds the name. That is why a renamed
        // block with untouched content keeps its digests and can be recognised.
        scene_.entities[frames_.back()->entity].begin = offset;
        frames_.back()->hashedTo = offset;
      }
      return;
    }
    if (!blocks_.empty() && blocks_.back()) {
      Entity &e = scene_.entities[frames_.back()->entity];
      // A position not awaited after an opening is taken as the end of the block on top. The
      // digest goes only up to the closing brace, so blanks behind it do not count.
      e.end = offset;
      advance(closingBrace(scene_.bytes, e.begin, offset));
    }
  }

  void close(const Node &) override {
    expectBegin_ = false;
    if (blocks_.empty())
      return;
    const bool entity = blocks_.back();
    blocks_.pop_back();
    if (!entity) {
      maker().closeSection();
      return;
    }
    closeEntity();
    const std::size_t end = scene_.entities[frames_.back()->entity].end;
    frames_.pop_back();
    // Moves the parent's digest past the child just closed, whose bytes must not count as the
    // parent's own.
    frames_.back()->hashedTo = std::max(frames_.back()->hashedTo, end);
  }

  void statement(const Node &line) override {
    advance(line.offset);
    passed(line.offset);
    // Progress lines are in the own digest but make no item. A difference there costs a second
    // reading of the block, which then finds nothing to report.
    if (line.kind != Kind::Progress)
      countItem();
    maker().statement(line);
  }
  void attribute(const Attribute &a) override {
    advance(a.offset);
    passed(a.offset);
    countItem();
    maker().attribute(a);
  }
  // Binary blocks stay in the input and are not copied. The maker keeps the place given by
  // binaryData until the attribute it belongs to arrives.
  bool readsBinaryInPlace() const override { return true; }
  void binaryData(std::size_t offset, std::size_t size, char) override {
    maker().binaryData(offset, size);
  }
  void beginArray(const Attribute &a) override {
    countItem();
    maker().beginArray(a);
  }
  void element(const Value &e) override {
    advance(e.offset);
    passed(e.offset);
    maker().element(e);
  }
  void endArray(const Attribute &) override { maker().endArray(); }

private:
  void countItem() {
    // Stops at the largest value. Wrapping round to a small one would let an enormous block pass
    // the limit in compareItems.
    std::uint32_t &n = scene_.entities[frames_.back()->entity].items;
    n = n == UINT32_MAX ? n : n + 1;
  }

  struct Frame {
    explicit Frame(std::uint32_t e) : entity(e) {}
    std::uint32_t entity;
    ItemMaker maker;
    Running own;              // the block's own bytes, as the reading passes them
    std::size_t hashedTo = 0; // up to where
  };

  // Settles the digests of the block on top. The shape takes in the kind, the own bytes, the big
  // arrays and the shapes of the children in file order. The children have closed earlier, so
  // their shapes are final here, and a change deep inside alters the shape of each block around
  // it.
  void closeEntity() {
    Frame &frame = *frames_.back();
    Entity &e = scene_.entities[frame.entity];
    e.own = frame.own.digest();
    numberRepeats(e);
    Running shape;
    const auto kind = static_cast<int>(e.kind);
    shape.add(&kind, sizeof kind);
    shape.add(e.own);
    for (const ArraySum &sum : e.arrays) {
      shape.add(sum.key);
      shape.add(sum.digest);
    }
    for (const std::uint32_t c : Children(scene_, e))
      shape.add(scene_.entities[c].shape);
    e.shape = shape.digest();
  }

  // Which of its parent's children of its kind and name each child is.
  void numberRepeats(const Entity &e) {
    std::vector<std::uint32_t> children;
    for (const std::uint32_t c : Children(scene_, e))
      children.push_back(c);
    const auto less = [this](std::uint32_t x, std::uint32_t y) {
      const Entity &a = scene_.entities[x];
      const Entity &b = scene_.entities[y];
      return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
    };
    // The stable sort puts equal kinds and names side by side in file order. Children A, B, A
    // become A, A, B and get the occurrences 1, 2, 1, so the second A of one file can meet the
    // second A of the other.
    std::stable_sort(children.begin(), children.end(), less);
    for (std::size_t i = 0; i < children.size(); ++i)
      scene_.entities[children[i]].occurrence =
          i > 0 && !less(children[i - 1], children[i])
              ? scene_.entities[children[i - 1]].occurrence + 1
              : 1;
  }

  // The own bytes of the block at hand up to the offset.
  void advance(std::size_t offset) {
    Frame &f = *frames_.back();
    // Offsets at or before hashedTo are ignored, so an event inside a range already stepped over
    // adds nothing and no byte is hashed twice.
    if (offset > f.hashedTo && offset <= scene_.bytes.size()) {
      f.own.add(scene_.bytes.data() + f.hashedTo, offset - f.hashedTo);
      f.hashedTo = offset;
    }
  }

  // Gives back the memory of the input well behind the reading.
  void passed(std::size_t offset, std::size_t lag = std::size_t{4} << 20) {
    constexpr std::size_t kStep = std::size_t{4} << 20;
    // Memory goes back in steps of at least 4 MiB, to keep the calls few. With the usual lag the
    // first call comes at offset 8 MiB and frees the first 4 MiB; a lag of 0 frees everything up
    // to the offset.
    if (!release_ || offset < released_ + lag + kStep)
      return;
    const std::size_t upTo = offset - lag;
    release_(released_, upTo);
    released_ = upTo;
  }

  Scene &scene_;
  const Release &release_;
  std::size_t released_ = 0;
  // Held by pointer because a frame contains a Running, which can be neither copied nor moved.
  std::vector<std::unique_ptr<Frame>> frames_;
  std::vector<bool> blocks_; // open blocks: entity or section
  std::function<void(ArraySum &&)> onArray_;

  ItemMaker &maker() { return frames_.back()->maker; }
  // A new block gets a fresh maker, so its sections and repeat counts start empty and its keys do
  // not depend on what came before it.
  void pushFrame(std::uint32_t entity) {
    frames_.push_back(std::make_unique<Frame>(entity));
    frames_.back()->maker.input = scene_.bytes;
    frames_.back()->maker.onArray = onArray_;
    frames_.back()->maker.release = release_;
  }
  bool expectBegin_ = false;
};

std::optional<ParseError> buildScene(Scene &scene, const Release &release) {
  // The scene is complete only when no error comes back. After an error it holds the blocks read
  // so far with unfinished digests and must not be compared.
  SceneBuilder builder(scene, release);
  std::optional<ParseError> error;
  try {
    error = read(scene.bytes, builder);
    if (!error)
      builder.finish();
  } catch (const std::bad_alloc &) {
    error = ParseError{0, "out of memory"};
  } catch (const std::length_error &) {
    error = ParseError{0, "out of memory"};
  }
  // The digests are done, so all pages can go. Later steps read again only the parts that differ.
  if (!error && release)
    release(0, scene.bytes.size());
  return error;
}

// --- The second reading: the items of one block ---------------------------

// The parts of a block's content that are its own: between its opening and
// closing lines, without the blocks matched on their own and without the
// lines of its binary arrays (already compared).
std::vector<std::pair<std::size_t, std::size_t>> ownRanges(const Scene &scene, const Entity &e) {
  std::size_t begin = e.begin;
  // The header has no closing brace to step over, so its content runs to the end of the file.
  const std::size_t end =
      e.kind == Kind::Document ? e.end : closingBrace(scene.bytes, begin, e.end);
  std::vector<std::pair<std::size_t, std::size_t>> cuts;
  for (const std::uint32_t c : Children(scene, e))
    cuts.emplace_back(scene.entities[c].open, scene.entities[c].end);
  for (const ArraySum &s : e.arrays)
    if (s.lineStart != kNone)
      cuts.emplace_back(s.lineStart, s.lineEnd);
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t at = begin;
  // Walks the gaps between the sorted cuts: content from 100 to 500 with a cut from 200 to 300
  // gives 100 to 200 and 300 to 500. Taking the larger end keeps a cut that lies inside another
  // from moving the walk back.
  for (const auto &[from, to] : cuts) {
    if (from > at)
      ranges.emplace_back(at, std::min(from, end));
    at = std::max(at, to);
  }
  if (end > at)
    ranges.emplace_back(at, end);
  return ranges;
}

class ItemCollector : public Visitor {
public:
  // Both vectors are captured by reference and filled while the collector reads, so they have to
  // outlive it.
  ItemCollector(std::vector<Item> &items, std::vector<ArraySum> &arrays, const Release &release)
      : release_(release) {
    maker_.onItem = [&items](Item &&item) { items.push_back(std::move(item)); };
    maker_.onArray = [&arrays](ArraySum &&s) { arrays.push_back(std::move(s)); };
  }
  void open(const Node &block) override {
    passed(block.offset);
    maker_.openSection(block);
  }
  void close(const Node &) override { maker_.closeSection(); }
  void statement(const Node &line) override {
    passed(line.offset);
    maker_.statement(line);
  }
  void attribute(const Attribute &a) override {
    passed(a.offset);
    maker_.attribute(a);
  }
  void beginArray(const Attribute &a) override { maker_.beginArray(a); }
  void element(const Value &e) override {
    passed(e.offset);
    maker_.element(e);
  }
  void endArray(const Attribute &) override { maker_.endArray(); }
  // Only the input and its offset change. The maker's open sections and repeat counts carry on
  // from one piece of the block to the next, so later items still get the right labels and
  // numbers.
  void setInput(std::string_view input, std::size_t base) {
    maker_.input = input;
    maker_.base = base;
    released_ = base;
  }

private:
  // What is read is given back a little behind the reading.
  void passed(std::size_t offset) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    // Offsets arrive relative to the piece, while memory is given back by offsets in the file.
    // Once the reading is more than 2 MiB ahead, all but the last 1 MiB is released.
    const std::size_t at = maker_.base + offset;
    if (release_ && at > released_ + 2 * kStep) {
      release_(released_, at - kStep);
      released_ = at - kStep;
    }
  }

  ItemMaker maker_;
  const Release &release_;
  std::size_t released_ = 0;
};

// The items of a block, or false when its bytes do not read on their own.
bool collectItems(const Scene &scene, const Entity &e, std::vector<Item> &items,
                  std::vector<ArraySum> &arrays, const Release &release) {
  ItemCollector collector(items, arrays, release);
  for (const auto &[from, to] : ownRanges(scene, e)) {
    const std::string_view piece = scene.bytes.substr(from, to - from);
    collector.setInput(piece, from);
    try {
      // read returns an error or nothing, so a value here means failure. Items collected before it
      // stay in the vectors; compareItems then drops them and reports the block as a whole.
      if (read(piece, collector))
        return false;
    } catch (const std::exception &) {
      return false;
    }
  }
  return true;
}

// --- Matching and comparing ------------------------------------------------

struct Input {
  std::string_view bytes;
  // Empty when the bytes are not a mapped file and no memory can be given back; it is tested
  // before it is called.
  Release release;
};

// Pairs the blocks of two scenes and lists what differs between the partners. The pairings run
// from the surest evidence to the weakest: same path, lone root group, same name elsewhere, same
// content under another name. report then walks the pairs from the header down. The scenes,
// options and inputs are held by reference and must outlive the object, and run moves the findings
// out, so it serves one call.
class Differ {
public:
  Differ(const Scene &a, const Scene &b, const DiffOptions &options, const Input &ia,
         const Input &ib)
      : a_(a), b_(b), options_(options), inA_(ia), inB_(ib) {
    aToB_.assign(a.entities.size(), kNone);
    bToA_.assign(b.entities.size(), kNone);
    how_.assign(a.entities.size(), 0);
    // "texture:folder" puts "texture" in folders_, whose values are compared by file name alone.
    // Just ":folder" has no name before it and is taken as an ordinary name to ignore.
    for (const std::string &name : options.ignore) {
      if (name.size() > 7 && name.ends_with(":folder"))
        folders_.push_back(name.substr(0, name.size() - 7));
      else
        ignored_.push_back(name);
    }
  }

  std::vector<Finding> run() {
    // The headers are partners whatever they hold. The later steps look only at blocks under a
    // matched parent, so this pair has to come first.
    pair(0, 0, 0);
    matchChildren(0, 0);
    matchRootGroups();
    matchMovedAndRenamed();
    report(0, 0);
    return std::move(findings_);
  }

private:
  // Bits that can stand together: a block may be both moved and renamed. Zero means it was found
  // at the same path.
  enum : std::uint8_t { kMoved = 1, kRenamed = 2 };

  void pair(std::size_t a, std::size_t b, std::uint8_t how) {
    aToB_[a] = b;
    bToA_[b] = a;
    how_[a] = how;
  }

  // The name comes last, so a colon in it cannot be mistaken for a separator. The occurrence makes
  // the key unique among the children of one block.
  static std::string segmentKey(const Entity &e) {
    return std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.occurrence) + ":" +
           e.name;
  }

  void matchChildren(std::size_t a, std::size_t b) {
    // A list of pairs still to visit takes the place of recursion, so deeply nested groups do not
    // use up the stack here.
    std::vector<std::pair<std::size_t, std::size_t>> todo{{a, b}};
    while (!todo.empty()) {
      const auto [pa, pb] = todo.back();
      todo.pop_back();
      std::unordered_map<std::string, std::size_t> inB;
      for (const std::uint32_t c : Children(b_, b_.entities[pb]))
        inB.emplace(segmentKey(b_.entities[c]), c);
      for (const std::uint32_t c : Children(a_, a_.entities[pa])) {
        // Children already paired are passed over, since this also runs for blocks moved or
        // renamed later and must not undo an earlier match.
        if (aToB_[c] != kNone)
          continue;
        const auto found = inB.find(segmentKey(a_.entities[c]));
        if (found == inB.end() || bToA_[found->second] != kNone)
          continue;
        pair(c, found->second, 0);
        todo.emplace_back(c, found->second);
      }
    }
  }

  // The export names its root group after the document: the one group at
  // the top of each file that finds no partner is one group renamed, even
  // when what it holds changed too (two versions of a document file).
  void matchRootGroups() {
    // Gives the only unmatched top-level group, or kNone when there is none or more than one. With
    // two left over it would be a guess which became which, so they are left to the later steps.
    const auto lone = [](const Scene &scene, const std::vector<std::size_t> &partner) {
      std::size_t found = kNone;
      for (const std::uint32_t c : Children(scene, scene.entities[0])) {
        if (scene.entities[c].kind != Kind::Group || partner[c] != kNone)
          continue;
        if (found != kNone)
          return kNone;
        found = c;
      }
      return found;
    };
    const std::size_t a = lone(a_, aToB_);
    const std::size_t b = lone(b_, bToA_);
    if (a == kNone || b == kNone)
      return;
    pair(a, b, kRenamed);
    matchChildren(a, b);
  }

  // Blocks left over whose parents are matched: a vanished block and an
  // appeared one of the same kind and name are one block moved; of the
  // same kind and content, one block renamed. Repeated, since the blocks
  // inside a moved one are matched afresh.
  void matchMovedAndRenamed() {
    for (;;) {
      // Only the topmost block of an unmatched part is a candidate, as its parent has a partner.
      // The blocks inside follow through matchChildren or come up in a later round.
      std::vector<std::size_t> leftA;
      std::vector<std::size_t> leftB;
      for (std::size_t i = 1; i < a_.entities.size(); ++i)
        if (aToB_[i] == kNone && aToB_[a_.entities[i].parent] != kNone)
          leftA.push_back(i);
      for (std::size_t i = 1; i < b_.entities.size(); ++i)
        if (bToA_[i] == kNone && bToA_[b_.entities[i].parent] != kNone)
          leftB.push_back(i);
      if (leftA.empty() || leftB.empty())
        return;
      bool progress = false;
      std::unordered_map<std::string, std::vector<std::size_t>> byName;
      for (const std::size_t b : leftB)
        byName[std::to_string(static_cast<int>(b_.entities[b].kind)) + ":" + b_.entities[b].name]
            .push_back(b);
      for (const std::size_t a : leftA) {
        const Entity &ea = a_.entities[a];
        auto found = byName.find(std::to_string(static_cast<int>(ea.kind)) + ":" + ea.name);
        if (found == byName.end())
          continue;
        std::vector<std::size_t> &candidates = found->second;
        std::size_t best = kNone;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          const Entity &eb = b_.entities[candidates[i]];
          // A block of this name under the partner of the same parent has not moved, so it is no
          // candidate here.
          if (bToA_[candidates[i]] != kNone || aToB_[ea.parent] == eb.parent)
            continue;
          // Takes the first candidate, unless a later one has the very same content. Of two blocks
          // named Lamp elsewhere, the unchanged one wins.
          if (best == kNone ||
              (eb.shape == ea.shape && b_.entities[candidates[best]].shape != ea.shape))
            best = i;
        }
        if (best == kNone)
          continue;
        pair(a, candidates[best], kMoved);
        matchChildren(a, candidates[best]);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
        progress = true;
      }
      // Starts over before any renaming is tried, because a move may have given parents to blocks
      // that can now be matched by name, which is better evidence than content alone.
      if (progress)
        continue;
      std::map<std::pair<int, std::pair<std::uint64_t, std::uint64_t>>, std::vector<std::size_t>>
          byShape;
      for (const std::size_t b : leftB) {
        const Entity &eb = b_.entities[b];
        // The key holds the kind and the shape digest, so only blocks of identical content can
        // count as renamed; one both renamed and edited shows as removed and added.
        byShape[{static_cast<int>(eb.kind), {eb.shape.low, eb.shape.high}}].push_back(b);
      }
      for (const std::size_t a : leftA) {
        const Entity &ea = a_.entities[a];
        auto found = byShape.find({static_cast<int>(ea.kind), {ea.shape.low, ea.shape.high}});
        if (found == byShape.end())
          continue;
        std::vector<std::size_t> &candidates = found->second;
        std::size_t best = kNone;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          if (bToA_[candidates[i]] != kNone)
            continue;
          // Among equal shapes a block under the partner of the same parent is preferred, which
          // gives a plain renaming where one is possible.
          if (best == kNone || (aToB_[ea.parent] == b_.entities[candidates[i]].parent &&
                                aToB_[ea.parent] != b_.entities[candidates[best]].parent))
            best = i;
        }
        if (best == kNone)
          continue;
        const std::size_t b = candidates[best];
        pair(a, b,
             static_cast<std::uint8_t>(kRenamed |
                                       (aToB_[ea.parent] != b_.entities[b].parent ? kMoved : 0)));
        matchChildren(a, b);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(best));
        progress = true;
      }
      // Each further round has made at least one new pair, so the loop ends at the latest when one
      // side runs out of blocks.
      if (!progress)
        return;
    }
  }

  // --- Reporting ---

  static std::string shownSegment(const Entity &e) {
    std::string s = shownText(e.name, false, true);
    // Quotes are added where the bare name could be misread in a path: an empty name, one with a
    // slash or outer blanks, or one shown differently from how it is stored. The second block
    // named a/b appears as "a/b"[2].
    if (e.name.empty() || e.name.find('/') != std::string::npos || s != e.name ||
        e.name.front() == ' ' || e.name.back() == ' ')
      s = "\"" + s + "\"";
    if (e.occurrence > 1)
      s += "[" + std::to_string(e.occurrence) + "]";
    return s;
  }

  static std::string pathOf(const Scene &scene, std::size_t index) {
    std::vector<std::size_t> chain;
    // The header, index 0, is left out, so its own path is empty and other paths start at the
    // outermost block.
    for (std::size_t i = index; i != 0; i = scene.entities[i].parent)
      chain.push_back(i);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!path.empty())
        path += "/";
      path += shownSegment(scene.entities[*it]);
    }
    return path;
  }

  // The label of the item decides before the kind of the block, so vertices in an object's
  // geometry count under meshes and not objects. Everything in the header stays "header". The
  // blank in the prefixes keeps a longer word from matching.
  static std::string categoryOf(Kind kind, const std::string &item) {
    if (kind == Kind::Document)
      return "header";
    if (item.starts_with("geometry "))
      return "meshes";
    if (item.starts_with("material ") || item.starts_with("#define material"))
      return "materials";
    if (item.starts_with("animation "))
      return "animations";
    if (item == "transform" || item == "set transform" || item == "scale" || item == "rotate" ||
        item == "translate")
      return "transforms";
    switch (kind) {
    case Kind::Group:
      return "groups";
    case Kind::Object:
      return "objects";
    case Kind::Camera:
      return "cameras";
    case Kind::Light:
      return "lights";
    case Kind::Load:
    case Kind::Options:
    case Kind::Image:
    case Kind::Output:
    case Kind::Accel:
      return "render options";
    case Kind::Material:
      return "materials";
    case Kind::Shader:
    case Kind::NumberedShader:
      return "shaders";
    default:
      return "other";
    }
  }

  // A block's path, made only when a finding needs it.
  struct LazyPath {
    const Scene &scene;
    std::size_t index;
    // Filled by the first get and then reused, so a block with many findings walks up to the
    // header once.
    mutable std::optional<std::string> text;
    const std::string &get() const {
      if (!text)
        text = pathOf(scene, index);
      return *text;
    }
  };

  Finding finding(std::string change, Kind kind, const LazyPath &path, std::string item) {
    return finding(std::move(change), kind, path.get(), std::move(item));
  }

  Finding finding(std::string change, Kind kind, std::string path, std::string item) {
    Finding f;
    f.change = std::move(change);
    f.kind = kindWord(kind);
    f.path = std::move(path);
    // Reads `item`, so it has to come before the move on the next line.
    f.category = categoryOf(kind, item);
    f.item = std::move(item);
    return f;
  }

  static std::string summaryOf(const Scene &scene, std::size_t index) {
    // What a whole block holds, for an added or removed one.
    std::uint64_t blocks = 0;
    std::uint64_t meshes = 0;
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    std::vector<std::size_t> todo{index};
    while (!todo.empty()) {
      const Entity &e = scene.entities[todo.back()];
      todo.pop_back();
      ++blocks;
      meshes += e.meshes;
      vertices += e.vertices;
      triangles += e.triangles;
      for (const std::uint32_t c : Children(scene, e))
        todo.push_back(c);
    }
    const Entity &e = scene.entities[index];
    std::string s = kindWord(e.kind) + " " + quotedName(e.name);
    std::vector<std::string> parts;
    // The count includes the block itself, hence the one taken off. A group "Desk" with two
    // objects and one cube comes out as its kind and name, then ": 2 blocks inside, 1 mesh, 8
    // vertices, 12 triangles".
    if (blocks > 1)
      parts.push_back(std::to_string(blocks - 1) + (blocks == 2 ? " block" : " blocks") +
                      " inside");
    if (meshes > 0)
      parts.push_back(std::to_string(meshes) + (meshes == 1 ? " mesh, " : " meshes, ") +
                      std::to_string(vertices) + " vertices, " + std::to_string(triangles) +
                      " triangles");
    for (std::size_t i = 0; i < parts.size(); ++i)
      s += (i ? ", " : ": ") + parts[i];
    return s;
  }

  // Lists one pair of partners and then goes down into the children. The order is fixed: how the
  // block itself moved, its items, its arrays, the children of A in their order with removed ones
  // in place, and last those only B has. Paths are those of B, except for removed blocks, which
  // have none there.
  void report(std::size_t a, std::size_t b) {
    const Entity &ea = a_.entities[a];
    const Entity &eb = b_.entities[b];
    const LazyPath path{b_, b};
    if (how_[a] != 0 && !followsParent(a, b)) {
      if (how_[a] & kMoved) {
        Finding f = finding("moved", eb.kind, path, "");
        f.a = pathOf(a_, a);
        f.b = path.get();
        findings_.push_back(std::move(f));
      }
      if (how_[a] & kRenamed) {
        Finding f = finding("renamed", eb.kind, path, "");
        f.a = quotedName(ea.name);
        f.b = quotedName(eb.name);
        findings_.push_back(std::move(f));
      }
    }
    std::vector<ArraySum> smallA;
    std::vector<ArraySum> smallB;
    // Equal own digests cover the small arrays too, so the block is not read again and only the
    // big arrays' digests are left to compare.
    if (ea.own != eb.own)
      compareItems(a, b, path, smallA, smallB);
    if (smallA.empty() && smallB.empty())
      compareArrays(ea.arrays, eb.arrays, eb.kind, path);
    else
      compareArrays(merged(ea.arrays, std::move(smallA)), merged(eb.arrays, std::move(smallB)),
                    eb.kind, path);
    for (const std::uint32_t c : Children(a_, ea)) {
      if (aToB_[c] != kNone) {
        report(c, aToB_[c]);
        continue;
      }
      Finding f = finding("removed", a_.entities[c].kind, pathOf(a_, c), "");
      f.a = summaryOf(a_, c);
      findings_.push_back(std::move(f));
    }
    for (const std::uint32_t c : Children(b_, eb)) {
      if (bToA_[c] != kNone)
        continue;
      Finding f = finding("added", b_.entities[c].kind, pathOf(b_, c), "");
      f.b = summaryOf(b_, c);
      findings_.push_back(std::move(f));
    }
  }

  // An object renamed with its group, as the export names them alike.
  bool followsParent(std::size_t a, std::size_t b) const {
    // With a group and the object in it both renamed from Chair to Stool, only the group is
    // reported. An object that also moved, or whose name differs from its group's on either side,
    // is still listed.
    if (how_[a] != kRenamed)
      return false;
    const Entity &ea = a_.entities[a];
    const Entity &eb = b_.entities[b];
    const std::size_t pa = ea.parent;
    return pa != 0 && how_[pa] == kRenamed && a_.entities[pa].name == ea.name &&
           b_.entities[eb.parent].name == eb.name;
  }

  bool isIgnored(const std::string &name) const {
    return std::find(ignored_.begin(), ignored_.end(), name) != ignored_.end();
  }
  bool folderIgnored(const std::string &name) const {
    return std::find(folders_.begin(), folders_.end(), name) != folders_.end();
  }

  bool near(double x, double y) const {
    // Equality is tested first because infinity minus infinity is NaN and would fail the test
    // below. Two NaNs count as the same.
    if (x == y || (std::isnan(x) && std::isnan(y)))
      return true;
    const double d = std::fabs(x - y);
    // Either limit is enough. With a relative limit of 0.01, 100 and 101 are near, as 1 is no more
    // than 1.01. With both limits 0 only equal numbers pass.
    return d <= options_.absolute || d <= options_.relative * std::max(std::fabs(x), std::fabs(y));
  }

  static std::string lastPart(const std::string &path) {
    // Both kinds of slash end a folder, so maps/wood.png and tex\wood.png have the same last part.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  bool sameItem(const Item &x, const Item &y) const {
    // Numbers are compared within the tolerance only when both sides have equally many. Otherwise
    // the last line compares the lists exactly, and different lengths make them differ.
    if (x.numeric && y.numeric && x.numbers.size() == y.numbers.size()) {
      for (std::size_t i = 0; i < x.numbers.size(); ++i)
        if (!near(x.numbers[i], y.numbers[i]))
          return false;
      return true;
    }
    if (x.isString && y.isString && folderIgnored(x.name))
      return lastPart(x.string) == lastPart(y.string);
    return x.numeric == y.numeric && x.numbers == y.numbers && x.text == y.text;
  }

  static std::string itemValue(const Item &item) {
    return item.numeric ? numbersText(item.numbers) : item.text;
  }

  // The big arrays of the first reading and the small ones of the second.
  static std::vector<ArraySum> merged(const std::vector<ArraySum> &big,
                                      std::vector<ArraySum> &&small) {
    std::vector<ArraySum> all = big;
    // The second reading can meet a big array again, for instance a text one, whose line was not
    // cut out. Its key is already among the big ones, so it is not taken twice.
    for (ArraySum &s : small)
      if (std::none_of(big.begin(), big.end(), [&](const ArraySum &b) { return b.key == s.key; }))
        all.push_back(std::move(s));
    return all;
  }

  void compareItems(std::size_t a, std::size_t b, const LazyPath &path,
                    std::vector<ArraySum> &arraysA, std::vector<ArraySum> &arraysB) {
    const Entity &ea = a_.entities[a];
    const Entity &eb = b_.entities[b];
    // Each item held costs some hundred bytes: a block of more items than
    // the files' size allows is reported as a whole.
    const std::uint64_t allowed =
        std::max(a_.bytes.size(), b_.bytes.size()) / 128 + std::uint64_t{100000};
    // The counts are widened before they are added, since each may be as high as 32 bits allow.
    // For a larger file of 64 MiB the limit is 524288 + 100000 = 624288 items.
    if (std::uint64_t{ea.items} + eb.items > allowed) {
      Finding f = finding("changed", eb.kind, path, "(content)");
      f.note = "the block's own content differs; its " + std::to_string(ea.items) + " and " +
               std::to_string(eb.items) +
               " items are more than can be compared one by one within the memory bound";
      findings_.push_back(std::move(f));
      return;
    }
    std::vector<Item> itemsA;
    std::vector<Item> itemsB;
    const bool readA = collectItems(a_, ea, itemsA, arraysA, inA_.release);
    const bool readB = collectItems(b_, eb, itemsB, arraysB, inB_.release);
    // The block has been read, and its items now hold copies of what they need, so its pages can
    // go.
    if (inA_.release)
      inA_.release(ea.begin, ea.end);
    if (inB_.release)
      inB_.release(eb.begin, eb.end);
    if (!readA || !readB) {
      Finding f = finding("changed", eb.kind, path, "(content)");
      f.note = "the block's content differs; its own bytes do not read apart from the rest";
      findings_.push_back(std::move(f));
      return;
    }
    std::unordered_map<std::string, std::size_t> inB;
    for (std::size_t i = 0; i < itemsB.size(); ++i)
      inB.emplace(itemsB[i].key, i);
    std::vector<bool> seen(itemsB.size(), false);
    // Tracks exact equality apart from the findings: a difference that is ignored or within the
    // tolerance adds no finding but clears this flag. The order is then judged only when the two
    // lists hold precisely the same items.
    bool exactlyAlike = itemsA.size() == itemsB.size();
    const std::size_t before = findings_.size();
    for (const Item &x : itemsA) {
      const auto found = inB.find(x.key);
      if (found == inB.end()) {
        exactlyAlike = false;
        if (isIgnored(x.name))
          continue;
        Finding f = finding("removed", eb.kind, path, x.key);
        f.a = itemValue(x);
        if (x.numeric)
          f.aNumbers = x.numbers;
        findings_.push_back(std::move(f));
        continue;
      }
      const Item &y = itemsB[found->second];
      seen[found->second] = true;
      if (x.numeric != y.numeric || x.numbers != y.numbers || x.text != y.text)
        exactlyAlike = false;
      if (isIgnored(x.name) || sameItem(x, y))
        continue;
      Finding f = finding("changed", eb.kind, path, x.key);
      f.a = itemValue(x);
      f.b = itemValue(y);
      // Numbers go with the finding only when both sides are numeric, so that the output can line
      // them up in columns.
      if (x.numeric && y.numeric) {
        f.aNumbers = x.numbers;
        f.bNumbers = y.numbers;
      }
      findings_.push_back(std::move(f));
    }
    for (std::size_t i = 0; i < itemsB.size(); ++i) {
      if (seen[i])
        continue;
      exactlyAlike = false;
      if (isIgnored(itemsB[i].name))
        continue;
      Finding f = finding("added", eb.kind, path, itemsB[i].key);
      f.b = itemValue(itemsB[i]);
      if (itemsB[i].numeric)
        f.bNumbers = itemsB[i].numbers;
      findings_.push_back(std::move(f));
    }
    // The same items, written alike or in another form ("1" and "1.0", a
    // name quoted or in hex): the same; in another order: a change.
    bool sameOrder = itemsA.size() == itemsB.size();
    for (std::size_t i = 0; sameOrder && i < itemsA.size(); ++i)
      sameOrder = itemsA[i].key == itemsB[i].key;
    if (exactlyAlike && findings_.size() == before && !sameOrder) {
      Finding f = finding("changed", eb.kind, path, "(order)");
      f.note = "the same items in another order";
      findings_.push_back(std::move(f));
    }
  }

  static std::string boundsText(const ArraySum &s) {
    if (!s.bounded)
      return "(none)";
    // Triples read "(0 0 0) to (1 2 3)", anything else "0 to 5" over all its numbers.
    const std::uint32_t w = elementWidth(s) == 3 ? 3 : 1;
    std::string lo;
    std::string hi;
    for (std::uint32_t c = 0; c < w; ++c) {
      lo += (c ? " " : "") + number(s.lo[c]);
      hi += (c ? " " : "") + number(s.hi[c]);
    }
    return w == 3 ? "(" + lo + ") to (" + hi + ")" : lo + " to " + hi;
  }

  static std::vector<double> boundsNumbers(const ArraySum &s) {
    std::vector<double> out;
    // The lows come first and then the highs, six numbers for triples and two otherwise.
    // printUnified relies on this layout to split them again.
    const std::uint32_t w = elementWidth(s) == 3 ? 3 : 1;
    for (std::uint32_t c = 0; c < w; ++c)
      out.push_back(s.lo[c]);
    for (std::uint32_t c = 0; c < w; ++c)
      out.push_back(s.hi[c]);
    return out;
  }

  static std::string countWords(const ArraySum &s) {
    std::string out = arrayType(s.tag, s.width, s.count);
    if (s.name == "vertices" && s.count % 3 == 0)
      out += " " + std::to_string(s.count / 3) + " vertices";
    else if (s.name == "triangles" && s.count % 3 == 0)
      out += " " + std::to_string(s.count / 3) + " triangles";
    else if (s.name == "timestamps")
      out += " " + std::to_string(s.count) + " keys";
    return out;
  }

  // Where two arrays of the same form differ, element by element.
  struct Spread {
    // Stays false when the numbers of one side cannot be reached; the other fields then mean
    // nothing.
    bool known = false;
    std::size_t differing = 0;
    // The index of an element and not of a number: a first difference in the y of the fifth vertex
    // gives 4.
    std::size_t first = kNone;
    double largest = 0;
    std::vector<double> firstA;
    std::vector<double> firstB;
  };

  Spread spread(const ArraySum &x, const ArraySum &y, const Input &inA, const Input &inB) const {
    Spread out;
    const std::uint32_t w = elementWidth(x);
    // Arrays of different lengths are compared over the part they share.
    const std::size_t n = std::min(x.count, y.count);
    std::function<double(std::size_t)> atA;
    std::function<double(std::size_t)> atB;
    const auto binary = [](const Input &in,
                           const ArraySum &s) -> std::function<double(std::size_t)> {
      const char *p = in.bytes.data() + s.data;
      switch (s.tag) {
      case 'c':
      case 'f':
        return [p](std::size_t i) {
          float f;
          std::memcpy(&f, p + 4 * i, 4);
          return static_cast<double>(f);
        };
      case 'r':
        return [p](std::size_t i) {
          double d;
          std::memcpy(&d, p + 8 * i, 8);
          return d;
        };
      default:
        return [p](std::size_t i) {
          std::int32_t v;
          std::memcpy(&v, p + 4 * i, 4);
          return static_cast<double>(v);
        };
      }
    };
    // Two binary blocks of one type are read straight from their inputs. Failing that, both sides
    // need all their numbers kept; a mix of the two gives no answer.
    if (x.data != kNone && y.data != kNone && x.tag == y.tag) {
      atA = binary(inA, x);
      atB = binary(inB, y);
    } else if (x.keptAll && y.keptAll) {
      // These refer to the kept numbers in x and y and so are good only within this call.
      atA = [&x](std::size_t i) { return x.kept[i]; };
      atB = [&y](std::size_t i) { return y.kept[i]; };
    } else {
      return out;
    }
    out.known = true;
    const std::size_t size = x.tag == 'r' ? 8 : 4;
    const bool exactBytes = x.data != kNone && y.data != kNone && x.tag == y.tag;
    constexpr std::size_t kChunk = 4096; // elements compared as bytes first
    for (std::size_t start = 0; start < n / w; start += kChunk) {
      const std::size_t stop = std::min(n / w, start + kChunk);
      // The pages looked at are given back as the comparison passes them.
      if (exactBytes && start % (kChunk * 256) == 0 && start > 0) {
        // Comes round every 256 chunks, or 1048576 elements, and frees that stretch, so two large
        // arrays never need to be in memory whole.
        const std::size_t from = (start - kChunk * 256) * w * size;
        const std::size_t to = start * w * size;
        if (inA.release)
          inA.release(x.data + from, x.data + to);
        if (inB.release)
          inB.release(y.data + from, y.data + to);
      }
      // Equal chunks are settled in one comparison of bytes, 49152 of them for float triples, and
      // only a chunk that differs is taken number by number. Unequal bytes may still be near
      // enough, so this is a shortcut and not the verdict.
      if (exactBytes &&
          std::memcmp(inA.bytes.data() + x.data + start * w * size,
                      inB.bytes.data() + y.data + start * w * size, (stop - start) * w * size) == 0)
        continue;
      for (std::size_t e = start; e < stop; ++e) {
        bool differs = false;
        for (std::uint32_t c = 0; c < w; ++c) {
          const double p = atA(e * w + c);
          const double q = atB(e * w + c);
          if (!near(p, q)) {
            differs = true;
            // Grows only by differences outside the tolerance. If one side is NaN the difference
            // is NaN too, and max keeps the old value.
            out.largest = std::max(out.largest, std::fabs(p - q));
          }
        }
        if (!differs)
          continue;
        // The first differing element is kept with all its components, so a vertex is shown whole
        // even if only its x changed.
        if (out.differing++ == 0) {
          out.first = e;
          for (std::uint32_t c = 0; c < w; ++c) {
            out.firstA.push_back(atA(e * w + c));
            out.firstB.push_back(atB(e * w + c));
          }
        }
      }
    }
    return out;
  }

  void compareArrays(const std::vector<ArraySum> &xa, const std::vector<ArraySum> &xb, Kind kind,
                     const LazyPath &path) {
    const auto alike = [](const ArraySum &x, const ArraySum &y) {
      return x.digest == y.digest && x.count == y.count && x.tag == y.tag && x.key == y.key;
    };
    // The usual case ends here: the same arrays in the same order with equal digests. Past this
    // point arrays are matched by key, so a mere change of their order gives no finding.
    if (xa.size() == xb.size() && std::equal(xa.begin(), xa.end(), xb.begin(), alike))
      return;
    std::unordered_map<std::string, const ArraySum *> inB;
    for (const ArraySum &s : xb)
      inB.emplace(s.key, &s);
    std::unordered_map<std::string, bool> seen;
    for (const ArraySum &x : xa) {
      const auto found = inB.find(x.key);
      if (found == inB.end()) {
        if (isIgnored(x.name))
          continue;
        Finding f = finding("removed", kind, path, x.key);
        f.a = countWords(x);
        findings_.push_back(std::move(f));
        continue;
      }
      seen[x.key] = true;
      const ArraySum &y = *found->second;
      if (isIgnored(x.name) || (x.digest == y.digest && x.count == y.count && x.tag == y.tag))
        continue;
      compareArray(x, y, kind, path);
    }
    for (const ArraySum &y : xb) {
      if (seen.count(y.key) || isIgnored(y.name))
        continue;
      Finding f = finding("added", kind, path, y.key);
      f.b = countWords(y);
      findings_.push_back(std::move(f));
    }
  }

  void compareArray(const ArraySum &x, const ArraySum &y, Kind kind, const LazyPath &path) {
    // One array can give several findings: its type or length, its bounds, and its first differing
    // element. The last needs the same form on both sides, since elements of different widths or
    // types do not line up.
    const bool sameForm = x.tag == y.tag && elementWidth(x) == elementWidth(y);
    if (!sameForm || x.count != y.count) {
      Finding f = finding("changed", kind, path, x.key);
      f.a = countWords(x);
      f.b = countWords(y);
      findings_.push_back(std::move(f));
    }
    bool boundsDiffer = x.bounded != y.bounded;
    // All three components can be compared even for plain numbers, because the unused ones are 0
    // on both sides.
    if (x.bounded && y.bounded)
      for (std::uint32_t c = 0; c < 3; ++c)
        if (!near(x.lo[c], y.lo[c]) || !near(x.hi[c], y.hi[c]))
          boundsDiffer = true;
    if (boundsDiffer) {
      Finding f = finding("changed", kind, path, x.key + " bounds");
      f.a = boundsText(x);
      f.b = boundsText(y);
      if (x.bounded && y.bounded && elementWidth(x) == elementWidth(y)) {
        f.aNumbers = boundsNumbers(x);
        f.bNumbers = boundsNumbers(y);
      }
      findings_.push_back(std::move(f));
    }
    if (!sameForm)
      return;
    const Spread s = spread(x, y, inA_, inB_);
    // Eight bytes is the widest number, so for 4-byte data this range runs past the end. That
    // costs at most a second read of those pages, and SourceFile::release cuts the range to the
    // file.
    if (inA_.release && x.data != kNone)
      inA_.release(x.data, x.data + x.count * 8);
    if (inB_.release && y.data != kNone)
      inB_.release(y.data, y.data + y.count * 8);
    if (!s.known) {
      // A different count has already been reported above. With equal counts the digests are all
      // there is to show that the content changed.
      if (x.count == y.count) {
        Finding f = finding("changed", kind, path, x.key);
        f.a = countWords(x) + " digest " + hex(x.digest);
        f.b = countWords(y) + " digest " + hex(y.digest);
        findings_.push_back(std::move(f));
      }
      return;
    }
    // The digests differ but no number does beyond the tolerance, for instance 0 against -0; that
    // is no change.
    if (s.differing == 0)
      return;
    const std::uint32_t w = elementWidth(x);
    Finding f = finding("changed", kind, path, x.key + "[" + std::to_string(s.first) + "]");
    f.a = numbersText(s.firstA);
    f.b = numbersText(s.firstB);
    f.aNumbers = s.firstA;
    f.bNumbers = s.firstB;
    const std::size_t common = std::min(x.count, y.count) / w;
    // Reads like "3 of 24 elements differ, by at most 0.5; the first shown". For float arrays the
    // largest difference is rounded to float, since the exact difference of two floats often
    // prints with a long tail of digits.
    f.note = std::to_string(s.differing) + " of " + std::to_string(common) +
             (common == 1 ? " element differs" : " elements differ") + ", by at most " +
             (x.tag == 'c' || x.tag == 'f' ? formatFloat(static_cast<float>(s.largest))
                                           : number(s.largest)) +
             "; the first shown";
    findings_.push_back(std::move(f));
  }

  const Scene &a_;
  const Scene &b_;
  const DiffOptions &options_;
  const Input &inA_;
  const Input &inB_;
  // Partner of each block by index, kNone while it has none. Only pair fills these in, which keeps
  // the two directions and how_ in step; how_ goes by the index in A.
  std::vector<std::size_t> aToB_;
  std::vector<std::size_t> bToA_;
  std::vector<std::uint8_t> how_;
  std::vector<std::string> ignored_;
  std::vector<std::string> folders_;
  std::vector<Finding> findings_;
};

// A reading that only checks the file, giving back its pages as it goes.
class Checker : public Visitor {
public:
  explicit Checker(const Release &release) : release_(release) {}
  void open(const Node &block) override { passed(block.offset); }
  void close(const Node &) override {}
  void statement(const Node &line) override { passed(line.offset); }
  void attribute(const Attribute &a) override { passed(a.offset); }
  void beginArray(const Attribute &) override {}
  void element(const Value &e) override { passed(e.offset); }
  void endArray(const Attribute &) override {}
  bool readsBinaryInPlace() const override { return true; }

private:
  void passed(std::size_t offset) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    if (release_ && offset > released_ + 2 * kStep) {
      release_(released_, offset - kStep);
      released_ = offset - kStep;
    }
  }
  const Release &release_;
  std::size_t released_ = 0;
};

// Whether two inputs hold the same bytes, compared a piece at a time.
bool sameBytes(const Input &ia, const Input &ib) {
  // Different sizes settle the question without reading either file.
  if (ia.bytes.size() != ib.bytes.size())
    return false;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < ia.bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, ia.bytes.size() - at);
    // The outcome is held in a variable so that the pages of both pieces are given back before
    // returning, whether they match or not.
    const bool equal = std::memcmp(ia.bytes.data() + at, ib.bytes.data() + at, n) == 0;
    if (ia.release)
      ia.release(at, at + n);
    if (ib.release)
      ib.release(at, at + n);
    if (!equal)
      return false;
  }
  return true;
}

DiffResult diffInputs(const Input &ia, const Input &ib, const DiffOptions &options) {
  DiffResult result;
  // The same bytes are the same scene, once the scene reads.
  if (sameBytes(ia, ib)) {
    Checker checker(ia.release);
    try {
      // Identical bytes are still parsed, so a damaged file compared with its own copy is reported
      // as an error and not as the same.
      if (std::optional<ParseError> e = read(ia.bytes, checker)) {
        result.failedInput = 0;
        result.error = *e;
      }
    } catch (const std::bad_alloc &) {
      result.failedInput = 0;
      result.error = ParseError{0, "out of memory"};
    }
    return result;
  }
  Scene a;
  a.bytes = ia.bytes;
  // A is read to the end before B is begun, so when both are damaged the error shown is that of A.
  if (std::optional<ParseError> e = buildScene(a, ia.release)) {
    result.failedInput = 0;
    result.error = *e;
    return result;
  }
  Scene b;
  b.bytes = ib.bytes;
  if (std::optional<ParseError> e = buildScene(b, ib.release)) {
    result.failedInput = 1;
    result.error = *e;
    return result;
  }
  try {
    result.findings = Differ(a, b, options, ia, ib).run();
  } catch (const std::bad_alloc &) {
    result.failedInput = 0;
    result.error = ParseError{0, "out of memory comparing the scenes"};
  }
  return result;
}

// --- Output ------------------------------------------------------------------

// The two sides' numbers in columns of one width each, so that they read
// side by side.
std::pair<std::string, std::string> aligned(const std::vector<double> &x,
                                            const std::vector<double> &y) {
  std::string a;
  std::string b;
  // The second list is indexed by the length of the first, so both must be equally long; the
  // callers check that. For 1.5 against 10 the second is padded to " 10".
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::string p = number(x[i]);
    std::string q = number(y[i]);
    const std::size_t width = std::max(p.size(), q.size());
    p.insert(0, width - p.size(), ' ');
    q.insert(0, width - q.size(), ' ');
    // Matrices in rows of four, as print shows them.
    const char *gap = i == 0 ? "" : x.size() == 16 && i % 4 == 0 ? "  " : " ";
    a += gap + p;
    b += gap + q;
  }
  return {a, b};
}

std::string changeCategory(const Finding &f) {
  return f.category;
}

} // namespace

DiffResult diffScenes(std::string_view a, std::string_view b, const DiffOptions &options) {
  // Bytes already in memory have nothing to give back, so both inputs go without a release
  // function.
  Input ia{a, {}};
  Input ib{b, {}};
  return diffInputs(ia, ib, options);
}

std::size_t lineOf(std::string_view bytes, std::size_t offset) {
  // An offset past the end is brought back to it. Lines count from 1, and a line feed belongs to
  // the line it ends.
  offset = std::min(offset, bytes.size());
  return 1 + static_cast<std::size_t>(std::count(
                 bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

namespace {

std::string describe(const Finding &f) {
  if (f.change == "moved" || f.change == "renamed")
    return f.change + " from " + f.a;
  return f.change;
}

} // namespace

void printUnified(std::ostream &out, const DiffResult &result, const std::string &labelA,
                  const std::string &labelB) {
  if (result.findings.empty())
    return;
  out << "--- " << labelA << "\n+++ " << labelB << "\n";
  std::string place;
  // Tells "no heading yet" apart from a place, so the first finding gets its heading whatever its
  // place is called.
  bool placed = false;
  for (const Finding &f : result.findings) {
    const std::string here = f.kind == "header" ? "header" : f.kind + " " + f.path;
    // An empty item means the finding is about the whole block: added, removed, moved or renamed.
    const bool whole = f.item.empty();
    // Findings arrive grouped by block, so a new heading is written only when the place changes. A
    // second finding about the same whole block, such as renamed after moved, goes on a line under
    // it.
    if (!placed || here != place) {
      out << "@@ " << here << " @@";
      if (whole)
        out << " " << describe(f);
      out << "\n";
      place = here;
      placed = true;
    } else if (whole) {
      out << " " << describe(f) << "\n";
    }
    if (whole) {
      if (f.change == "added")
        out << "+" << f.b << "\n";
      else if (f.change == "removed")
        out << "-" << f.a << "\n";
      // A moved or renamed block has been told in full by the heading or the line under it and has
      // no lines of its own.
      continue;
    }
    if (!f.note.empty())
      out << " " << f.item << ": " << f.note << "\n";
    // Items in brackets, "(content)" and "(order)", carry a note and no values, so there is
    // nothing to set side by side.
    if (f.item.starts_with("("))
      continue;
    std::string a = f.a;
    std::string b = f.b;
    if (!f.aNumbers.empty() && f.aNumbers.size() == f.bNumbers.size()) {
      // Lows and highs are lined up separately and put back between their brackets; aligning all
      // six numbers at once would lose the form "(...) to (...)".
      if (f.item.ends_with(" bounds") && f.aNumbers.size() == 6) {
        const std::size_t half = f.aNumbers.size() / 2;
        auto [lo1, lo2] = aligned({f.aNumbers.begin(), f.aNumbers.begin() + half},
                                  {f.bNumbers.begin(), f.bNumbers.begin() + half});
        auto [hi1, hi2] = aligned({f.aNumbers.begin() + half, f.aNumbers.end()},
                                  {f.bNumbers.begin() + half, f.bNumbers.end()});
        a = "(" + lo1 + ") to (" + hi1 + ")";
        b = "(" + lo2 + ") to (" + hi2 + ")";
      } else if (f.item.ends_with(" bounds") && f.aNumbers.size() == 2) {
        auto [lo1, lo2] = aligned({f.aNumbers[0]}, {f.bNumbers[0]});
        auto [hi1, hi2] = aligned({f.aNumbers[1]}, {f.bNumbers[1]});
        a = lo1 + " to " + hi1;
        b = lo2 + " to " + hi2;
      } else {
        std::tie(a, b) = aligned(f.aNumbers, f.bNumbers);
      }
    }
    // A changed item gets both lines, an added one only the plus and a removed one only the minus.
    if (f.change != "added")
      out << "-" << f.item << (a.empty() ? "" : " ") << a << "\n";
    if (f.change != "removed")
      out << "+" << f.item << (b.empty() ? "" : " ") << b << "\n";
  }
}

namespace {

struct Tally {
  std::map<std::string, std::size_t> byChange;
};

std::map<std::string, Tally> tally(const DiffResult &result) {
  std::map<std::string, Tally> t;
  for (const Finding &f : result.findings)
    ++t[changeCategory(f)].byChange[f.change];
  return t;
}

} // namespace

void printJson(std::ostream &out, const DiffResult &result, const std::string &labelA,
               const std::string &labelB) {
  // The ordered form keeps the keys as they are put in, so the output is the same from run to run.
  // Empty fields are left out of a finding, and a reader has to treat them as optional.
  nlohmann::ordered_json j;
  j["a"] = shownText(labelA, false, false);
  j["b"] = shownText(labelB, false, false);
  j["same"] = result.findings.empty();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Finding &f : result.findings) {
    nlohmann::ordered_json r;
    r["change"] = f.change;
    r["kind"] = f.kind;
    r["path"] = f.path;
    if (!f.item.empty())
      r["item"] = f.item;
    r["category"] = f.category;
    if (!f.a.empty())
      r["a"] = f.a;
    if (!f.b.empty())
      r["b"] = f.b;
    // JSON has no NaN or infinity; the library writes such numbers as null.
    if (!f.aNumbers.empty())
      r["a_numbers"] = f.aNumbers;
    if (!f.bNumbers.empty())
      r["b_numbers"] = f.bNumbers;
    if (!f.note.empty())
      r["note"] = f.note;
    list.push_back(std::move(r));
  }
  j["findings"] = std::move(list);
  nlohmann::ordered_json stat = nlohmann::ordered_json::object();
  for (const auto &[category, t] : tally(result))
    stat[category] = t.byChange;
  j["stat"] = std::move(stat);
  // Names can hold bytes that are not valid UTF-8. They are replaced here, where the default
  // handling would throw.
  out << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

void printStat(std::ostream &out, const DiffResult &result, const std::string &labelA,
               const std::string &labelB) {
  const auto t = tally(result);
  out << labelA << " -> " << labelB << ": ";
  if (result.findings.empty()) {
    out << "the same\n";
    return;
  }
  out << result.findings.size() << (result.findings.size() == 1 ? " change" : " changes") << "\n";
  std::size_t width = 0;
  for (const auto &[category, _] : t)
    width = std::max(width, category.size());
  // Fixes the order of the counts in a row. A word missing from this list would not be printed, so
  // a new kind of change has to be added here.
  static const char *const kOrder[] = {"added", "removed", "moved", "renamed", "changed"};
  for (const auto &[category, counts] : t) {
    // Pads the category to the longest one plus two blanks, so the counts start in one column.
    out << "  " << category << std::string(width - category.size() + 2, ' ');
    bool first = true;
    for (const char *change : kOrder) {
      const auto found = counts.byChange.find(change);
      if (found == counts.byChange.end())
        continue;
      out << (first ? "" : ", ") << found->second << " " << change;
      first = false;
    }
    out << "\n";
  }
}

// --- The command line --------------------------------------------------------

namespace {

const char *kDiffUsage =
    "usage: vdx diff [options] A.vdx B.vdx\n"
    "  compares two scene files by structure; A or B may be - for standard input\n"
    "  --tolerance ABS[,REL]  numbers equal within ABS, or within REL times the larger\n"
    "                         (default 0: exact)\n"
    "  --ignore NAME          leave out attributes or statements of that name\n"
    "                         (repeatable; '#print' the banner line, 'texture', ...);\n"
    "                         NAME:folder compares only the file name of NAME's path\n"
    "  --json                 the findings as a JSON record\n"
    "  --stat                 a summary: changes counted by what changed\n"
    "exit status: 0 the same, 1 different, 2 trouble (usage, a file that cannot be read)\n";

// A file as bytes: a regular file mapped into memory (its pages given back
// as the reading passes them), standard input read whole.
class SourceFile {
public:
  // Ends the views held in `input`, so the object must live as long as anything that reads its
  // bytes.
  ~SourceFile() {
    if (map_ != nullptr)
      ::munmap(map_, size_);
  }

  // Empty on success, else the reason.
  std::string open(const std::string &path, std::istream &in) {
    if (path == "-") {
      try {
        held_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::bad_alloc &) {
        return "out of memory reading the input";
      }
      // The view refers to held_, which therefore must not change once it is set.
      input.bytes = held_;
      return {};
    }
    struct stat st {};
    std::string reason;
    const int fd = safefile::openForReading(path, st, reason);
    if (fd < 0)
      return "cannot open the file: " + reason;
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file is not mapped and its bytes stay an empty view.
    if (size_ > 0) {
      void *m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED) {
        // Saved at once, because closing the descriptor may overwrite errno.
        const int e = errno;
        ::close(fd);
        size_ = 0;
        return std::string("cannot read the file: ") + std::strerror(e);
      }
      map_ = m;
      ::madvise(map_, size_, MADV_SEQUENTIAL);
      // The mapping stays valid after the descriptor is closed below.
      input.bytes = std::string_view(static_cast<const char *>(map_), size_);
      // Captures this object's address, so the SourceFile must stay where it is once opened.
      input.release = [this](std::size_t begin, std::size_t end) { release(begin, end); };
    }
    ::close(fd);
    return {};
  }

  Input input;

private:
  void release(std::size_t begin, std::size_t end) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded inwards to whole pages, so a page only partly passed is kept. With pages of 4096
    // bytes the range 5000 to 13000 becomes 8192 to 12288. A page given back is read from the file
    // again if it is touched later.
    begin = (begin + page - 1) / page * page;
    end = std::min(end, size_) / page * page;
    if (end > begin)
      ::madvise(static_cast<char *>(map_) + begin, end - begin, MADV_DONTNEED);
  }

  void *map_ = nullptr;
  std::size_t size_ = 0;
  std::string held_;
};

// A mapped file that shrinks while it is read makes its missing pages fault.
extern "C" void onBusError(int) {
  static const char kMessage[] = "vdx diff: an input file became shorter while it was read\n";
  // Only calls allowed in a signal handler are used: write and _exit, no streams. Returning would
  // run the faulting read again, so the process ends here with the status for trouble.
  [[maybe_unused]] const ssize_t n = ::write(2, kMessage, sizeof kMessage - 1);
  ::_exit(2);
}

bool parseNumber(const std::string &text, double &value) {
  const char *end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // from_chars also accepts "inf" and "nan", which the finite test refuses along with negative
  // numbers. Text left over after the number fails the test of `p`.
  return !text.empty() && ec == std::errc() && p == end && std::isfinite(value) && value >= 0;
}

} // namespace

int runDiff(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
            std::ostream &err) {
  DiffOptions options;
  bool json = false;
  bool stat = false;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits "--tolerance=0.1" into the option and its value. Words without two leading dashes are
    // left whole, so a file name may contain an equals sign.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Takes the value after the equals sign or else the next argument, moving `i` past it. False
    // means the arguments ran out.
    const auto value = [&](std::string &v) {
      if (inlineValue) {
        v = *inlineValue;
        return true;
      }
      if (i + 1 == args.size())
        return false;
      v = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      out << kDiffUsage;
      return 0;
    }
    // A switch given with a value, such as --json=x, does not match here and ends up among the
    // unknown options.
    if (arg == "--json" && !inlineValue) {
      json = true;
    } else if (arg == "--stat" && !inlineValue) {
      stat = true;
    } else if (arg == "--ignore") {
      std::string v;
      if (!value(v) || v.empty()) {
        err << "vdx diff: --ignore needs a name\n" << kDiffUsage;
        return 2;
      }
      options.ignore.push_back(v);
    } else if (arg == "--tolerance") {
      std::string v;
      if (!value(v)) {
        err << "vdx diff: --tolerance needs a number\n" << kDiffUsage;
        return 2;
      }
      const std::size_t comma = v.find(',');
      // Without a comma the first part is the whole text and the relative limit stays as it was.
      // "0.1," is refused, as its second part is empty.
      const bool ok =
          parseNumber(v.substr(0, comma), options.absolute) &&
          (comma == std::string::npos || parseNumber(v.substr(comma + 1), options.relative));
      if (!ok) {
        err << "vdx diff: --tolerance needs ABS or ABS,REL (numbers from 0), not '" << v << "'\n";
        return 2;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Shows the argument as typed, since `arg` may have been cut at its equals sign. A lone "-"
      // is too short to get here and counts as a path.
      err << "vdx diff: unknown option '" << args[i] << "'\n" << kDiffUsage;
      return 2;
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.size() != 2) {
    err << "vdx diff: needs two files, A and B\n" << kDiffUsage;
    return 2;
  }
  // The first reading would use up the stream and leave nothing for the second.
  if (paths[0] == "-" && paths[1] == "-") {
    err << "vdx diff: standard input can be only one of the two files\n";
    return 2;
  }
  const std::string labels[2] = {paths[0] == "-" ? "<stdin>" : paths[0],
                                 paths[1] == "-" ? "<stdin>" : paths[1]};
  // Kept to the end of the function, because the line of an error is counted from these bytes
  // after the comparison.
  SourceFile files[2];
  for (int k = 0; k < 2; ++k) {
    if (const std::string reason = files[k].open(paths[k], in); !reason.empty()) {
      err << "vdx diff: " << labels[k] << ": " << reason << "\n";
      return 2;
    }
  }
  struct sigaction action {};
  // In force only while the files are compared; the handler of the surrounding program is put back
  // straight after.
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGBUS, &action, &previous);
  const DiffResult result = diffInputs(files[0].input, files[1].input, options);
  ::sigaction(SIGBUS, &previous, nullptr);
  if (result.failedInput) {
    const std::size_t k = *result.failedInput;
    const std::string_view bytes = files[k].input.bytes;
    err << "vdx diff: " << labels[k] << ":" << result.error.offset << ": " << result.error.message
        << " (line " << lineOf(bytes, result.error.offset) << ")\n";
    return 2;
  }
  // With both --json and --stat the JSON record is written, which holds the same counts under
  // "stat".
  if (json)
    printJson(out, result, labels[0], labels[1]);
  else if (stat)
    printStat(out, result, labels[0], labels[1]);
  else
    printUnified(out, result, labels[0], labels[1]);
  return result.findings.empty() ? 0 : 1;
}

} // namespace kel::vdx
