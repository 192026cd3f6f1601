// The exporter state's helpers: warnings, shortened names, the status bar,
// the tag classifier, the material order and the typed scene attributes.
#include "c4dcontext.h"

#include "c4dcancel.h"
#include "c4dmeshfill.h"

#include "host_ids.h"
#include "kelSceneapi_oo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Longest UTF-8 sequence minus its lead byte: how far a cut may move back.
constexpr std::size_t kMaxContinuationBytes = 3;

// UTF-8 continuation bytes run from 0x80 to 0xBF, so the top two bits decide: in "é" (C3 A9), A9 &
// C0 is 80 and matches, while the lead byte C3 gives C0 and does not.
bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

// A name as it may appear in a console line: control bytes escaped, long
// names cut (at a character boundary) to keep the line readable.
std::string consoleName(const char *text) {
  constexpr std::size_t kShown = 60;
  char shown[kShown + 1];
  const bool cut = copyNameShortened(shown, sizeof shown, text);
  std::string out = "\"";
  for (const char *p = shown; *p; ++p) {
    // Unsigned, so that a byte above 0x7f is not taken for a control byte and the shift below
    // stays within the 16 digits.
    const unsigned char c = static_cast<unsigned char>(*p);
    // Quote and backslash are escaped too, since they would blur where the quoted name ends: a
    // quote comes out as \x22. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

// A double as the material registry compares it: every NaN one value, -0
// the same as 0.
std::uint64_t registryBits(double value) {
  // Keys are compared and hashed as bits, where NaNs with different payloads, or 0 and -0, would
  // count as different materials.
  if (std::isnan(value))
    value = std::numeric_limits<double>::quiet_NaN();
  else if (value == 0)
    value = 0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

} // namespace

// ---------------------------------------------------------------- names and tags

bool copyNameShortened(char *buffer, std::size_t size, const char *text) {
  if (!buffer || size == 0)
    return false;
  if (!text) {
    buffer[0] = '\0';
    return false;
  }
  std::size_t length = std::strlen(text);
  // The terminator needs a byte as well, so a text of exactly `size` bytes is already shortened.
  if (length < size) {
    std::memcpy(buffer, text, length + 1);
    return false;
  }
  // Cut before the character that would not fit whole: move back over
  // continuation bytes, but no further than one character can reach (text
  // that is not UTF-8 is cut at the buffer's end).
  std::size_t cut = size - 1;
  std::size_t back = 0;
  // text[cut] is the first byte dropped; if it continues a character, that character began earlier
  // and must go whole. With size 5 and "abcéd" the cut starts at 4, on A9, moves back one to C3,
  // and "abc" is kept.
  while (cut - back > 0 && back < kMaxContinuationBytes && isContinuationByte(text[cut - back]))
    ++back;
  if (cut - back > 0 && !isContinuationByte(text[cut - back]))
    cut -= back;
  std::memcpy(buffer, text, cut);
  buffer[cut] = '\0';
  return true;
}

// The live flows confirm delivery by this name, an Update also searches for it, and exportDocument
// gives it to the root group, so all of them must keep getting the same string.
std::string documentSceneName(const hostapi::Document &doc) {
  hostapi::CString text(doc.getFileName().getString().getCStringCopy(4));
  if (!text)
    return "untitled";
  std::string name(text.get());
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos)
    name.erase(dot);
  return name;
}

void classifyTag(hostapi::Tag *tag, hostapi::Tag **uvwTag, hostapi::Tag **normalTag,
                 SelectionMap *selections, TextureTagList &tags) {
  if (!tag)
    return;
  switch (tag->getType()) {
  // Both kinds share one list in the order the caller passes the tags; only the pointers are
  // stored.
  case hostapi::kTagTexture:
  case hostapi::kTagHairMaterial:
    tags.push_back(tag);
    break;
  case hostapi::kTagPolygonSelection:
    if (selections) {
      hostapi::CString name(tag->getName().getCStringCopy(4));
      (*selections)[name ? std::string(name.get()) : std::string()] = tag;
    }
    break;
  case hostapi::kTagNormal:
    if (normalTag)
      *normalTag = tag;
    break;
  case hostapi::kTagUVW:
    if (uvwTag)
      *uvwTag = tag;
    break;
  default:
    break;
  }
}

// ---------------------------------------------------------------- materials

std::size_t MaterialRegistry::hashOf(const KeyView &key) {
  std::size_t h = std::hash<std::string_view>{}(key.name);
  const auto mix = [&h](std::uint64_t value) {
    h ^= static_cast<std::size_t>(value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  };
  // Leaving out an empty path cannot separate equal keys, because both leave it out, and
  // operator== still compares the paths.
  if (!key.path.empty())
    mix(std::hash<std::string_view>{}(key.path));
  for (std::uint64_t number : key.numbers)
    mix(number);
  mix(key.wrap);
  return h;
}

MaterialRegistry::Entry &MaterialRegistry::entry(const MaterialDescription &description) {
  // The entry found last, told by its fields as they are before any are
  // normalised.
  if (lastKey_) {
    // The order must match the numbers array of the KeyView below, because the two are compared
    // index by index.
    const double numbers[7] = {
        description.diffuse[0], description.diffuse[1], description.diffuse[2], description.offsetU,
        description.offsetV,    description.tilesU,     description.tilesV};
    bool same = lastKey_->wrap == description.wrap;
    for (int i = 0; same && i < 7; ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, &numbers[i], sizeof bits);
      // Raw bits usually settle it; normalising is the second try, for instance for a -0 offset
      // whose stored key holds 0.
      same = bits == lastKey_->numbers[i] || registryBits(numbers[i]) == lastKey_->numbers[i];
    }
    if (same && lastKey_->path == description.texturePath &&
        std::strcmp(lastKey_->name.c_str(), description.name) == 0)
      return *lastEntry_;
  }
  // The views borrow the description's name and path, so looking up a known material copies no
  // strings.
  KeyView key{description.name,
              description.texturePath,
              {registryBits(description.diffuse[0]), registryBits(description.diffuse[1]),
               registryBits(description.diffuse[2]), registryBits(description.offsetU),
               registryBits(description.offsetV), registryBits(description.tilesU),
               registryBits(description.tilesV)},
              description.wrap,
              0};
  // Must be set before the find, because KeyHash only returns this stored field.
  key.hash = hashOf(key);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    // Numbers start at 0 for each base name: the first "Steel" gets 0, a "Steel" with another
    // diffuse gets 1, and the first one asked for again still gets 0. A nameless material shares
    // its count with one really named "Display color".
    int &count = perBaseName_[description.name[0] ? description.name : "Display color"];
    Entry made;
    made.number = count++;
    // The stored key owns its strings, since the description may be gone by the next lookup.
    found = entries_
                .emplace(Key{std::string(key.name), std::string(key.path), key.numbers, key.wrap,
                             key.hash},
                         std::move(made))
                .first;
  }
  // Pointers to unordered_map elements survive rehashing and nothing here erases any, so this
  // shortcut and the returned reference stay valid as the map grows.
  lastKey_ = &found->first;
  lastEntry_ = &found->second;
  return found->second;
}

