// Shared fixture of the structure tests: an in-memory document, an exporter
// on it and a wrapper whose text scene writer writes into memory.
#pragma once

#include "memhost.h"
#include "memory_scene.h"
#include "read_back.h"
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace structtest {

using testsupport::MemoryFactory;

// The in-memory document and exporter with the wrapper open on the memory
// writer (tests/common/memory_scene.h).
struct Scene : testsupport::MemoryScene {
  Scene() { open(); }
  // The output read back; fails the test when it does not parse.
  kel::vdx::Node parsed() { return testsupport::readBack(output()); }
};

// ---------------------------------------------------------------- expected text

inline std::string progressLine(const std::string &name, float value) {
  char line[1200];
  std::snprintf(line, sizeof line, "progress \"%s\" %.3f\n\n", name.c_str(),
                static_cast<double>(value));
  return line;
}
inline std::string groupOpen(const std::string &name) {
  return "\ngroup \"" + name + "\" {\n";
}
inline std::string transformLine(const std::vector<double> &m) {
  std::string line = "transform";
  char number[64];
  for (double v : m) {
    std::snprintf(number, sizeof number, " %g", static_cast<double>(static_cast<float>(v)));
    line += number;
  }
  return line + "\n";
}
inline const std::string kIdentity =
    transformLine({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
inline const std::string kMirror = transformLine({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1});

// ---------------------------------------------------------------- documents

// A polygon object holding one triangle, enough for a mesh.
inline memhost::MemObject &addTriangle(memhost::MemDocument &doc, const std::string &name,
                                       memhost::MemObject *parent = nullptr) {
  memhost::MemObject &object = doc.addObject(hostapi::kObjectPolygon, name, parent);
  object.setPoints({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  object.setPolygons({{0, 1, 2, 2}});
  return object;
}

// ---------------------------------------------------------------- reading back

// The group of that name anywhere below `node`, or null.
inline const kel::vdx::Node *findGroup(const kel::vdx::Node &node, const std::string &name) {
  for (const kel::vdx::Node *group : node.findAll(kel::vdx::Kind::Group))
    if (group->name() == name)
      return group;
  return nullptr;
}
// Whether the group directly holds a scene object (a mesh of its own).
inline bool meshed(const kel::vdx::Node &root, const std::string &group) {
  const kel::vdx::Node *node = findGroup(root, group);
  EXPECT_NE(node, nullptr) << "no group " << group;
  return node && node->child(kel::vdx::Kind::Object) != nullptr;
}
// The names of the groups directly inside a group, in order.
inline std::vector<std::string> childGroups(const kel::vdx::Node &group) {
  std::vector<std::string> names;
  for (const kel::vdx::Node *child : group.childrenOf(kel::vdx::Kind::Group))
    names.emplace_back(child->name());
  return names;
}

} // namespace structtest
