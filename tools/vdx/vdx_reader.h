// Reader of the .vdx text scene format: turns the bytes of a scene file into
// a tree of nodes (blocks and single-line statements) carrying attributes
// with typed values, or refuses the file with the byte offset of the first
// fault and what was expected there.
//
// The reader never reads past the end of its input, keeps its recursion
// bounded (kMaxDepth), checks binary counts against the bytes left before it
// takes memory for them and bounds the number of tree items (maxItems), so it
// may be given any bytes at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::vdx {

struct Node;

// Nesting of blocks, captured shaders and arrays beyond this is refused.
inline constexpr int kMaxDepth = 1000;
// Nodes, attributes and array elements kept one by one cost far more memory
// than the few bytes that may write them; an input of n bytes may hold at most
// maxItems(n) of them (one per 8 bytes, and a million more), which no file
// of the writer comes near. Numbers of numeric arrays are kept flat and do
// not count.
constexpr std::size_t maxItems(std::size_t inputSize) {
  return (std::size_t{1} << 20) + inputSize / 8;
}

// One attribute value, as the writer formats it.
struct Value {
  enum class Type {
    None,       // nothing between the name and the line end (undefined value kind)
    Numbers,    // one to sixteen numbers: "%g", "%d", "%16.16f", matrices
    Bool,       // on / off
    String,     // a quoted or xX-hex string
    Array,      // [ ... ] in text or binary form, or an element-by-element array
    Shader,     // a captured anonymous shader placed inline: "type" { ... }
    ShaderLink, // ! "type" { ... }
    NumberLink, // ! N (a numbered shader)
  };

  Type type = Type::None;
  std::size_t offset = 0; // where the value starts in the file

  std::vector<double> numbers; // Numbers; NumberLink (one); text arrays, all numbers in order
  bool flag = false;           // Bool
  std::string text;            // String

  // Arrays. A numeric array keeps its numbers either in `numbers` (text form)
  // or in `raw` (binary form, little-endian, as in the file); `elements` is
  // then empty. Any other array (strings, on/off, shaders, nested arrays,
  // elements of differing widths) keeps one Value per element in `elements`.
  char binaryTag = 0;       // 'c' float triples, 'f' floats, 'r' doubles, 'i' int32; 0 text
  std::string raw;          // the binary block's data bytes
  std::uint32_t width = 0;  // numbers per element of a numeric array (0 when empty)
  bool elementwise = false; // written element by element ("name [" and a line feed)
  std::vector<Value> elements;

  std::shared_ptr<const Node> shader; // Shader and ShaderLink: the captured shader

  bool isNumericArray() const { return type == Type::Array && elements.empty(); }
  // Numbers held by a Numbers value or a numeric array (not by `elements`).
  std::size_t numberCount() const;
  double numberAt(std::size_t i) const;
};

// Every number a value holds, for Numbers values, numeric arrays and arrays
// whose elements all hold numbers; nullopt for anything else. `ints` also
// refuses numbers that are not whole or do not fit 32 bits.
std::optional<std::vector<double>> doubles(const Value &value);
std::optional<std::vector<float>> floats(const Value &value);
std::optional<std::vector<std::int32_t>> ints(const Value &value);

struct Attribute {
  std::string name;
  bool quoted = false; // "name" value, (quoted style) or name value (plain style)
  Value value;
  std::size_t offset = 0;
};

enum class Kind {
  Document, // the whole file
  // Blocks.
  Group,          // group "name" { ... }           names: name
  Object,         // object "name" { ... }          names: name
  Geometry,       // geometry "name" { ... }        names: name
  Animation,      // animation "name" "type" { ...} names: name, type
  Load,           // load "name" { ... }            names: name
  Options,        // options { ... }
  Camera,         // camera ["name"] { ... }        names: name (none when unnamed)
  Image,          // image { ... }
  Output,         // output "a" "b" "c" { ... }     names: the three strings
  Light,          // light "name" { ... }           names: name
  Accel,          // accel "name" { ... }           names: name
  Matrix,         // #define matrix "name" { ... }  names: name
  Material,       // material "name" { ... }        names: name
  Shader,         // #define shader "name" "type" { ... }  names: name, type
  NumberedShader, // #define shader N type { ... }  names: type; numbers: N
  CapturedShader, // "type" { ... } placed as a value  names: type
  // Single-line statements.
  Comment,       // //text                        names: text after the slashes
  Print,         // #print "text"                 names: text
  Error,         // #error "text"                 names: text
  Version,       // version N                     numbers: N
  Progress,      // progress "text" F             names: text; numbers: F
  Id,            // id N                          numbers: N
  Flags,         // flags N                       numbers: N
  Transform,     // transform (16 numbers)        numbers
  SetTransform,  // set transform (16 numbers)    numbers
  Scale,         // scale x y z                   numbers
  Rotate,        // rotate x y z                  numbers
  Translate,     // translate x y z               numbers
  AttributeLine, // attribute "name" "value"      names: name, value
  UseMaterial,   // material "name"               names: name
  Icon,          // icon bX...                    bytes
  Blob,          // key bX...                     names: key; bytes
  Render,        // render
  Modify,        // a "#modify " that no camera followed
};

