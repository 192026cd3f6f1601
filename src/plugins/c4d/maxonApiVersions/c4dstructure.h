// The object walk: one group per host object with its name, progress lines,
// flags and local transform; caches and children nested; texture tags handed
// down the tree.
#pragma once

#include "c4dcontext.h"
#include "hostapi.h"

void exportObject(ExporterState &exporter, hostapi::Object *object, const TextureTagList &tags,
                  bool editorVisible, bool renderVisible, bool included, float progressShare);
