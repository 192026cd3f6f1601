/*
 * Turns a scene into indented text and runs the commands print, check and stats on top of the
 * reader. Printing takes two passes over the same input: a Counter first learns which objects emit
 * light and how long the streamed arrays are, then a Printer writes text as the visitor calls
 * arrive. Both passes must see the same bytes, since lights are looked up by byte offset and array
 * lengths by their place in a list. In the Printer, open and close move the indentation level that
 * the other calls start from. runTool checks the arguments, takes the whole input into memory and
 * then runs the passes the command needs.
 */
#include "vdx_print.h"

#include "suggest.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>

namespace kel::vdx {

namespace {

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// start of text, or 0 (overlong forms, surrogates and code points beyond
// U+10FFFF are not well-formed).
std::size_t utf8Sequence(std::string_view text) {
  // Plain char may be signed, so without the cast a lead byte such as 0xe2 would compare as
  // negative. The first use reads byte 0, so text must not be empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80; // range of the second byte
  unsigned char high = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After 0xe0 a second byte below 0xa0 would encode a code point under U+0800, which fits in
    // two bytes.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    // After 0xed a second byte above 0x9f would give a surrogate, U+D800 to U+DFFF.
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // f0 90 80 80 is U+10000, the first code point that needs four bytes; a smaller second byte
    // would be overlong.
    low = lead == 0xf0 ? 0x90 : 0x80;
    // f4 8f bf bf is U+10FFFF, so a larger second byte would go past the last code point.
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text is refused before its
  // second byte is read.
  if (text.size() < length || byte(1) < low || byte(1) > high)
    return 0;
  // Only the second byte has a narrowed range; the third and fourth may be anything from 0x80 to
  // 0xbf.
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf)
      return 0;
  // U+0080 to U+009F are control characters.
  if (lead == 0xc2 && byte(1) <= 0x9f)
    return 0;
  return length;
}

} // namespace

// Text as shown: printable ASCII as it is, well-formed UTF-8 text as it is
// unless ascii is set, and every other byte escaped; in quotes, the quote
// mark escaped too.
std::string shownText(std::string_view text, bool ascii, bool inQuotes) {
  std::string out;
  // The continue statements inside the switch go on with this loop, so only bytes without a case
  // of their own reach the tests below it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
    case '"':
      out += inQuotes ? "\\\"" : "\"";
      continue;
    // Doubled in and out of quotes, so that a name holding a backslash and an n shows differently
    // from one holding a line feed.
    case '\\':
      out += "\\\\";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    default:
      break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // With ascii set the sequence is not looked for, and its bytes are escaped one by one: c3 a9
    // becomes \xc3\xa9.
    if (const std::size_t n = ascii ? 0 : utf8Sequence(text.substr(i)); n != 0) {
      out += text.substr(i, n);
      // The loop adds the last step itself, so a two-byte sequence moves i by one here and by one
      // there.
      i += n - 1;
      continue;
    }
    // A byte that starts no well-formed sequence is escaped alone and the scan resumes right
    // behind it, so valid text after a bad byte is still shown as text.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

// to_chars without a format writes the shortest text that reads back as the same double, whatever
// the locale.
std::string formatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// Kept apart from formatDouble because a float widened to double needs more digits: the float
// nearest 0.1 would print as 0.10000000149011612 instead of 0.1.
std::string formatFloat(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

namespace {

// numberAt gives every element as a double; narrowing it back to the stored type loses nothing and
// lets a float print in its short form. Doubles and arrays written as text take the default.
std::string formatNumber(const Value &array, std::size_t i) {
  const double d = array.numberAt(i);
  switch (array.binaryTag) {
  case 'c':
  case 'f':
    return formatFloat(static_cast<float>(d));
  case 'i':
    return std::to_string(static_cast<std::int32_t>(d));
  default:
    return formatDouble(d);
  }
}

// A groupOf of 4 puts two blanks before the 5th, 9th and 13th of 16 numbers, so a matrix shows as
// four groups; 0 means no grouping. No numbers give an empty string.
std::string joined(const std::vector<double> &numbers, std::size_t groupOf = 0) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0)
      out += groupOf != 0 && i % groupOf == 0 ? "  " : " ";
    out += formatDouble(numbers[i]);
  }
  return out;
}

// Arrays written as text have the tag 0 and come out as "number", since nothing in them says how
// they were stored.
std::string elementType(char tag) {
  switch (tag) {
  case 'c':
  case 'f':
    return "float";
  case 'r':
    return "double";
  case 'i':
    return "int";
  default:
    return "number";
  }
}

