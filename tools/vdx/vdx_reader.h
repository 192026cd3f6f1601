// Reader of the .vdx text scene format: turns the bytes of a scene file into
// a tree of nodes (blocks and single-line statements) carrying attributes
// with typed values, or refuses the file with the byte offset of the first
// fault and what was expected there.
//
// The reader never reads past the end of its input, keeps its recursion
// bounded (kMaxDepth), checks binary counts against the bytes left before it
// takes memory for them and bounds the number of tree items (maxItems), so it
// may be given any bytes at all. Files too big for the tree are read with a
// Visitor (read), which sees the same things without the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

// What a reading of a scene meets, in file order. Blocks are announced
// with their head (kind, names, numbers) before their content and closed
// after it; single-line statements come complete. An attribute comes
// complete too, with two exceptions that keep large values out of memory:
// a shader that is an attribute's whole value follows the attribute as a
// block (CapturedShader) of its own, and an array of two or more elements
// that are not numbers of one width (the tree's `elements`) comes as
// beginArray, each element, endArray, the attribute there without its
// elements. Captured shaders and arrays deeper in a value come with it.
class Visitor {
public:
  virtual ~Visitor() = default;
  virtual void open(const Node &block) = 0;
  virtual void close(const Node &block) = 0;
  virtual void statement(const Node &line) = 0;
  virtual void attribute(const Attribute &attribute) = 0;
  virtual void beginArray(const Attribute &attribute) = 0;
  virtual void element(const Value &element) = 0;
  virtual void endArray(const Attribute &attribute) = 0;
  // For visitors that come back to a block's bytes later (read only, not
  // walk): right after open, where the block's content begins (past its
  // opening line); right before close, where the block ends (past its
  // closing line). Nothing by default.
  virtual void position(std::size_t offset) { (void)offset; }
  // A visitor that reads binary blocks where they lie in the input (read
  // only): the reader then leaves the `raw` of every binary block empty
  // (but for those in a captured shader that comes whole inside a value,
  // which keep their copies) and, before the attribute or element that
  // holds it, calls binaryData with the offset and size of its data bytes.
  virtual bool readsBinaryInPlace() const { return false; }
  virtual void binaryData(std::size_t offset, std::size_t size, char tag) {
    (void)offset;
    (void)size;
    (void)tag;
  }
};

// Reads the bytes and hands what it meets to the visitor without building
// the tree: only the open blocks and the item at hand are held, so the
// memory it takes beyond the input does not grow with the file. Returns
// the first fault, or nothing when the whole input was read; the visitor
// has then seen everything before the fault.
std::optional<ParseError> read(std::string_view bytes, Visitor &visitor);
// The bytes of a file, or the reason they cannot be read (offset 0 for a
// file that does not open).
std::optional<ParseError> readFile(const std::string &path, std::string &bytes);

// Hands a tree to the visitor as a reading of its bytes would have: of a
// document its content, a block with open and close around its content, a
// statement as itself.
void walk(const Node &node, Visitor &visitor);

// Counts over a whole scene (captured shaders included).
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
  std::size_t lightEmitters = 0; // meshes whose material emits light (see Counter)
};

Counts count(const Node &root);

// The counts of a reading: give it to read, or walk a tree with it.
//
// A light reaches the file as a small mesh, not as a light block: an object
// whose material's surface shader is a light emitter ("kel_point_light",
// "kel_mesh_light"), captured in place, linked, or a numbered shader defined
// before; the material is the object's own block or a defined material that
// a use line names.
class Counter : public Visitor {
public:
  // With arrayLengths, the lengths of the arrays handed over element by
  // element are kept (for printing).
  explicit Counter(bool arrayLengths = false) : keepLengths_(arrayLengths) {}

  void open(const Node &block) override;
  void close(const Node &block) override;
  void statement(const Node &line) override;
  void attribute(const Attribute &attribute) override;
  void beginArray(const Attribute &attribute) override;
  void element(const Value &element) override;
  void endArray(const Attribute &attribute) override;

  const Counts &counts() const { return counts_; }
  // The objects that are lights: where each starts, in increasing order,
  // and its emitter type.
  std::vector<std::pair<std::size_t, std::string_view>> emitterObjects() const;
  // The number of the first version line outside all blocks.
  const std::optional<double> &version() const { return version_; }
  // The number of elements of each array handed over element by element, in
  // the order the arrays begin.
  const std::deque<std::size_t> &arrayLengths() const { return arrayLengths_; }

private:
  struct Open {
    Kind kind;
    std::string name;
    std::size_t meshes = 0; // an object's meshes so far
    bool triangles = false; // a geometry's first "triangles", and its count
    std::size_t triangleCount = 0;
    bool verticesSeen = false; // its first "vertices", and their count
    std::size_t vertices = 0;
    bool surfaceSeen = false; // a material's first "surface"
    std::string_view emitter; // an object's or a material's emitter type
    std::size_t offset = 0;
  };
  void countValue(const Value &value);
  void inFrame(const Attribute &attribute);

  Counts counts_;
  std::vector<Open> open_;
  // Emitter types of the defined materials and numbered shaders seen so far.
  std::map<std::string, std::string_view, std::less<>> materials_;
  std::map<double, std::string_view> numberedShaders_;
  std::vector<std::pair<std::size_t, std::string_view>> emitterObjects_;
  std::optional<double> version_;
  std::deque<std::size_t> arrayLengths_;
  std::vector<std::size_t> openArrays_; // where in arrayLengths_ they count
  bool keepLengths_;
};

} // namespace kel::vdx
