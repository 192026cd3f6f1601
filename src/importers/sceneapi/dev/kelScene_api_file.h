// kelScene_api_file: the text scene writer. Turns the stream of scene API
// operations into a .vdx scene file on an open file descriptor or FILE (which
// it never opens or closes): the layout of the text is here, its numbers come
// from scene_numbers and its bytes go out through ByteOutput. Numbers are
// written in the C numeric locale, which the writer sets for its lifetime.
#pragma once

#include "byte_output.h"
#include "kelScene_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

// A captured anonymous shader: the text written between its beginShader(null,
// type) and its endShader, kept until it is placed (assignShader, linkShader,
// setAttribute with kind Shader). Owned by the writer that made it.
struct ShaderText {
  explicit ShaderText(std::pmr::memory_resource *memory) : bytes(memory) {}
  std::pmr::string bytes; // the captured bytes
  bool rawBytes = false;  // set once anything was appended with an explicit byte count

  std::int32_t count() const { return static_cast<std::int32_t>(bytes.size()); }
  std::string_view text() const { return bytes; }
  void append(const char *data, std::size_t n);
};

class kelScene_api_file : public kelScene_api {
public:
  // The largest single write(2) (or fwrite); see ByteOutput.
  static constexpr std::size_t kWritePiece = ByteOutput::kWritePiece;

  // Format flag bits.
  static constexpr unsigned kBinaryArraysFlag = 0x2;
  static constexpr unsigned kNoIndentFlag = 0x400000;
  static constexpr unsigned kDefaultFlags = 0x400001;

  // Writes into a stream; big pieces go to it in kWritePiece parts.
  kelScene_api_file(std::FILE *output, bool binaryArrays);
  // Writes into a descriptor with write(2): small pieces collected in the
  // writer's own buffer, big ones (binary arrays) straight from the caller's
  // memory in kWritePiece parts, so no byte is copied twice on its way to
  // the kernel.
  kelScene_api_file(int fd, bool binaryArrays);
  ~kelScene_api_file() override;
  kelScene_api_file(const kelScene_api_file &) = delete;
  kelScene_api_file &operator=(const kelScene_api_file &) = delete;

  void reserved2() override {}
  bool connect(const char *, int, int) override { return false; }
  int disconnect() override { return 0; }
  int reserved5() override { return 0; }
  bool beginGroup(const char *name, int instantiate) override;
  void endGroup() override;
  bool beginObject(const char *name, int instantiate) override;
  void endObject() override;
  bool beginGeometry(const char *name) override;
  void endGeometry() override;
  bool beginAnimation(const char *name, const char *type) override;
  void endAnimation() override;
  bool beginLoad(const char *name) override;
  void endLoad() override;
  bool beginOptions() override;
  void endOptions() override;
  bool beginCamera(const char *name) override;
  void endCamera() override;
  bool beginImage() override;
  void endImage() override;
  bool beginOutput(const char *first, const char *second, const char *third) override;
  void endOutput() override;
  bool beginLight(const char *name) override;
  void endLight() override;
  bool beginAccel(const char *name) override;
  void endAccel() override;
  void transform(const double *m16) override;
  void setTransform(const double *m16) override;
  void scale(const double &x, const double &y, const double &z) override;
  void rotate(const double &x, const double &y, const double &z) override;
  void translate(const double &x, const double &y, const double &z) override;
  bool beginMatrix(const char *name) override;
  void endMatrix() override;
  bool beginMaterial(const char *name, int instantiate) override;
  bool useMaterial(const char *name) override;
  void endMaterial() override;
  void assignShaderId(ShaderRole role, int number) override;
  bool defineShaderId(const char *type, int number) override;
  void endShader() override;
  void assignShader(ShaderRole role, ShaderText *shader) override;
  bool beginShader(const char *name, const char *type) override;
  ShaderText *lastShader() override { return current_; }
  void pushShader() override;
  void popShader() override;
  bool setAttribute(const char *name, ValueKind kind, const void *value) override;
  bool linkShader(const char *name, ShaderText *shader) override;
  bool linkShaderId(const char *name, int number) override;
  bool beginArray(const char *name) override;
  void endArray() override;
  void addArrayElement(ValueKind kind, const void *value) override;
  int reserved52() override { return 10; }
  int reserved53() override { return 10; }
  int reserved54() override { return 0; }
  void attribute(const char *name, const char *value) override;
  void writeRaw(const char *text) override;
  void setFormatFlags(unsigned flags) override;
  void version(int v) override;
  void reserved59() override {}
  void progress(const char *text, float fraction) override;
  void icon(const void *bytes, int size) override;
  void blob(const char *key, const void *bytes, int size) override;
  void id(unsigned n) override;
  void flags(unsigned n) override;
  int reserved65() override { return 0; }
  bool render() override;
  void print(const char *text) override;
  void error(const char *text) override;
  bool modifyCamera(const char *name) override;

