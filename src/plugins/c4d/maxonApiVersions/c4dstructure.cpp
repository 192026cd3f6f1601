// The object walk.
#include "c4dstructure.h"

#include "c4danimation.h"
#include "c4dcontext.h"
#include "c4dtriangles.h"
#include "host_ids.h"
#include "hostmath.h"
#include "kelScene_api.h"
#include "kelSceneapi_oo.h"

#include <array>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kNameBufferSize =
    std::tuple_size_v<decltype(ExporterState::walkNames)::value_type>;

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

// One object and everything below it. `tags` is the walk's list of the
// texture tags above the object: the object's own join it for its content and
// children and leave it again on the way out.
void walk(ExporterState &exporter, hostapi::Object *object, TextureTagList &tags,
          bool editorVisible, bool renderVisible, bool included, float progressShare) {
  if (!object || !exporter.wrapper)
    return;
  kel::kelSceneapi_oo &wrapper = *exporter.wrapper;
  kelScene_api *api = wrapper.getApi();
  if (!api)
    return;

  // Inclusion in an update: below an included object, or selected itself.
  if (!included && !exporter.updateSet.empty())
    included = exporter.updateSet.count(object->guid()) != 0;

  const float valueAtEntry = exporter.progressValue;

  // What the object says of itself before its content is sent.
  const std::int32_t type = object->getType();
  const hostapi::Matrix local = object->getMl();
  const hostapi::Vector relPos = object->getRelPos();
  const hostapi::Vector relScale = object->getRelScale();
  const hostapi::Vector relRot = object->getRelRot();
  const std::int32_t rotationOrder = object->rotationOrder();
  const std::uint32_t stateBits = object->stateBits();

  // The name, cut to the name buffer.
  // (The host's text stays for the mesh, which takes the whole name.)
  // (The buffer is the walk's for this depth: see ExporterState::walkNames.)
  if (exporter.walkNames.size() <= exporter.walkDepth)
    exporter.walkNames.emplace_back();
  char *name = exporter.walkNames[exporter.walkDepth].data();
  ++exporter.walkDepth;
  struct DepthEntry {
    std::size_t &depth;
    ~DepthEntry() { --depth; }
  } depthEntry{exporter.walkDepth};
  const hostapi::CString text(object->getName().getCStringCopy(4));
  if (!text) {
    std::strcpy(name, "object");
  } else if (copyNameShortened(name, kNameBufferSize, text.get())) {
    exporter.noteShortenedName("object", name, std::strlen(text.get()));
  }
  ++exporter.report.objects;
  // The walk's path for the warnings met below, left again on every way out.
  exporter.objectPath.push_back(name);
  struct PathEntry {
    std::vector<const char *> &path;
    ~PathEntry() { path.pop_back(); }
  } pathEntry{exporter.objectPath};

  api->progress(name, exporter.progressValue);
  exporter.reportStatus(name, exporter.progressValue);

  editorVisible = visibility(*object, hostapi::kObjEditorVisibility, editorVisible);
  renderVisible = visibility(*object, hostapi::kObjRenderVisibility, renderVisible);

  // The object's group with its flags and local transform.
  wrapper.beginGroup(name);
  api->flags(1);
  const std::array<double, 16> m = hostmath::toSceneMatrix(local);
  api->transform(m.data());

  // The object's own texture tags join the list before anything below.
  const std::size_t inherited = tags.size();
  for (hostapi::Tag *tag = object->firstTag(); tag; tag = tag->next())
    classifyTag(tag, nullptr, nullptr, nullptr, tags);
  struct TagsEntry {
    TextureTagList &tags;
    std::size_t size;
    ~TagsEntry() { tags.resize(size); }
  } tagsEntry{tags, inherited};

  // Content: a deformed or generated cache stands for the object.
  const std::int32_t children = countChildren(*object);
  float childBudget = progressShare;
  if (hostapi::Object *deformed = object->deformCache()) {
    walk(exporter, deformed, tags, editorVisible, renderVisible, included, progressShare * 0.5f);
    childBudget = progressShare * 0.5f;
  } else if (hostapi::Object *generated = object->cache()) {
    walk(exporter, generated, tags, editorVisible, renderVisible, included, progressShare * 0.5f);
    childBudget = progressShare * 0.5f;
  } else {
    switch (type) {
    case hostapi::kObjectPolygon:
      if ((stateBits & hostapi::kObjStateBitHidden) == 0 && editorVisible && renderVisible &&
          (!exporter.updateMode || included ||
           (exporter.updateSet.empty() && !exporter.syncMode))) {
        // The mesh accounts for the half of the share its children leave it,
        // or for all of it without children (the walk hands it over on exit).
        exportPolygonObject(exporter, object, text.get(), tags,
                            children > 0 ? progressShare * 0.5f : progressShare);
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

  // Children, sharing what the content left of the object's share.
  if (children > 0) {
    const float share = childBudget / static_cast<float>(children);
    for (hostapi::Object *child = object->down(); child; child = child->next())
      walk(exporter, child, tags, editorVisible, renderVisible, included, share);
  }

  // Animation, inside the object's group (a channel without tracks has none).
  if (hostapi::Track *first = object->firstTrack()) {
    TrackList scaleTracks, rotationTracks, positionTracks;
    for (hostapi::Track *track = first; track; track = track->next())
      classifyTrack(track, scaleTracks, rotationTracks, positionTracks);
    const std::pair<TrackList *, const char *> channels[] = {
        {&scaleTracks, "Scale"}, {&rotationTracks, "Rotation"}, {&positionTracks, "Position"}};
    for (const auto &[channel, label] : channels)
      if (!channel->empty())
        exportAnimations(exporter, name, std::move(*channel), label, rotationOrder, relPos, relRot,
                         relScale);
  }

  wrapper.endGroup();

  // Use up what is left of this object's share.
  const float rest = progressShare - (exporter.progressValue - valueAtEntry);
  exporter.progressValue += rest;
  if (rest > 0.00001f) {
    api->progress(name, exporter.progressValue);
    exporter.reportStatus(nullptr, exporter.progressValue);
  }
}

} // namespace

void exportObject(ExporterState &exporter, hostapi::Object *object, const TextureTagList &tags,
                  bool editorVisible, bool renderVisible, bool included, float progressShare) {
  exporter.walkTags.assign(tags.begin(), tags.end());
  walk(exporter, object, exporter.walkTags, editorVisible, renderVisible, included, progressShare);
}