// Writes straight to the stream and keeps no nodes. The options and the array lengths are held by
// reference, so what they refer to has to outlive the printer.
class Printer : public Visitor {
public:
  // The counter's reading gives the objects that are lights and the
  // lengths of the arrays handed over element by element.
  Printer(std::ostream &out, const PrintOptions &options, const Counter &counter)
      : out_(out), options_(options), emitterObjects_(counter.emitterObjects()),
        arrayLengths_(counter.arrayLengths()) {}

  void open(const Node &block) override {
    if (inline_)
      inline_ = false; // a captured shader continues the line of its attribute
    else
      indent(level_);
    out_ << head(block) << " {";
    if (block.kind == Kind::Object) {
      // The list comes sorted by offset, which the binary search needs. Objects are matched by
      // their place in the input and not by name, since two objects may share a name.
      const auto found = std::lower_bound(
          emitterObjects_.begin(), emitterObjects_.end(), block.offset,
          [](const auto &entry, std::size_t offset) { return entry.first < offset; });
      if (found != emitterObjects_.end() && found->first == block.offset)
        out_ << "  // light emitter (" << found->second << ")";
    }
    out_ << "\n";
    ++level_;
  }

  void close(const Node &) override {
    // The level drops before the brace is written, so the brace lines up with the head of its
    // block.
    --level_;
    indent(level_);
    out_ << "}\n";
  }

  void statement(const Node &node) override {
    indent(level_);
    line(node);
    out_ << "\n";
  }

  // For a shader value this writes the name and leaves the line unfinished; the open call that
  // follows completes it. Nothing may be written between the two calls.
  void attribute(const Attribute &attribute) override {
    indent(level_);
    out_ << (attribute.quoted ? quoted(attribute.name) : bare(attribute.name)) << " ";
    const Value &v = attribute.value;
    if ((v.type == Value::Type::Shader || v.type == Value::Type::ShaderLink) && v.shader) {
      // The shader follows as a block, on this line.
      if (v.type == Value::Type::ShaderLink)
        out_ << "! ";
      inline_ = true;
      return;
    }
    value(v, level_);
  }

  // The count stands in the heading, before any element has arrived, so it has to come from the
  // first reading. A counter that kept no lengths gives 0 here.
  void beginArray(const Attribute &attribute) override {
    indent(level_);
    out_ << (attribute.quoted ? quoted(attribute.name) : bare(attribute.name)) << " ";
    // The arrays begin in the same order in both readings.
    const std::size_t total = nextArray_ < arrayLengths_.size() ? arrayLengths_[nextArray_] : 0;
    ++nextArray_;
    out_ << "[" << total << " elements"
         << (attribute.value.elementwise ? ", element by element" : "") << "]\n";
    arrays_.push_back({0, total, level_});
  }

  void element(const Value &element) override {
    if (arrays_.empty())
      return;
    // Index and level are copied out before value runs: an element with a captured shader can push
    // another array onto arrays_, and a reference into the vector could then dangle.
    const std::size_t index = arrays_.back().index++;
    const int level = arrays_.back().level;
    if (index >= options_.limit)
      return;
    indent(level + 1);
    out_ << index << ": ";
    value(element, level + 1);
  }

  void endArray(const Attribute &) override {
    if (arrays_.empty())
      return;
    const OpenArray &array = arrays_.back();
    // With a total of 10 and a limit of 3 this reports 7 more; with a limit above the total the
    // difference is 0 and no line is written.
    more(array.total - std::min(array.total, options_.limit), array.level);
    arrays_.pop_back();
  }

private:
  // One entry for each streamed array being printed. They form a stack because an element may hold
  // a shader that has an array of its own.
  struct OpenArray {
    std::size_t index; // of the next element
    std::size_t total;
    int level;
  };

  std::string quoted(std::string_view text) const {
    return "\"" + shownText(text, options_.ascii, true) + "\"";
  }
  // Plain attribute names and comments, which the file writes without quotes.
  std::string bare(std::string_view text) const { return shownText(text, options_.ascii, false); }

  void indent(int level) {
    for (int i = 0; i < level; ++i)
      out_ << "  ";
  }

  // Each name brings its own leading blank, so callers append the result directly to a keyword and
  // a node without names leaves no stray blank.
  std::string names(const Node &node) {
    std::string out;
    for (const std::string &n : node.names)
      out += " " + quoted(n);
    return out;
  }

