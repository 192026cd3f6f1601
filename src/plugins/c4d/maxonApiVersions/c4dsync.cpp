/*
 * Decides what an Update must carry by comparing two snapshots of the document, and keeps the
 * snapshot in step with what was delivered. turnOn takes the first snapshot; after that
 * documentChanged runs sendChanges, which takes a new one, compares it, calls the sender and
 * stores the new one only once the Update is delivered. A failed delivery turns the sync off
 * through giveUp. Counters are only tested for being different, so their size and direction carry
 * no meaning.
 */
#include "c4dsync.h"

#include "c4dcontext.h"
#include "host_ids.h"

#include <ctime>

namespace {

void consoleLine(const std::string &text) {
  if (hostapi::Host *h = hostapi::host())
    h->consolePrint(text);
}

// A material's counter together with those of its shaders (nested shaders
// included), so that an edit of a shader counts as an edit of its material.
std::uint32_t shaderCounters(const hostapi::Node *shader, int depth) {
  std::uint32_t sum = 0;
  // Siblings are followed by the loop and nested shaders by recursion; the depth limit bounds the
  // recursion, so shaders nested 64 levels down no longer count. The unsigned sum may wrap, which
  // is harmless for a test of inequality.
  for (; shader && depth < 64; shader = shader->next())
    sum += shader->getDirty(hostapi::kDirtyData) + shaderCounters(shader->down(), depth + 1);
  return sum;
}

std::uint32_t materialCounter(hostapi::Material &material) {
  return material.getDirty(hostapi::kDirtyData) + shaderCounters(material.firstShader(), 0);
}

std::int32_t intParam(const hostapi::Node &node, std::int32_t id, std::int32_t fallback) {
  std::int32_t value = fallback;
  return node.getInt(id, value) ? value : fallback;
}

// Visibility mode 0 shows, 1 hides, anything else inherits the parent's.
bool shown(std::int32_t mode, bool parentShown) {
  return mode == 0 ? true : mode == 1 ? false : parentShown;
}

} // namespace

