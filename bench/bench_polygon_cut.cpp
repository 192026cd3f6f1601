// The cuts of concave faces of more than four corners, on the faces of asset
// files: the importer's (cut), ear clipping alone (ears) and the GLU
// tessellator alone (glu, positive winding rule). One cut per process run:
//
//   bench_polygon_cut cut|ears|glu [--repeat N] MODEL...
//
// prints the faces cut, the microseconds per face (all faces cut N times),
// and what the cuts hold: triangles, triangles facing away from the face's
// normal, triangles short of corners - 2, faces not cleanly cut, and the
// area facing the normal against the faces' own (vector) area.
#include "polygon_cut.h"

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using hostapi::Vector;

Vector sub(const Vector &a, const Vector &b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector cross(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vector &a, const Vector &b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector newell(const std::vector<Vector> &c) {
  Vector n{0, 0, 0};
  for (std::size_t i = 0; i < c.size(); ++i) {
    const Vector &u = c[i], &w = c[(i + 1) % c.size()];
    n = {n.x + (u.y - w.y) * (u.z + w.z), n.y + (u.z - w.z) * (u.x + w.x),
         n.z + (u.x - w.x) * (u.y + w.y)};
  }
  return n;
}

} // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "cut" && mode != "ears" && mode != "glu")) {
    std::fprintf(stderr, "usage: bench_polygon_cut cut|ears|glu [--repeat N] MODEL...\n");
    return 2;
  }
  int repeat = 100, first = 2;
  if (argc > 3 && std::strcmp(argv[2], "--repeat") == 0) {
    repeat = std::max(1, std::atoi(argv[3]));
    first = 4;
  }
  // The importer's faces: corners in the host's frame (z mirrored).
  std::vector<std::vector<Vector>> faces;
  for (int a = first; a < argc; ++a) {
    Assimp::Importer importer;
    const aiScene *scene = importer.ReadFile(argv[a], 0);
    if (!scene)
      continue;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
      const aiMesh *mesh = scene->mMeshes[m];
      for (unsigned f = 0; mesh && mesh->mFaces && f < mesh->mNumFaces; ++f) {
        const aiFace &face = mesh->mFaces[f];
        if (face.mNumIndices < 5)
          continue;
        std::vector<Vector> c;
        for (unsigned k = 0; k < face.mNumIndices; ++k) {
          const aiVector3D &v = mesh->mVertices[face.mIndices[k]];
          c.push_back({v.x, v.y, 0.0 - v.z});
        }
        if (!assetimport::isConvexPolygon(c))
          faces.push_back(std::move(c));
      }
    }
  }
  std::size_t triangles = 0, backward = 0, shortOf = 0, unclean = 0;
  double facing = 0, own = 0, away = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeat; ++r)
    for (const std::vector<Vector> &c : faces) {
      const assetimport::PolygonCut cut = mode == "glu"    ? assetimport::cutPolygonByTessellator(c)
                                          : mode == "ears" ? assetimport::cutPolygonByEars(c)
                                                           : assetimport::cutPolygon(c);
      if (r > 0)
        continue;
      const Vector n = newell(c);
      const double len = std::sqrt(dot(n, n));
      own += 0.5 * len;
      triangles += cut.triangles.size();
      shortOf += c.size() - 2 - std::min(c.size() - 2, cut.triangles.size());
      unclean += !cut.clean;
      for (const auto &t : cut.triangles) {
        const double a =
            0.5 * dot(cross(sub(c[t[1]], c[t[0]]), sub(c[t[2]], c[t[0]])), n) / (len > 0 ? len : 1);
        if (a < -1e-9 * len) {
          ++backward;
          away -= a;
        } else {
          facing += a;
        }
      }
    }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu faces, %.3f us per face; triangles %zu, facing away %zu (area %.4g), "
              "short of corners - 2 %zu, not clean %zu; area facing the normal %.6g, the faces' "
              "own %.6g\n",
              mode.c_str(), faces.size(), 1e6 * seconds / double(repeat * faces.size()), triangles,
              backward, away, shortOf, unclean, facing, own);
  return 0;
}