  // Hands the collected bytes to the output now. On a stream every operation
  // hands its bytes on before it returns; on a descriptor small pieces are
  // collected up to kWritePiece and handed on then, here and when the writer
  // is destroyed, so that the kernel gets big pieces whatever the scene.
  void flush();
  // On a descriptor that a reader takes in as it comes (standard output, a
  // pipe, a device): also hand the bytes on whenever a top-level block
  // (options, a camera, the root group, ...) has been closed.
  void flushAtTopLevelBlocks(bool on) { flushAtTopLevel_ = on; }
  // On a descriptor written from its start: asks the system to start writing
  // every further `bytes` written out to the disk while the scene goes on
  // (where it offers that), so that a sync at the end waits only for the
  // rest. 0 (the default) leaves write-back to the system.
  void startWriteBackEvery(std::size_t bytes) { out_.startWriteBackEvery(bytes); }
  // The system's reason (errno) for the first write to the stream that
  // failed, or 0. The writer reports nothing itself; its owner asks.
  int writeError() const { return out_.error(); }

  unsigned formatFlags() const { return formatFlags_; }
  bool binaryArrays() const { return binaryArrays_; }
  int level() const { return level_; }

private:
  class Op;
  friend class Op;

  // Output paths. Everything goes to the capture target while capturing.
  void sink(const char *data, std::size_t n, bool raw) {
    if (capturing_ && current_)
      capture(data, n, raw);
    else
      out_.write(data, n);
  }
  void capture(const char *data, std::size_t n, bool raw);
  void put(std::string_view s) { sink(s.data(), s.size(), false); } // formatted, not indented
  void putRaw(const void *data, std::size_t n) { sink(static_cast<const char *>(data), n, true); }
  void putIndented(std::string_view s, int atLevel); // formatted, indented
  void putIndented(std::string_view s) { putIndented(s, level_); }
  void putSpaces(int atLevel); // the indentation of a line at that level, if indenting
  void indentation() { putIndented(std::string_view(), level_); }
  bool indenting() const { return (formatFlags_ & kNoIndentFlag) == 0; }
  // The blanks before a line at the current level.
  std::size_t indentWidth() const {
    return indenting() && level_ > 0 ? static_cast<std::size_t>(level_) : 0;
  }
  void setUp();
  void endOfCall();

  // Pieces: most lines are formatted straight where their bytes go.
  // piece(most) gives room for up to `most` bytes: the output's own buffer,
  // or the staging area while a shader is captured or for a big piece;
  // endPiece(end, raw) takes the bytes written up to end (raw: they hold
  // bytes that must not be indented when the captured shader is placed).
  // Pieces do not nest, and nothing else is written while one is open.
  char *piece(std::size_t most) {
    if (most <= ByteOutput::kDirectWrite && !(capturing_ && current_)) {
      staged_ = false;
      return out_.room();
    }
    return stagedPiece(most);
  }
  void endPiece(char *end, bool raw = false) {
    if (staged_)
      endStagedPiece(end, raw);
    else
      out_.commit(end);
  }
  char *stagedPiece(std::size_t most);
  void endStagedPiece(char *end, bool raw);