std::string SyncChanges::summary() const {
  std::string text;
  auto part = [&text](std::int64_t n, const char *one, const char *many) {
    if (n == 0)
      return;
    if (!text.empty())
      text += ", ";
    text += std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const auto meshes = static_cast<std::int64_t>(meshNames.size());
  // The names must follow the mesh count directly, before the next part adds its comma: meshes A
  // and B with one moved object give "2 meshes (A, B), 1 transform".
  part(meshes, "mesh", "meshes");
  if (meshes > 0) {
    std::string names;
    for (const std::string &name : meshNames)
      names += (names.empty() ? "" : ", ") + name;
    text += " (" + names + ")";
  }
  part(transforms, "transform", "transforms");
  part(visibility, "visibility change", "visibility changes");
  part(removed, "object removed", "objects removed");
  return text.empty() ? "nothing changed" : text;
}

LiveSync::Picture LiveSync::take(hostapi::Document *doc) const {
  Picture picture;
  if (!doc)
    return picture;
  for (hostapi::Material *m = doc->firstMaterial(); m;) {
    picture.materials[m->guid()] = materialCounter(*m);
    hostapi::Node *next = m->next();
    m = next ? next->toMaterial() : nullptr;
  }
  struct Frame {
    hostapi::Object *object;
    std::vector<std::uint64_t> materials; // inherited from above
    bool editor, render;
  };
  std::vector<Frame> stack;
  std::vector<hostapi::Object *> top;
  for (hostapi::Object *o = doc->firstObject(); o; o = o->next())
    top.push_back(o);
  // Pushed last to first, so that the first object is popped first. With A (child C) and B at the
  // top, the stack yields A, C, B: a parent comes before its children and siblings keep their
  // order.
  for (auto it = top.rbegin(); it != top.rend(); ++it)
    stack.push_back({*it, {}, true, true});
  while (!stack.empty()) {
    // Moved out rather than referenced, because the pop destroys the entry and later pushes may
    // reallocate the stack.
    Frame frame = std::move(stack.back());
    stack.pop_back();
    hostapi::Object &object = *frame.object;
    ObjectState state;
    state.data = object.getDirty(hostapi::kDirtyData | hostapi::kDirtyCache);
    state.ml = object.getMl();
    // An object without the parameter gets mode 0, which shown() takes as visible even below a
    // hidden parent.
    state.editor = intParam(object, hostapi::kObjEditorVisibility, 0);
    state.render = intParam(object, hostapi::kObjRenderVisibility, 0);
    state.hidden = (object.stateBits() & hostapi::kObjStateBitHidden) != 0;
    state.polygon = object.getType() == hostapi::kObjectPolygon;
    state.name = object.getName().bytes();
    state.materials = frame.materials;
    for (hostapi::Tag *tag = object.firstTag(); tag;) {
      state.tags.emplace_back(tag->guid(), tag->getDirty(hostapi::kDirtyData));
      hostapi::Material *material = nullptr;
      if (tag->getType() == hostapi::kTagTexture) {
        material = tag->material();
      } else if (tag->getType() == hostapi::kTagHairMaterial) {
        hostapi::Node *linked = nullptr;
        if (tag->getLink(hostapi::kHairTagMaterial, doc, linked) && linked)
          material = linked->toMaterial();
      }
      if (material)
        state.materials.push_back(material->guid());
      hostapi::Node *next = tag->next();
      tag = next ? next->toTag() : nullptr;
    }
    const bool editor = shown(state.editor, frame.editor);
    const bool render = shown(state.render, frame.render);
    // At this point the flag only says that the mesh would go out if the object were sent.
    // sendChanges corrects it for objects outside the update set; turnOn keeps it as it is, taking
    // every such mesh as held by the renderer.
    state.meshSent = state.polygon && editor && render && !state.hidden;
    // The generated geometry belongs to its generator: its counters are in
    // the generator's cache counter, and its meshes go with it.
    std::vector<hostapi::Object *> children;
    for (hostapi::Object *child = object.down(); child; child = child->next())
      children.push_back(child);
    // Each child gets a copy of the full material list, so this has to come before the state is
    // moved away below.
    for (auto c = children.rbegin(); c != children.rend(); ++c)
      stack.push_back({*c, state.materials, editor, render});
    picture.order.push_back(object.guid());
    picture.objects.emplace(object.guid(), std::move(state));
  }
  return picture;
}

SyncChanges LiveSync::compare(hostapi::Document *doc) const {
  return compare(take(doc));
}

SyncChanges LiveSync::compare(const Picture &now) const {
  SyncChanges changes;
  for (std::uint64_t guid : now.order) {
    const ObjectState &state = now.objects.at(guid);
    const auto before = picture_.objects.find(guid);
    bool resend = false;
    if (before == picture_.objects.end()) {
      ++changes.added;
      resend = true;
    } else {
      const ObjectState &was = before->second;
      // Tags and materials are compared as sequences, so a mere change of order also sends the
      // mesh again.
      resend = state.data != was.data || state.tags != was.tags || state.materials != was.materials;
      for (std::uint64_t material : state.materials) {
        const auto a = now.materials.find(material);
        const auto b = picture_.materials.find(material);
        // A material missing from either snapshot counts as changed.
        if (a == now.materials.end() || b == picture_.materials.end() || a->second != b->second)
          resend = true;
      }
      if (!(state.ml == was.ml))
        ++changes.transforms;
      if (state.editor != was.editor || state.render != was.render || state.hidden != was.hidden) {
        ++changes.visibility;
        // A mesh the renderer never had must go when it shows for the first time.
        if (state.meshSent && !was.meshSent)
          resend = true;
      }
    }
    if (resend) {
      // The set also takes objects that are no polygon objects or are not shown; only meshes that
      // really go out are named.
      changes.updateSet.insert(guid);
      if (state.meshSent)
        changes.meshNames.push_back(state.name);
    }
  }
  for (const auto &[guid, state] : picture_.objects)
    if (now.objects.find(guid) == now.objects.end())
      ++changes.removed;
  return changes;
}

void LiveSync::turnOn(hostapi::Document *doc) {
  // Nothing is sent here: the document as it stands becomes the baseline for the next comparison.
  // A null document gives an empty one.
  picture_ = take(doc);
  on_ = true;
  pending_ = false;
  const std::string name = doc ? documentSceneName(*doc) : std::string("untitled");
  consoleLine("Trevask Live sync: on; every change of \"" + name +
              "\" goes to the renderer that shows it.");
}

void LiveSync::turnOff(const std::string &why) {
  if (!on_)
    return;
  on_ = false;
  pending_ = false;
  consoleLine("Trevask Live sync: off" + (why.empty() ? std::string(".") : ": " + why + "."));
}

void LiveSync::giveUp(const std::string &why) {
  if (!on_)
    return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char clock[16] = "";
  // If the local time cannot be had, the text stays empty and the message is still written.
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  on_ = false;
  pending_ = false;
  consoleLine(std::string("Trevask Live sync: off at ") + clock + ": " + why + ".");
}

void LiveSync::documentChanged(hostapi::Document *doc) {
  if (!on_ || !doc)
    return;
  // Sending may bring another change message back into this method. The nested call only leaves a
  // mark, and the outer loop does the work. The flags are plain bools, so calls must come from one
  // thread.
  if (busy_) {
    pending_ = true;
    return;
  }
  busy_ = true;
  do {
    // Cleared before the send; clearing it afterwards would lose a message that arrived meanwhile.
    // The loop also ends when the sync is turned off during the send.
    pending_ = false;
    sendChanges(doc);
  } while (on_ && pending_);
  busy_ = false;
}

void LiveSync::sendChanges(hostapi::Document *doc) {
  // The picture is taken before the send: whatever changes while it runs
  // differs from it and goes with the next one.
  Picture now = take(doc);
  SyncChanges changes = compare(now);
  if (!changes.any()) {
    picture_ = std::move(now);
    return;
  }
  const SyncDelivery delivery = send_(doc, changes);
  if (!delivery.delivered) {
    giveUp(delivery.why.empty() ? "the renderer showing \"" + documentSceneName(*doc) + "\" is gone"
                                : delivery.why);
    return;
  }
  // The renderer now holds the meshes just sent; the others stay as they were.
  for (auto &[guid, state] : now.objects) {
    if (changes.updateSet.count(guid))
      continue;
    // A mesh that was sent and then hidden keeps its true flag, so showing it again sends only the
    // visibility. If it is edited while hidden, it enters the update set, keeps the false from
    // take, and its mesh goes out when it is shown again.
    const auto before = picture_.objects.find(guid);
    if (before != picture_.objects.end())
      state.meshSent = before->second.meshSent;
  }
  picture_ = std::move(now);
}