  // The limit counts bytes: 00 ff 10 with a limit of 2 gives "3 bytes: 00 ff ... 1 more".
  std::string bytesText(const std::string &bytes) {
    std::string out = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (bytes.empty())
      return out;
    out += ":";
    std::size_t shown = 0;
    for (const char ch : bytes) {
      if (shown == options_.limit) {
        out += " ... " + std::to_string(bytes.size() - shown) + " more";
        break;
      }
      char buf[8];
      std::snprintf(buf, sizeof buf, " %02x", static_cast<unsigned char>(ch));
      out += buf;
      ++shown;
    }
    return out;
  }

  // The text before the opening brace. The type of a numbered shader, written bare in the file, is
  // quoted here like any other name.
  std::string head(const Node &node) {
    switch (node.kind) {
    case Kind::Camera:
      return (node.modify ? "#modify camera" : "camera") + names(node);
    case Kind::NumberedShader:
      return "#define shader " + joined(node.numbers) + names(node);
    case Kind::CapturedShader:
      return "shader" + names(node);
    default:
      return (node.defined ? "#define " : "") + std::string(kindName(node.kind)) + names(node);
    }
  }

  // Writes a one-line statement without its indentation or line feed, which statement adds around
  // it.
  void line(const Node &node) {
    switch (node.kind) {
    case Kind::Comment:
      out_ << "//" << bare(node.name());
      break;
    case Kind::Print:
      out_ << "#print " << quoted(node.name());
      break;
    case Kind::Error:
      out_ << "#error " << quoted(node.name());
      break;
    case Kind::Transform:
    case Kind::SetTransform:
      out_ << kindName(node.kind) << " " << joined(node.numbers, 4);
      break;
    case Kind::Version:
    case Kind::Id:
    case Kind::Flags:
    case Kind::Scale:
    case Kind::Rotate:
    case Kind::Translate:
      out_ << kindName(node.kind) << " " << joined(node.numbers);
      break;
    case Kind::Progress:
      out_ << "progress" << names(node) << " " << joined(node.numbers);
      break;
    case Kind::AttributeLine:
      out_ << "attribute" << names(node);
      break;
    case Kind::UseMaterial:
      out_ << "material" << names(node);
      break;
    case Kind::Icon:
      out_ << "icon " << bytesText(node.bytes);
      break;
    case Kind::Blob:
      out_ << "blob" << names(node) << " " << bytesText(node.bytes);
      break;
    case Kind::Render:
      out_ << "render";
      break;
    case Kind::Modify:
      out_ << "#modify (no camera followed)";
      break;
    default:
      out_ << kindName(node.kind);
      break;
    }
  }

  // Writes the value from the current column and ends its last line.
  void value(const Value &v, int level) {
    // Each case has to end its own line, because the callers write nothing after the value.
    switch (v.type) {
    case Value::Type::None:
      out_ << "(no value)\n";
      return;
    case Value::Type::Numbers:
      out_ << joined(v.numbers) << "\n";
      return;
    case Value::Type::Bool:
      out_ << (v.flag ? "on" : "off") << "\n";
      return;
    case Value::Type::String:
      out_ << quoted(v.text) << "\n";
      return;
    case Value::Type::NumberLink:
      out_ << "! shader " << joined(v.numbers) << "\n";
      return;
    case Value::Type::Shader:
    case Value::Type::ShaderLink: {
      if (v.type == Value::Type::ShaderLink)
        out_ << "! ";
      // walk calls back into this printer, which indents from level_, while an element's shader
      // sits deeper than the attribute around it. The level is swapped for the walk and put back
      // after it, or the rest of the array would shift.
      const int outer = level_;
      level_ = level;
      inline_ = true;
      walk(*v.shader, *this);
      level_ = outer;
      return;
    }
    case Value::Type::Array:
      return array(v, level);
    }
  }

