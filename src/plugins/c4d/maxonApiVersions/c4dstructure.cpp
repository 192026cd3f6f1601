// The object walk and the tag classifier.
#include "c4dstructure.h"

#include "c4danimation.h"
#include "c4dloader.h"
#include "c4dtriangles.h"
#include "host_ids.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

constexpr std::size_t kNameBufferSize = 1024;
// Longest UTF-8 sequence minus its lead byte: how far a cut may move back.
constexpr std::size_t kMaxContinuationBytes = 3;

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

std::array<double, 16> sceneMatrix(const hostapi::Matrix &m) {
  return {m.v1.x, m.v1.y, m.v1.z, 0, m.v2.x,  m.v2.y,  m.v2.z,  0,
          m.v3.x, m.v3.y, m.v3.z, 0, m.off.x, m.off.y, m.off.z, 1};
}

// Visibility parameter: 0 on, 1 off, 2 inherit; unreadable reads as 0.
bool visibility(const hostapi::Object &object, std::int32_t id, bool inherited) {
  std::int32_t value = 0;
  if (!object.getInt(id, value))
    value = 0;
  return value == 2 ? inherited : value == 0;
}

std::int32_t countChildren(const hostapi::Object &object) {
  std::int32_t n = 0;
  for (hostapi::Object *child = object.down(); child; child = child->next())
    ++n;
  return n;
}

} // namespace

bool copyNameShortened(char *buffer, std::size_t size, const char *text) {
  if (!buffer || size == 0)
    return false;
  if (!text) {
    buffer[0] = '\0';
    return false;
  }
  std::size_t length = std::strlen(text);
  if (length < size) {
    std::memcpy(buffer, text, length + 1);
    return false;
  }
  // Cut before the character that would not fit whole: move back over
  // continuation bytes, but no further than one character can reach (text
  // that is not UTF-8 is cut at the buffer's end).
  std::size_t cut = size - 1;
  std::size_t back = 0;
  while (cut - back > 0 && back < kMaxContinuationBytes && isContinuationByte(text[cut - back]))
    ++back;
  if (cut - back > 0 && !isContinuationByte(text[cut - back]))
    cut -= back;
  std::memcpy(buffer, text, cut);
  buffer[cut] = '\0';
  return true;
}

