// A document read again from its file, made to look to the plugin as the
// same document edited: what is the same keeps its identity (guid) and its
// change counters, what changed has the right counter counted up, and what
// is new or gone is simply new or gone. The host program's --watch uses it,
// so that the plugin sees the events the real host would send.
#pragma once

#include "memhost.h"

namespace memhost {

struct ReloadSummary {
  int matched = 0; // objects found again
  int added = 0;
  int removed = 0;
  int dataChanged = 0; // objects whose data, tags or cache changed
  int matrixChanged = 0;
  int materialsChanged = 0;
};

// Matches the objects of `reloaded` to those of `previous` by their guid
// where the document gave one (guids below 2^32; automatic ones follow the
// creation order and say nothing across loads), else by their path of names
// (the n-th child of that name below the same parent); materials and layers
// by name. Each match takes over the earlier node's guid and counters and
// counts a change where the content differs. `reloaded` must not be in use
// by anyone yet.
ReloadSummary carryOver(const MemDocument &previous, MemDocument &reloaded);

} // namespace memhost
