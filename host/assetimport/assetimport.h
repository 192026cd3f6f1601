// The asset importer: reads 3D asset files (glTF, FBX, Collada, OBJ, PLY,
// 3DS, STL and every other format the asset library reads) into an in-memory
// host document, held the way the host holds its own documents:
//
// - the node hierarchy as objects with local matrices (the asset library's
//   right-handed frame is turned into the host's left-handed one by
//   mirroring z, so the exporter's mirror gives back the file's coordinates);
// - the file's unit and up axis turned into the host's centimetres and +Y
//   up once, by an object at the top of the hierarchy;
// - meshes as polygon objects: triangles (c equal to d), quadrangles as they
//   come, larger convex polygons split into a fan of quadrangles and a
//   triangle, concave ones cut into triangles by ear clipping; no welding of
//   points;
// - the meshes of one node as one polygon object, with one polygon
//   selection per material and texture tags restricted to them;
// - texture coordinates as a UVW tag, normals as per-corner normals;
// - materials as standard materials (colour, specular, a diffuse bitmap;
//   embedded textures written as files);
// - cameras and point, spot, directional and area lights;
// - node animation as position, rotation and scale tracks.
//
// A file the asset library refuses is refused with its reason and the file's
// name.
#pragma once

#include "memhost.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace assetimport {

// Progress of one import, from 0 to 1. Called on the importing thread only.
using ProgressFunction = std::function<void(double fraction)>;

struct ImportOptions {
  ProgressFunction progress;
  // Seconds between progress calls while the asset library reads the file.
  double progressInterval = 0.05;
  // Read the file in a child process, so that a reader that crashes or never
  // returns on a damaged file costs a refusal, not the program.
  bool isolate = true;
  // Hand the bulk arrays over through a room of memory shared with the
  // reading process; without it (or where the system gives none) they go
  // through the pipe.
  bool sharedRoom = true;
  // Longest wait for the reading process; 0: 15 s plus a second for every
  // MB of the file.
  double timeoutSeconds = 0;
  // Centimetres per file unit for every format; 0: the file's own unit
  // (glTF, X3D, Collada and IFC in metres, FBX by its unit scale factor,
  // every other format in centimetres).
  double unitScale = 0;
  // The file's up axis ("+Z", "-Y", ...), turned to +Y; empty: as the file
  // says (+Y when it says nothing).
  std::string upAxis;
  // Where textures embedded in the file are written (made only when the
  // file has some); empty: defaultTextureFolder(path). Each goes into this
  // folder itself, through the safe write: a name taken by a file that is not
  // this run's (unless it holds the same bytes) or a link is kept, and the
  // texture gets the next free name ("wood_2.png"), with a warning; a name
  // longer than 120 bytes is shortened.
  std::string textureFolder;
};

struct ImportStats {
  std::size_t objects = 0;
  std::size_t polygonObjects = 0;
  std::size_t points = 0;
  std::size_t polygons = 0;
  std::size_t materials = 0;
  std::size_t textures = 0; // bitmap shaders
  std::size_t cameras = 0;
  std::size_t lights = 0;
  std::size_t tracks = 0;
  std::size_t keys = 0;
  double readSeconds = 0;    // the asset library reading the file
  double convertSeconds = 0; // building the host document
  // Bytes held by the document's bulk arrays (points, polygons, normals,
  // UVW corners).
  std::size_t bulkBytes = 0;
  // What was left out or changed, one line each; beside each (same index)
  // its stable code ("import-skin-left-out") and the node, material or file
  // it concerns (empty: none).
  std::vector<std::string> warnings;
  std::vector<std::string> warningCodes;
  std::vector<std::string> warningObjects;
  void addWarning(std::string code, std::string line, std::string object) {
    warnings.push_back(std::move(line));
    warningCodes.push_back(std::move(code));
    warningObjects.push_back(std::move(object));
  }
  // What the import assumed: the unit and factor, the up axis.
  std::vector<std::string> notes;
  // The same in figures: the unit the file was taken to be in, why, the
  // centimetres per file unit, the file's up axis ("+Z") and whether it was
  // turned to +Y.
  std::string unit;
  std::string unitSource;
  double unitFactor = 1;
  std::string upAxis = "+Y";
  // Embedded textures written, and the document's start time (the earliest
  // key of the imported animation; 0 without one).
  std::size_t texturesWritten = 0;
  double startSeconds = 0;
};

struct ImportResult {
  std::unique_ptr<memhost::MemDocument> document; // null when refused
  std::string error;                              // "cannot import \"FILE\": reason" when refused
  ImportStats stats;
  bool ok() const { return document != nullptr; }
};

ImportResult importAsset(const std::string &path, const ImportOptions &options = {});

// The form of the host program's document loaders: the document, or null
// with the reason in `error`.
std::unique_ptr<memhost::MemDocument> loadAssetDocument(const std::string &path,
                                                        std::string &error);

// The folder for the embedded textures of a model read for a command that
// writes no scene file beside which they could go (Render, Update, a scene
// on standard output or a device): `<cache>/<model name>_textures`, where
// <cache> is $XDG_CACHE_HOME/c4dhost_run, else ~/.cache/c4dhost_run, else
// `c4dhost_run-<uid>` in the temporary folder, which must be this user's
// own and closed to others (mode 700; made so when missing), or the import
// is refused with the reason.
std::string defaultTextureFolder(const std::string &modelPath);
// The folder beside a scene file: `<folder>/<scene name>_textures`.
std::string textureFolderFor(const std::string &scenePath);

// The file extensions the asset library reads, lower case with the dot
// (".obj", ".gltf", ...).
const std::vector<std::string> &assetExtensions();
// True when the path ends in one of them (any case).
bool isAssetFile(const std::string &path);

// Rotation helpers, exposed for tests: the rotation vector (radians, the
// host's heading-pitch-bank order 6) of a host rotation matrix (axes only,
// orthonormal), and the equivalent of `v` nearest to `previous`.
hostapi::Vector rotationFromAxes(const hostapi::Matrix &m);
hostapi::Vector nearestRotation(const hostapi::Vector &v, const hostapi::Vector &previous);

} // namespace assetimport
