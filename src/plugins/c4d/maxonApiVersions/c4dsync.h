// Live sync: while it is on, every change of the active document reaches the
// renderer that shows it as an Update that carries only what changed.
//
// The sync keeps, for every object of the document as last sent, the host's
// change counters and the values that decide what an Update must carry; a
// change message compares the document with that picture:
// - an object whose data, tags or generated geometry changed, a new object,
//   and every mesh that carries a changed material goes into the update set
//   (its mesh is sent again);
// - an object whose matrix or visibility alone changed sends no mesh: its
//   group and transform travel with the hierarchy, which every Update sends
//   whole (so a removed object is simply absent from it);
// - nothing changed, nothing is sent.
#pragma once

#include "hostapi.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// What one comparison found.
struct SyncChanges {
  std::set<std::uint64_t> updateSet;  // objects whose meshes go again
  std::vector<std::string> meshNames; // the polygon objects among them, walk order
  std::int64_t transforms = 0;        // objects whose matrix alone changed
  std::int64_t visibility = 0;        // objects whose visibility changed
  std::int64_t added = 0;
  std::int64_t removed = 0;
  bool any() const { return !updateSet.empty() || transforms > 0 || visibility > 0 || removed > 0; }
  // "1 mesh (Cube), 3 transforms", the parts that are not zero.
  std::string summary() const;
};

// How one Update of the sync went: delivered, or why not (empty: no running
// renderer shows the scene any more).
struct SyncDelivery {
  SyncDelivery(bool ok = true) : delivered(ok) {} // NOLINT: a plain yes or no
  explicit SyncDelivery(std::string reason) : delivered(false), why(std::move(reason)) {}
  bool delivered;
  std::string why;
};

class LiveSync {
public:
  // Sends one Update of what changed and says whether the renderer took it.
  using Sender = std::function<SyncDelivery(hostapi::Document *, const SyncChanges &)>;
  explicit LiveSync(Sender send) : send_(std::move(send)) {}
  LiveSync(const LiveSync &) = delete;
  LiveSync &operator=(const LiveSync &) = delete;

  bool on() const { return on_; }
  // The command: turns the sync on, or off when it is on.
  void toggle(hostapi::Document *doc) {
    if (on_)
      turnOff("turned off");
    else
      turnOn(doc);
  }
  // Takes the document as the renderer now shows it and starts listening.
  void turnOn(hostapi::Document *doc);
  // Stops; `why` goes to the console.
  void turnOff(const std::string &why);
  // Stops because an Update was not delivered: the console says when (the
  // time of day) and why.
  void giveUp(const std::string &why);
  // A change message: sends an Update with what changed, if anything did.
  // A message that arrives while an Update is being sent is gathered into
  // the next one, sent as soon as this one is done.
  void documentChanged(hostapi::Document *doc);

  // The comparison alone, without sending (the document against the picture
  // kept by the last send).
  SyncChanges compare(hostapi::Document *doc) const;

private:
  struct ObjectState {
    std::uint32_t data = 0; // the object's data and cache counters
    // Its tags in order, each with its counter: a tag added, removed or
    // edited shows.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tags;
    hostapi::Matrix ml;      // local matrix
    std::int32_t editor = 0; // editor and render visibility, hidden bit
    std::int32_t render = 0;
    bool hidden = false;
    bool polygon = false;
    bool meshSent = false;                // the renderer holds its mesh
    std::vector<std::uint64_t> materials; // its own and inherited, by guid
    std::string name;
  };
  struct Picture {
    std::unordered_map<std::uint64_t, ObjectState> objects;
    std::unordered_map<std::uint64_t, std::uint32_t> materials; // counters with shaders
    std::vector<std::uint64_t> order;                           // walk order
  };
  Picture take(hostapi::Document *doc) const;
  SyncChanges compare(const Picture &now) const;
  void sendChanges(hostapi::Document *doc);

  Sender send_;
  Picture picture_;
  bool on_ = false;
  bool busy_ = false;
  bool pending_ = false;
};