  void array(const Value &v, int level) {
    const std::string how =
        std::string(v.binaryTag ? ", binary" : "") + (v.elementwise ? ", element by element" : "");
    if (!v.isNumericArray()) {
      out_ << "[" << v.elements.size() << " elements" << how << "]\n";
      std::size_t i = 0;
      for (; i < v.elements.size() && i < options_.limit; ++i) {
        indent(level + 1);
        out_ << i << ": ";
        value(v.elements[i], level + 1);
      }
      // The loop leaves i at the smaller of the element count and the limit, so the difference is
      // what was held back.
      more(v.elements.size() - i, level);
      return;
    }
    const std::size_t total = v.numberCount();
    if (total == 0) {
      out_ << "[empty" << (v.binaryTag ? ", binary " + elementType(v.binaryTag) : "")
           << (v.elementwise ? ", element by element" : "") << "]\n";
      return;
    }
    // A width of 0 is taken as 1 to keep the divisions below defined.
    const std::size_t width = v.width == 0 ? 1 : v.width;
    // Rounded up, so that a short last row would count as an element: 7 numbers of width 3 give 3.
    const std::size_t elements = total / width + (total % width != 0 ? 1 : 0);
    out_ << "[" << elements;
    if (width > 1)
      out_ << " x " << width;
    out_ << " " << elementType(v.binaryTag) << how << "]\n";
    // Wide elements one to a line; single numbers eight to a line.
    const std::size_t perLine = width > 1 ? 1 : 8;
    const std::size_t shown = elements < options_.limit ? elements : options_.limit;
    for (std::size_t e = 0; e < shown; e += perLine) {
      indent(level + 1);
      out_ << e << ":";
      const std::size_t last = e + perLine < shown ? e + perLine : shown;
      // The test against total stops a short last row from reading past the numbers.
      for (std::size_t n = e * width; n < last * width && n < total; ++n)
        out_ << " " << formatNumber(v, n);
      out_ << "\n";
    }
    more(elements - shown, level);
  }

  void more(std::size_t hidden, int level) {
    if (hidden == 0)
      return;
    indent(level + 1);
    out_ << "... " << hidden << " more\n";
  }

  std::ostream &out_;
  const PrintOptions &options_;
  const std::vector<std::pair<std::size_t, std::string_view>> emitterObjects_;
  const std::deque<std::size_t> &arrayLengths_;
  std::size_t nextArray_ = 0;
  std::vector<OpenArray> arrays_;
  int level_ = 0;
  // True while the text so far ends in mid-line and the head of the next block has to continue
  // there; open clears it.
  bool inline_ = false;
};

// Also handed to cli::optionsIn for the suggestions on a mistyped option, so its wording is not
// for readers alone.
const char *kUsage =
    "usage: vdx print [--limit N] [--ascii] FILE   print the scene as readable text\n"
    "       vdx check FILE                         validate and summarise\n"
    "       vdx stats FILE                         counts, one 'key value' per line\n"
    "       vdx render [options] FILE -o OUT.png   a preview picture (vdx render --help)\n"
    "       vdx diff [options] A B                 what changed between two scenes (vdx diff "
    "--help)\n"
    "       vdx --version\n"
    "FILE may be - for standard input; --limit=N is --limit N.\n"
    "--limit N (-n N)  show at most N elements of each array\n"
    "--ascii           names and strings in printable ASCII, other bytes as \\xNN\n";

const char *kVersion = "vdx 1.0 (reads the .vdx scene format, version 9)\n";

// The counts as (key, value) pairs in a fixed order, each value with the
// remark that follows it ("4 (4 light emitters)").
std::vector<std::pair<std::string, std::string>> countList(const Counts &counts) {
  // The remark is added only when there are light emitters, and stats prints it too, so a reader
  // of that output cannot take the value of meshes as a bare number.
  std::string meshes = std::to_string(counts.meshes);
  if (counts.lightEmitters != 0)
    meshes += " (" + std::to_string(counts.lightEmitters) +
              (counts.lightEmitters == 1 ? " light emitter)" : " light emitters)");
  const auto n = [](std::size_t v) { return std::to_string(v); };
  return {{"groups", n(counts.groups)},         {"objects", n(counts.objects)},
          {"geometries", n(counts.geometries)}, {"meshes", meshes},
          {"vertices", n(counts.vertices)},     {"triangles", n(counts.triangles)},
          {"materials", n(counts.materials)},   {"shaders", n(counts.shaders)},
          {"cameras", n(counts.cameras)},       {"animations", n(counts.animations)},
          {"lights", n(counts.lights)}};
}

} // namespace

void printTree(std::ostream &out, const Node &document, const PrintOptions &options) {
  // The argument true makes the counter keep the array lengths that the Printer puts in its
  // headings. A tree goes through the same two passes as a byte range, with walk in place of read.
  Counter counter(true);
  walk(document, counter);
  Printer printer(out, options, counter);
  walk(document, printer);
}