  void quoted(const char *s, int atLevel); // names, types and string values
  void quoted(const char *s) { quoted(s, 0); }
  void hexBytes(const void *bytes, int n); // "bX" and two hex digits per byte
  void placeShader(ShaderText *shader, int atLevel);
  void writeValue(ValueKind kind, const void *value);
  // Values written in place, inside a piece: the most bytes valueAt writes
  // for this value, or kNotInPlace for those written on their own (text
  // arrays, big binary blocks, shaders).
  static constexpr std::size_t kNotInPlace = ~std::size_t{0};
  std::size_t valueRoom(ValueKind kind, const void *value) const;
  char *valueAt(char *at, ValueKind kind, const void *value, bool &raw);
  void writeArray(ValueKind kind, const ArrayRef &array);
  void writeTextArray(ValueKind base, const void *data, std::uint32_t count);
  void writeBinaryBlock(char tag, const void *data, std::uint32_t words, std::size_t elementSize);
  void writeMatrixLine(std::string_view keyword, const double *m16);
  void writeNumberLine(std::string_view keyword, std::uint64_t n); // id, flags
  void writeThreeValues(std::string_view keyword, double x, double y, double z);
  void roleWord(ShaderRole role, bool trailingBlank);
  // The top-level block open now; options, camera and image open only when
  // none is, and an object blocks them until it ends.
  enum class TopBlock { None, Options, Camera, Image, Object };
  bool beginExclusive(TopBlock kind, std::string_view opening, const char *name, bool named);
  void endExclusive(TopBlock kind);
  // How a block sets the attribute style of its content: unchanged, or
  // saved and replaced by the quoted or the plain style.
  enum class Style { Keep, Quoted, Plain };
  // keyword, the quoted name, " {\n"; the style; the level rises.
  void beginBlock(std::string_view keyword, const char *name, Style style) {
    beginBlock(std::string_view(), std::string_view(), keyword, name, style);
  }
  // The same after `lead` (not indented) and `prefix` (indented).
  void beginBlock(std::string_view lead, std::string_view prefix, std::string_view keyword,
                  const char *name, Style style);
  // "}\n" one level down; the saved style comes back unless it was kept.
  void endBlock(Style style);
  void open() { ++level_; }
  void close();
  void pushPlain() { plainStack_.push_back(plain_ ? 1 : 0); }
  void popPlain();

  ByteOutput out_;
  bool binaryArrays_;
  unsigned formatFlags_ = kDefaultFlags;
  int level_ = 0;
  bool plain_ = false;
  std::vector<unsigned char> plainStack_;
  TopBlock topBlock_ = TopBlock::None;
  bool capturing_ = false;
  std::vector<unsigned char> captureStack_;
  ShaderText *current_ = nullptr;
  std::vector<ShaderText *> targetStack_;
  // Every captured shader is kept until the writer goes: their bytes come
  // from one growing store, given back all at once.
  std::pmr::monotonic_buffer_resource shaderMemory_;
  std::pmr::deque<ShaderText> allShaders_{&shaderMemory_}; // in place: their addresses stay
  std::vector<int> levelStack_;
  int elementIndex_ = 0;
  std::vector<std::uint32_t> collected_;
  char collectedTag_ = 0;
  std::vector<char> staging_; // see piece()
  bool staged_ = false;       // the open piece is in staging_
  std::string savedLocale_;
  int opDepth_ = 0;
  int callStartLevel_ = 0; // the level when the outermost operation began
  bool flushAtTopLevel_ = false;
  // The text of the last Float3 value written, and its bits.
  std::array<std::uint32_t, 3> lastTripleBits_{};
  char lastTripleText_[3 * 17];
  std::size_t lastTripleLength_ = 0;
  // The text of the last progress fraction (when short), and its bits.
  std::uint32_t lastFractionBits_ = 0;
  char lastFractionText_[16];
  std::size_t lastFractionLength_ = 0;
};
