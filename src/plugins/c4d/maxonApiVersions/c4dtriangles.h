// Mesh extraction (one scene object per material part), lights as emissive
// octahedra, and hair objects as curve sets.
#pragma once

#include "c4dcontext.h"
#include "hostapi.h"

#include <cstdint>

// `progressShare`: the part of the progress range the mesh accounts for,
// starting at the exporter's `progressValue`. Parts of at least
// kPartProgressPolygons polygons show their way through it on the host's
// status bar (0: no reports); the scene output is the same either way.
constexpr std::int32_t kPartProgressPolygons = 100000;
void exportPolygonObject(ExporterState &exporter, hostapi::Object *object,
                         const TextureTagList &tags, float progressShare = 0);
// The same with the object's name as already read from the host (null when
// it has none).
void exportPolygonObject(ExporterState &exporter, hostapi::Object *object, const char *name,
                         const TextureTagList &tags, float progressShare);
void exportLight(ExporterState &exporter, const char *name, hostapi::Object *object);
void exportHairCurves(ExporterState &exporter, hostapi::Object *object, const TextureTagList &tags);
