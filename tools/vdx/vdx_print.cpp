#include "vdx_print.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <iterator>
#include <ostream>

namespace kel::vdx {

namespace {

std::string escaped(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20 || c >= 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

std::string formatDouble(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string formatFloat(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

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

std::string joined(const std::vector<double> &numbers, std::size_t groupOf = 0) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0)
      out += groupOf != 0 && i % groupOf == 0 ? "  " : " ";
    out += formatDouble(numbers[i]);
  }
  return out;
}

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

class Printer {
public:
  Printer(std::ostream &out, const PrintOptions &options) : out_(out), options_(options) {}

  void body(const Node &node, int level) {
    inFileOrder(
        node, [&](const Attribute &a) { attribute(a, level); },
        [&](const Node &child) { statement(child, level); });
  }

private:
  void indent(int level) {
    for (int i = 0; i < level; ++i)
      out_ << "  ";
  }

  void openBlock(const Node &node, int level, const std::string &head) {
    indent(level);
    out_ << head << " {\n";
    body(node, level + 1);
    indent(level);
    out_ << "}\n";
  }

  std::string names(const Node &node) {
    std::string out;
    for (const std::string &n : node.names)
      out += " " + escaped(n);
    return out;
  }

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

  void statement(const Node &node, int level) {
    const std::string defined = node.defined ? "#define " : "";
    switch (node.kind) {
    case Kind::Group:
    case Kind::Object:
    case Kind::Geometry:
    case Kind::Animation:
    case Kind::Load:
    case Kind::Output:
    case Kind::Light:
    case Kind::Accel:
    case Kind::Matrix:
    case Kind::Material:
    case Kind::Shader:
    case Kind::Options:
    case Kind::Image:
      return openBlock(node, level, defined + std::string(kindName(node.kind)) + names(node));
    case Kind::Camera:
      return openBlock(node, level, (node.modify ? "#modify camera" : "camera") + names(node));
    case Kind::NumberedShader:
      return openBlock(node, level, "#define shader " + joined(node.numbers) + names(node));
    case Kind::CapturedShader:
      return openBlock(node, level, "shader" + names(node));
    case Kind::Document:
      return body(node, level);
    default:
      break;
    }
    indent(level);
    switch (node.kind) {
    case Kind::Comment:
      out_ << "//" << node.name();
      break;
    case Kind::Print:
      out_ << "#print " << escaped(node.name());
      break;
    case Kind::Error:
      out_ << "#error " << escaped(node.name());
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
    out_ << "\n";
  }

  void attribute(const Attribute &attribute, int level) {
    indent(level);
    out_ << (attribute.quoted ? escaped(attribute.name) : attribute.name) << " ";
    value(attribute.value, level);
  }

  // Writes the value from the current column and ends its last line.
  void value(const Value &v, int level) {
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
      out_ << escaped(v.text) << "\n";
      return;
    case Value::Type::NumberLink:
      out_ << "! shader " << joined(v.numbers) << "\n";
      return;
    case Value::Type::Shader:
    case Value::Type::ShaderLink:
      out_ << (v.type == Value::Type::ShaderLink ? "! shader" : "shader") << names(*v.shader)
           << " {\n";
      body(*v.shader, level + 1);
      indent(level);
      out_ << "}\n";
      return;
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
      more(v.elements.size() - i, level);
      return;
    }
    const std::size_t total = v.numberCount();
    if (total == 0) {
      out_ << "[empty" << (v.binaryTag ? ", binary " + elementType(v.binaryTag) : "")
           << (v.elementwise ? ", element by element" : "") << "]\n";
      return;
    }
    const std::size_t width = v.width == 0 ? 1 : v.width;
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
};

const char *kUsage = "usage: vdx print [--limit N] FILE   print the scene as readable text\n"
                     "       vdx check FILE               validate and summarise\n"
                     "       vdx stats FILE               counts, one 'key value' per line\n"
                     "FILE may be - for standard input.\n";

// The counts as (key, value) pairs in a fixed order.
std::vector<std::pair<std::string, std::size_t>> countList(const Counts &counts) {
  return {{"groups", counts.groups},         {"objects", counts.objects},
          {"geometries", counts.geometries}, {"meshes", counts.meshes},
          {"vertices", counts.vertices},     {"triangles", counts.triangles},
          {"materials", counts.materials},   {"shaders", counts.shaders},
          {"cameras", counts.cameras},       {"animations", counts.animations},
          {"lights", counts.lights}};
}

} // namespace

void printTree(std::ostream &out, const Node &document, const PrintOptions &options) {
  Printer printer(out, options);
  printer.body(document, 0);
}

int runTool(const std::vector<std::string> &args, std::istream &in, std::ostream &out,
            std::ostream &err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string &command = args[0];
  PrintOptions options;
  std::string path;
  bool havePath = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (command == "print" && (arg == "--limit" || arg == "-n")) {
      if (i + 1 == args.size()) {
        err << "vdx: " << arg << " needs a number\n" << kUsage;
        return 2;
      }
      const std::string &n = args[++i];
      std::size_t limit = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), limit);
      if (ec != std::errc() || end != n.data() + n.size()) {
        err << "vdx: " << arg << " needs a number, not '" << n << "'\n";
        return 2;
      }
      options.limit = limit;
    } else if (havePath || (arg.size() > 1 && arg[0] == '-')) {
      err << "vdx: unexpected argument '" << arg << "'\n" << kUsage;
      return 2;
    } else {
      path = arg;
      havePath = true;
    }
  }
  if (command != "print" && command != "check" && command != "stats") {
    err << "vdx: unknown command '" << command << "'\n" << kUsage;
    return 2;
  }
  if (!havePath) {
    err << "vdx: " << command << " needs a FILE\n" << kUsage;
    return 2;
  }

  ParseResult result;
  const std::string label = path == "-" ? "<stdin>" : path;
  if (path == "-") {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    result = parse(bytes);
  } else {
    result = parseFile(path);
  }
  if (!result.ok()) {
    err << label << ":" << result.error.offset << ": " << result.error.message << "\n";
    return 1;
  }
  const Node &document = *result.document;
  if (command == "print") {
    printTree(out, document, options);
  } else if (command == "check") {
    out << label << ": valid scene file";
    if (const Node *version = document.child(Kind::Version))
      out << ", format version " << formatDouble(version->numbers.front());
    out << "\n";
    for (const auto &[key, n] : countList(count(document)))
      out << "  " << key << ": " << n << "\n";
  } else {
    for (const auto &[key, n] : countList(count(document)))
      out << key << " " << n << "\n";
  }
  return 0;
}

} // namespace kel::vdx