void classifyTag(hostapi::Tag *tag, hostapi::Tag **uvwTag, hostapi::Tag **normalTag,
                 SelectionMap *selections, TextureTagList &tags) {
  if (!tag)
    return;
  const std::int32_t type = tag->getType();
  hostapi::CString name(tag->getName().getCStringCopy(4));
  switch (type) {
  case hostapi::kTagTexture:
  case hostapi::kTagHairMaterial:
    tags.push_back(tag);
    break;
  case hostapi::kTagPolygonSelection:
    if (selections)
      (*selections)[name ? std::string(name.get()) : std::string()] = tag;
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

void exportObject(Exporter &exporter, hostapi::Object *object, TextureTagList tags,
                  bool editorVisible, bool renderVisible, bool included, float progressShare) {
  if (!object || !exporter.wrapper)
    return;
  kel::kelSceneapi_oo &wrapper = *exporter.wrapper;
  kelScene_api *api = wrapper.getApi();
  if (!api)
    return;

  // 1. Inclusion in an update.
  if (!included)
    included = exporter.updateSet.count(object->guid()) != 0;

  // 2.
  const float valueAtEntry = exporter.progressValue;

  // 3.
  const std::int32_t type = object->getType();
  const hostapi::Matrix local = object->getMl();
  const hostapi::Vector relPos = object->getRelPos();
  const hostapi::Vector relScale = object->getRelScale();
  const hostapi::Vector relRot = object->getRelRot();
  const std::int32_t rotationOrder = object->rotationOrder();
  const std::uint32_t stateBits = object->stateBits();

  // 4. The name buffer.
  char name[kNameBufferSize];
  {
    hostapi::CString text(object->getName().getCStringCopy(4));
    if (!text) {
      std::strcpy(name, "object");
    } else if (copyNameShortened(name, sizeof name, text.get())) {
      exporter.noteShortenedName("object", name, std::strlen(text.get()));
    }
  }
  ++exporter.report.objects;

  // 5.
  api->progress(name, exporter.progressValue);
  exporter.reportStatus(name, exporter.progressValue);

  // 6.
  editorVisible = visibility(*object, hostapi::kObjEditorVisibility, editorVisible);
  renderVisible = visibility(*object, hostapi::kObjRenderVisibility, renderVisible);

  // 7. to 9.
  wrapper.beginGroup(name);
  api->flags(1);
  const std::array<double, 16> m = sceneMatrix(local);
  api->transform(m.data());

  // 10. The object's own texture tags join the list before anything below.
  for (hostapi::Tag *tag = object->firstTag(); tag; tag = tag->next())
    classifyTag(tag, nullptr, nullptr, nullptr, tags);

  // 11. Content.
  float childBudget = progressShare;
  if (hostapi::Object *deformed = object->deformCache()) {
    exportObject(exporter, deformed, tags, editorVisible, renderVisible, included,
                 progressShare * 0.5f);
    childBudget = progressShare * 0.5f;
  } else if (hostapi::Object *generated = object->cache()) {
    exportObject(exporter, generated, tags, editorVisible, renderVisible, included,
                 progressShare * 0.5f);
    childBudget = progressShare * 0.5f;
  } else {
    switch (type) {
    case hostapi::kObjectPolygon:
      if ((stateBits & hostapi::kObjStateBitHidden) == 0 && editorVisible && renderVisible &&
          (!exporter.updateMode || included ||
           (exporter.updateSet.empty() && !exporter.syncMode))) {
        // The mesh accounts for the half of the share its children leave it,
        // or for all of it without children (the walk hands it over on exit).
        exportPolygonObject(exporter, object, tags,
                            countChildren(*object) > 0 ? progressShare * 0.5f : progressShare);
        childBudget = progressShare * 0.5f;
      }
      break;
    case hostapi::kObjectLight:
      exportLight(exporter, name, object);
      break;
    case hostapi::kObjectHair:
      exportHairCurves(exporter, object, tags);
      break;
    default:
      break;
    }
  }

  // 12. Children.
  if (const std::int32_t n = countChildren(*object); n > 0) {
    const float share = childBudget / static_cast<float>(n);
    for (hostapi::Object *child = object->down(); child; child = child->next())
      exportObject(exporter, child, tags, editorVisible, renderVisible, included, share);
  }

  // 13. Animation, inside the object's group.
  TrackList scaleTracks, rotationTracks, positionTracks;
  for (hostapi::Track *track = object->firstTrack(); track; track = track->next())
    classifyTrack(track, scaleTracks, rotationTracks, positionTracks);
  exportAnimations(exporter, name, scaleTracks, "Scale", rotationOrder, relPos, relRot, relScale);
  exportAnimations(exporter, name, rotationTracks, "Rotation", rotationOrder, relPos, relRot,
                   relScale);
  exportAnimations(exporter, name, positionTracks, "Position", rotationOrder, relPos, relRot,
                   relScale);

  // 14.
  wrapper.endGroup();

  // 15. Use up what is left of this object's share.
  const float rest = progressShare - (exporter.progressValue - valueAtEntry);
  exporter.progressValue += rest;
  if (rest > 0.00001f) {
    api->progress(name, exporter.progressValue);
    exporter.reportStatus(nullptr, exporter.progressValue);
  }
}

// ---------------------------------------------------------------- report helpers
// Defined here, next to their main user, so that every translator can call
// them without depending on the exporter's flows.

namespace {

// A name as it may appear in a console line: control bytes escaped, long
// names cut (at a character boundary) to keep the line readable.
std::string consoleName(const char *text) {
  constexpr std::size_t kShown = 60;
  char shown[kShown + 1];
  const bool cut = copyNameShortened(shown, sizeof shown, text);
  std::string out = "\"";
  for (const char *p = shown; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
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

} // namespace

kelScene_api *Exporter::sceneApi() const {
  return wrapper ? wrapper->getApi() : nullptr;
}

void Exporter::noteShortenedName(const char *what, const char *shortened,
                                 std::size_t originalLength) {
  ++report.namesShortened;
  report.warnings.push_back(std::string(what ? what : "element") + " name of " +
                            std::to_string(originalLength) + " bytes shortened to " +
                            std::to_string(std::strlen(shortened)) +
                            " bytes: " + consoleName(shortened));
}

void Exporter::reportStatus(const char *text, float value) {
  hostapi::Host *h = hostapi::host();
  if (!h)
    return;
  double percent = static_cast<double>(value) * 100.0;
  if (!(percent >= 0))
    percent = 0;
  if (percent > 100)
    percent = 100;
  if (text)
    statusName_ = text;
  if (percent < static_cast<double>(statusHold_) * 100.0)
    percent = std::min(static_cast<double>(statusHold_) * 100.0, 100.0);
  const int whole = static_cast<int>(percent);
  if (whole == lastStatusPercent_)
    return;
  lastStatusPercent_ = whole;
  h->statusSetText(statusName_);
  h->statusSetBar(percent);
}

void Exporter::reportStatusWithin(float value) {
  if (!(value >= 0))
    return;
  statusHold_ = std::max(statusHold_, value);
  reportStatus(nullptr, value);
}
