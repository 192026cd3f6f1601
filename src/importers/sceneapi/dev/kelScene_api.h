// kelScene_api: the one interface through which a whole scene is described to
// the renderer. Two implementations exist: the text scene writer
// (kelScene_api_file) and the renderer's live library, which is compiled
// against this exact table of virtual operations. Do not reorder, insert or
// remove operations: the virtual destructor comes first, then the 68
// operations in their fixed slot order, reserved ones included.
#pragma once

#include <cstdint>

// What the value pointer of setAttribute and addArrayElement points to.
enum class ValueKind : std::uint32_t {
  Float3 = 1,     // three floats
  Float4 = 2,     // four floats
  Float = 3,      // one float
  Double = 4,     // one double
  Double3 = 5,    // three doubles
  Int = 6,        // one int32
  Bool = 7,       // one int32, 0 = off
  Matrix = 9,     // sixteen doubles
  String = 10,    // the characters of a NUL-terminated string
  StringRef = 13, // a const char* variable holding the string
  Float2 = 14,
  Float4Alt = 15, // treated exactly as Float4
  Int2 = 16,
  Int3 = 17,
  Int4 = 18,
  IntAlt = 23,       // treated exactly as Int
  Shader = 0x10000,  // a variable holding a ShaderText pointer
  ArrayFlag = 0x8000 // plus a base kind: the value is an ArrayRef
};

constexpr ValueKind arrayOf(ValueKind base) {
  return static_cast<ValueKind>(static_cast<std::uint32_t>(ValueKind::ArrayFlag) |
                                static_cast<std::uint32_t>(base));
}
constexpr bool isArrayKind(ValueKind kind) {
  return (static_cast<std::uint32_t>(kind) & 0x8000u) != 0 &&
         static_cast<std::uint32_t>(kind) < 0x10000u;
}
constexpr ValueKind baseOf(ValueKind kind) {
  return static_cast<ValueKind>(static_cast<std::uint32_t>(kind) & 0x7fffu);
}

// The array value record: pointer to the first element, then the number of
// elements (triples for 0x8001, matrices for 0x8009, and so on).
struct ArrayRef {
  const void *data;
  std::uint32_t count;
};

// Opaque handle to a captured anonymous shader. Only the implementation that
// handed it out looks inside; it stays valid until that interface is destroyed.
struct ShaderText;

// The slot a shader fills in a material. Any other code counts as Surface.
enum class ShaderRole : std::uint32_t { Surface = 0, Shadow = 1, Volume = 2, ReflectionMap = 3 };

class kelScene_api {
public:
  virtual ~kelScene_api() = default;                                   // slots 0, 1
  virtual void reserved2() = 0;                                        // 2
  virtual bool connect(const char *host, int port, int mode) = 0;      // 3
  virtual int disconnect() = 0;                                        // 4
  virtual int reserved5() = 0;                                         // 5
  virtual bool beginGroup(const char *name, int instantiate) = 0;      // 6
  virtual void endGroup() = 0;                                         // 7
  virtual bool beginObject(const char *name, int instantiate) = 0;     // 8
  virtual void endObject() = 0;                                        // 9
  virtual bool beginGeometry(const char *name) = 0;                    // 10
  virtual void endGeometry() = 0;                                      // 11
  virtual bool beginAnimation(const char *name, const char *type) = 0; // 12
  virtual void endAnimation() = 0;                                     // 13
  virtual bool beginLoad(const char *name) = 0;                        // 14
  virtual void endLoad() = 0;                                          // 15
  virtual bool beginOptions() = 0;                                     // 16
  virtual void endOptions() = 0;                                       // 17
  virtual bool beginCamera(const char *name) = 0;                      // 18 (name may be null)
  virtual void endCamera() = 0;                                        // 19
  virtual bool beginImage() = 0;                                       // 20
  virtual void endImage() = 0;                                         // 21
  virtual bool beginOutput(const char *first, const char *second,
                           const char *third) = 0;                               // 22
  virtual void endOutput() = 0;                                                  // 23
  virtual bool beginLight(const char *name) = 0;                                 // 24
  virtual void endLight() = 0;                                                   // 25
  virtual bool beginAccel(const char *name) = 0;                                 // 26
  virtual void endAccel() = 0;                                                   // 27
  virtual void transform(const double *m16) = 0;                                 // 28
  virtual void setTransform(const double *m16) = 0;                              // 29
  virtual void scale(const double &x, const double &y, const double &z) = 0;     // 30
  virtual void rotate(const double &x, const double &y, const double &z) = 0;    // 31
  virtual void translate(const double &x, const double &y, const double &z) = 0; // 32
  virtual bool beginMatrix(const char *name) = 0;                                // 33
  virtual void endMatrix() = 0;                                                  // 34
  virtual bool beginMaterial(const char *name, int instantiate) = 0;             // 35
  virtual bool useMaterial(const char *name) = 0;                                // 36
  virtual void endMaterial() = 0;                                                // 37
  virtual void assignShaderId(ShaderRole role, int number) = 0;                  // 38
  virtual bool defineShaderId(const char *type, int number) = 0;                 // 39
  virtual void endShader() = 0;                                                  // 40
  virtual void assignShader(ShaderRole role, ShaderText *shader) = 0;            // 41
  virtual bool beginShader(const char *name, const char *type) = 0; // 42 (name may be null)
  virtual ShaderText *lastShader() = 0;                             // 43
  virtual void pushShader() = 0;                                    // 44
  virtual void popShader() = 0;                                     // 45
  virtual bool setAttribute(const char *name, ValueKind kind, const void *value) = 0; // 46
  virtual bool linkShader(const char *name, ShaderText *shader) = 0;                  // 47
  virtual bool linkShaderId(const char *name, int number) = 0;                        // 48
  virtual bool beginArray(const char *name) = 0;                                      // 49
  virtual void endArray() = 0;                                                        // 50
  virtual void addArrayElement(ValueKind kind, const void *value) = 0;                // 51
  virtual int reserved52() = 0;                                        // 52, returns 10
  virtual int reserved53() = 0;                                        // 53, returns 10
  virtual int reserved54() = 0;                                        // 54, returns 0
  virtual void attribute(const char *name, const char *value) = 0;     // 55
  virtual void writeRaw(const char *text) = 0;                         // 56
  virtual void setFormatFlags(unsigned flags) = 0;                     // 57
  virtual void version(int v) = 0;                                     // 58
  virtual void reserved59() = 0;                                       // 59
  virtual void progress(const char *text, float fraction) = 0;         // 60
  virtual void icon(const void *bytes, int size) = 0;                  // 61
  virtual void blob(const char *key, const void *bytes, int size) = 0; // 62
  virtual void id(unsigned n) = 0;                                     // 63
  virtual void flags(unsigned n) = 0;                                  // 64
  virtual int reserved65() = 0;                                        // 65, returns 0
  virtual bool render() = 0;                                           // 66
  virtual void print(const char *text) = 0;                            // 67
  virtual void error(const char *text) = 0;                            // 68
  virtual bool modifyCamera(const char *name) = 0;                     // 69 (name may be null)
};