std::optional<ParseError> printScene(std::ostream &out, std::string_view bytes,
                                     const PrintOptions &options) {
  // The first reading checks the scene and finds the lights.
  Counter counter(true);
  if (std::optional<ParseError> error = read(bytes, counter))
    return error;
  Printer printer(out, options, counter);
  // Bytes that passed the first reading can still run out of memory in the second, so its result
  // is handed on; part of the text is then already written.
  return read(bytes, printer);
}

int runTool(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
            std::ostream &err) {
  // Help that was asked for goes to out with status 0; a call without arguments gets the same text
  // on err with status 2.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    out << kVersion;
    return 0;
  }
  const std::string &command = args[0];
  PrintOptions options;
  std::string path;
  bool havePath = false;
  // The arguments are checked before the command word, so an unknown command followed by an
  // unknown option is reported for the option.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    // --opt=value is --opt value.
    std::optional<std::string> inlineValue;
    // Only arguments starting with two dashes are split, at the first equals sign. A file name
    // containing one stays whole, and -n=5 is refused further down.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (command == "print" && (arg == "--limit" || arg == "-n")) {
      // Tested before the next argument is taken, so that ++i cannot run past the end of args.
      if (!inlineValue && i + 1 == args.size()) {
        err << "vdx: " << arg << " needs a number\n" << kUsage;
        return 2;
      }
      const std::string &n = inlineValue ? *inlineValue : args[++i];
      std::size_t limit = 0;
      // The parse has to use up the whole text: 10x stops early, -1 has no digit where one is
      // needed and a number too large for size_t sets ec, so all three are refused.
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), limit);
      if (n.empty() || ec != std::errc() || end != n.data() + n.size()) {
        err << "vdx: " << arg << " needs a number, not '" << n << "'\n";
        return 2;
      }
      options.limit = limit;
    } else if (command == "print" && arg == "--ascii" && !inlineValue) {
      // Taken without a value; --ascii=1 falls through to the unexpected argument below.
      options.ascii = true;
    } else if (havePath || (arg.size() > 1 && arg[0] == '-')) {
      err << "vdx: unexpected argument '" << args[i] << "'"
          << (arg[0] == '-' && command == "print" ? cli::didYouMean(arg, cli::optionsIn(kUsage))
                                                  : std::string())
          << "\n"
          << kUsage;
      return 2;
    } else {
      // A single dash is one character long, passes the option test above and is kept as the path
      // that stands for standard input.
      path = arg;
      havePath = true;
    }
  }
  if (command != "print" && command != "check" && command != "stats") {
    err << "vdx: unknown command '" << command << "'"
        << cli::didYouMean(command, {"print", "check", "stats", "render", "diff"}) << "\n"
        << kUsage;
    return 2;
  }
  if (!havePath) {
    err << "vdx: " << command << " needs a FILE\n" << kUsage;
    return 2;
  }
  // No command builds the tree.
  const std::string label = path == "-" ? "<stdin>" : path;
  std::string bytes;
  std::optional<ParseError> error;
  if (path == "-") {
    // Stream buffer iterators take the bytes as they are, without skipping white space. A string
    // that cannot grow throws bad_alloc or length_error, depending on whether memory or its
    // maximum size ran out.
    try {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::bad_alloc &) {
      error = ParseError{bytes.size(), "out of memory reading the input"};
    } catch (const std::length_error &) {
      error = ParseError{bytes.size(), "out of memory reading the input"};
    }
  } else {
    error = readFile(path, bytes);
  }
  // Filled for check and stats; printScene makes counters of its own.
  Counter counter;
  if (!error)
    error = command == "print" ? printScene(out, bytes, options) : read(bytes, counter);
  if (error) {
    // The number after the label is a byte offset, not a line number.
    err << label << ":" << error->offset << ": " << error->message << "\n";
    return 1;
  }
  if (command == "check") {
    out << label << ": valid scene file";
    // The version is shown only when the scene has a version statement outside its blocks.
    if (counter.version())
      out << ", format version " << formatDouble(*counter.version());
    out << "\n";
    for (const auto &[key, n] : countList(counter.counts()))
      out << "  " << key << ": " << n << "\n";
  } else if (command == "stats") {
    for (const auto &[key, n] : countList(counter.counts()))
      out << key << " " << n << "\n";
  }
  return 0;
}

} // namespace kel::vdx