void MaterialRegistry::swap(MaterialRegistry &other) noexcept {
  entries_.swap(other.entries_);
  perBaseName_.swap(other.perBaseName_);
  // Swapped maps take their elements along, so the shortcut has to follow them; otherwise a
  // registry would answer from the other one's entries.
  std::swap(lastKey_, other.lastKey_);
  std::swap(lastEntry_, other.lastEntry_);
}

std::uint64_t ExportReport::nextSerial() {
  static std::atomic<std::uint64_t> last{0};
  // The first serial is 1, so a new entry's countedIn of 0 matches no report.
  return ++last;
}

// ---------------------------------------------------------------- exporter state

ExporterState::ExporterState() = default;
// Defaulted here rather than in the header, where MeshBuffers is only declared and unique_ptr
// could not delete it.
ExporterState::~ExporterState() = default;

void ExporterState::releaseMeshBuffers() {
  meshBuffers.reset();
}

kelScene_api *ExporterState::sceneApi() const {
  return wrapper ? wrapper->getApi() : nullptr;
}

void ExporterState::noteShortenedName(const char *what, const char *shortened,
                                      std::size_t originalLength) {
  // Counts every call, while reportWarning drops repeated texts, so this figure can exceed the
  // number of such warnings.
  ++report.namesShortened;
  reportWarning("name-shortened",
                std::string(what ? what : "element") + " name of " +
                    std::to_string(originalLength) + " bytes shortened to " +
                    std::to_string(std::strlen(shortened)) + " bytes: " + consoleName(shortened),
                shortened);
}