std::string_view kindName(Kind kind);

struct Node {
  Kind kind = Kind::Document;
  std::size_t offset = 0; // where the block or statement starts
  bool defined = false;   // written with "#define " (a definition only)
  bool modify = false;    // a camera opened with "#modify "
  std::vector<std::string> names;
  std::vector<double> numbers;
  std::string bytes; // Icon and Blob data
  std::vector<Attribute> attributes;
  std::vector<Node> children; // blocks and statements, in file order

  // The first name, or empty.
  std::string_view name() const { return names.empty() ? std::string_view() : names.front(); }
  // The first attribute of that name, or null.
  const Attribute *attribute(std::string_view attributeName) const;
  // The first direct child of that kind (and name), or null.
  const Node *child(Kind childKind) const;
  const Node *child(Kind childKind, std::string_view childName) const;
  // The direct children of that kind, in order.
  std::vector<const Node *> childrenOf(Kind childKind) const;
  // Every node of that kind below this one (children and the captured
  // shaders in attribute values, depth first, in file order).
  std::vector<const Node *> findAll(Kind wanted) const;

  // The numbers of an attribute's value (see doubles, floats, ints); nullopt
  // when the attribute is missing or holds something else.
  std::optional<std::vector<double>> doubles(std::string_view attributeName) const;
  std::optional<std::vector<float>> floats(std::string_view attributeName) const;
  std::optional<std::vector<std::int32_t>> ints(std::string_view attributeName) const;
};

struct ParseError {
  std::size_t offset = 0; // byte offset of the fault in the input
  std::string message;    // what was expected there, and what was found
};

struct ParseResult {
  std::optional<Node> document; // kind Document; empty on failure
  ParseError error;             // set when document is empty

  bool ok() const { return document.has_value(); }
};

// Parses a whole scene file.
ParseResult parse(std::string_view bytes);
// Reads and parses a file; a file that cannot be read gives an error at
// offset 0 naming the system's reason.
ParseResult parseFile(const std::string &path);

// Counts over a whole tree (captured shaders included).
struct Counts {
  std::size_t groups = 0;
  std::size_t objects = 0;
  std::size_t geometries = 0;
  std::size_t meshes = 0;    // geometries holding a "triangles" array
  std::size_t vertices = 0;  // numbers of the meshes' "vertices" arrays / 3
  std::size_t triangles = 0; // numbers of the meshes' "triangles" arrays / 3
  std::size_t materials = 0; // material blocks (not "material" use lines)
  std::size_t shaders = 0;   // named, numbered and captured shaders
  std::size_t cameras = 0;
  std::size_t animations = 0;
  std::size_t lights = 0;        // light blocks
  std::size_t lightEmitters = 0; // meshes whose material emits light (see LightEmitters)
};

Counts count(const Node &root);

// A light reaches the file as a small mesh, not as a light block: an object
// whose material's surface shader is a light emitter ("kel_point_light",
// "kel_mesh_light"). The material is the object's own material block or the
// defined material a use line names; the surface shader is captured in place,
// linked, or a numbered shader.
class LightEmitters {
public:
  explicit LightEmitters(const Node &document);
  // The emitter's shader type when the object is a light, else empty.
  std::string_view of(const Node &object) const;

private:
  std::string_view ofMaterial(const Node &material) const;

  // Sorted by name and by number, emitters only.
  std::vector<std::pair<std::string_view, std::string_view>> materials_;
  std::vector<std::pair<double, std::string_view>> numberedShaders_;
};

// Visits a node's attributes and children merged back into file order (the
// tree keeps them in two lists): onAttribute(const Attribute &) and
// onChild(const Node &) are called in the order the file writes them.
template <typename OnAttribute, typename OnChild>
void inFileOrder(const Node &node, OnAttribute &&onAttribute, OnChild &&onChild) {
  std::size_t a = 0;
  std::size_t c = 0;
  while (a < node.attributes.size() || c < node.children.size()) {
    if (c == node.children.size() ||
        (a < node.attributes.size() && node.attributes[a].offset < node.children[c].offset))
      onAttribute(node.attributes[a++]);
    else
      onChild(node.children[c++]);
  }
}

} // namespace kel::vdx
