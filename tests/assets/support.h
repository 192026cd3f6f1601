// Helpers of the asset importer tests: a temporary folder, files written by
// the tests, and lookups in the imported document.
#pragma once

#include "assetimport.h"
#include "files.h"
#include "find_object.h"
#include "matrix_checks.h"
#include "memhost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace assettest {

namespace fs = std::filesystem;

using testsupport::TempDir;

// A model of the installed asset test corpus.
inline std::string corpus(const std::string &rel) {
  return std::string(ASSET_CORPUS_DIR) + "/" + rel;
}

// Skips the test when the corpus does not hold the model.
#define REQUIRE_CORPUS(rel)                                                                        \
  if (!std::filesystem::exists(assettest::corpus(rel)))                                            \
  GTEST_SKIP() << assettest::corpus(rel) << " is not installed (assimp-testmodels)"

// Writes the bytes as the whole file and returns its path.
inline std::string write(const fs::path &path, const std::string &bytes) {
  return testsupport::writeFile(path, bytes);
}

// The object of that name anywhere in the tree (pre-order), or null.
inline memhost::MemObject *find(const memhost::MemDocument &doc, const std::string &name) {
  return testsupport::findObject(doc, name);
}

inline std::vector<memhost::MemTag *> tagsOf(const memhost::MemObject &o, std::int32_t type) {
  std::vector<memhost::MemTag *> out;
  for (memhost::MemTag *t : o.tags())
    if (t->getType() == type)
      out.push_back(t);
  return out;
}

inline std::string text(const hostapi::Node &node, std::int32_t id) {
  hostapi::String s;
  node.getString(id, s);
  return s.bytes();
}

struct Poly {
  std::int32_t a, b, c, d;
  friend bool operator==(const Poly &, const Poly &) = default;
};

inline std::vector<Poly> polygons(const memhost::MemObject &o) {
  std::vector<Poly> out;
  for (int i = 0; i < o.polygonCount(); ++i) {
    const hostapi::Polygon &p = o.polygons()[i];
    out.push_back({p.a, p.b, p.c, p.d});
  }
  return out;
}

inline void PrintTo(const Poly &p, std::ostream *os) {
  *os << "(" << p.a << " " << p.b << " " << p.c << " " << p.d << ")";
}

// Imports or fails the test with the importer's reason.
inline std::unique_ptr<memhost::MemDocument>
importOk(const std::string &path, assetimport::ImportStats *stats = nullptr,
         const assetimport::ImportOptions &options = {}) {
  assetimport::ImportResult r = assetimport::importAsset(path, options);
  EXPECT_TRUE(r.ok()) << r.error;
  if (stats)
    *stats = r.stats;
  return std::move(r.document);
}

// At the file's own scale (one file unit, one centimetre), so that the
// matrices read as they stand in the file.
inline assetimport::ImportOptions fileScale() {
  assetimport::ImportOptions o;
  o.unitScale = 1;
  return o;
}

using testsupport::axesMatrix;
using testsupport::expectNear;

// Standard base64, for glTF buffers written inline.
inline std::string base64(const std::string &bytes) {
  static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                       (unsigned char)bytes[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

template <class T> std::string bytesOf(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

} // namespace assettest