void ExporterState::reportStatus(const char *text, float value) {
  // Comes before every early return, so a break is noticed even when the percentage has not
  // changed or there is no host. It may throw CommandCancelled out of this call.
  checkForBreak();
  hostapi::Host *h = hostapi::host();
  if (!h)
    return;
  double percent = static_cast<double>(value) * 100.0;
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(percent >= 0))
    percent = 0;
  if (percent > 100)
    percent = 100;
  if (text)
    statusText_ = text;
  // Keeps the bar from running back: after a held 0.5, a value of 0.25 still shows 50. The hold
  // itself is not capped, hence the limit of 100.
  if (percent < static_cast<double>(statusHold_) * 100.0)
    percent = std::min(static_cast<double>(statusHold_) * 100.0, 100.0);
  const int whole = static_cast<int>(percent);
  if (whole == lastStatusPercent_)
    return;
  lastStatusPercent_ = whole;
  h->statusSetText(statusText_);
  h->statusSetBar(percent);
}

void ExporterState::reportStatusWithin(float value) {
  if (!(value >= 0))
    return;
  // Raised before the call, which then applies it as the lower limit; exportDocument sets it back
  // to 0.
  statusHold_ = std::max(statusHold_, value);
  reportStatus(nullptr, value);
}

void ExporterState::beginCommand() {
  report.clear();
  objectPath.clear();
  // No real percentage is -1, so the first status of a command reaches the host even at 0.
  lastStatusPercent_ = -1;
  statusText_ = "";
}

void ExporterState::reportWarning(const char *code, const std::string &text,
                                  const std::string &object) {
  // The text alone decides: a second object with the same warning adds nothing, and the tag keeps
  // the first object's path.
  if (std::find(report.warnings.begin(), report.warnings.end(), text) != report.warnings.end())
    return;
  report.warnings.push_back(text);
  std::string where;
  for (const char *name : objectPath)
    where += (where.empty() ? "" : "/") + std::string(name);
  report.warningTags.push_back({code ? code : "warning", where.empty() ? object : where});
}

// ---------------------------------------------------------------- scene attributes

namespace sceneattr {

void setInt(kelScene_api &api, const char *name, std::int32_t value) {
  api.setAttribute(name, ValueKind::Int, &value);
}

void setBool(kelScene_api &api, const char *name, bool value) {
  // Goes out as a 32-bit 0 or 1, because the untyped pointer carries no size of its own.
  const std::int32_t flag = value ? 1 : 0;
  api.setAttribute(name, ValueKind::Bool, &flag);
}

void setFloat(kelScene_api &api, const char *name, float value) {
  api.setAttribute(name, ValueKind::Float, &value);
}

void setFloat3(kelScene_api &api, const char *name, const double (&value)[3]) {
  const float v[3] = {static_cast<float>(value[0]), static_cast<float>(value[1]),
                      static_cast<float>(value[2])};
  api.setAttribute(name, ValueKind::Float3, v);
}

void setFloat3(kelScene_api &api, const char *name, const hostapi::Vector &value) {
  const double v[3] = {value.x, value.y, value.z};
  setFloat3(api, name, v);
}

void setString(kelScene_api &api, const char *name, const char *value) {
  // The characters' own address is passed, not the address of the pointer, unlike the numeric
  // setters.
  api.setAttribute(name, ValueKind::String, value);
}

void setMatrix(kelScene_api &api, const char *name, const double (&value)[16]) {
  // Matrices go out as doubles, whereas the Float3 setters narrow to float.
  api.setAttribute(name, ValueKind::Matrix, value);
}

void setArray(kelScene_api &api, const char *name, ValueKind base, const void *data,
              std::size_t count) {
  // The count is in elements, not bytes or single floats: 12 floats of kind Float3 are a count of
  // 4. It must fit in 32 bits.
  const ArrayRef value{data, static_cast<std::uint32_t>(count)};
  api.setAttribute(name, arrayOf(base), &value);
}

} // namespace sceneattr
