// Shared fixture of the geometry tests: an in-memory document and host, an
// exporter on them, a scene writer that writes into memory, and builders for
// the host data the mesh, material, light and hair translators read.
#pragma once

#include "c4dloader.h"
#include "c4dmaterials.h"
#include "c4dstructure.h"
#include "c4dtriangles.h"
#include "host_ids.h"
#include "kelSceneapi_oo.h"
#include "memhost.h"
#include "memory_writer.h"
#include "read_back.h"
#include "vdx_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace geomtest {

using hostapi::Matrix;
using hostapi::Polygon;
using hostapi::Vector;
using hostapi::Vector32;
using memhost::MemMaterial;
using memhost::MemObject;
using memhost::MemShader;
using memhost::MemTag;
namespace vdx = kel::vdx;

// The document, the host services (hair library) and an exporter on them.
class GeometryTest : public ::testing::Test {
protected:
  void SetUp() override {
    table_ = hostapi::FunctionTable{21000, 0, &host};
    hostapi::setFunctionTable(&table_);
    exporter.document = &doc;
  }
  void TearDown() override { hostapi::setFunctionTable(nullptr); }

  // Runs `body` with a wrapper on a memory writer and returns what was
  // written after the wrapper's banner and version lines.
  std::string capture(const std::function<void()> &body, bool binaryArrays = true) {
    testsupport::MemoryFactory factory(binaryArrays);
    kel::kelSceneapi_oo wrapper(factory);
    exporter.wrapper = &wrapper;
    const std::size_t start = factory.text().size();
    body();
    exporter.wrapper = nullptr;
    return factory.text().substr(start);
  }

  // The whole document exported (root group, walk and all) and read back.
  vdx::Node exportDocument() {
    return testsupport::readBack(capture([&] { exporter.exportDocument(&doc); }));
  }

  // ---- builders ----

  // A row of `count` unit quadrangles along x: points 0..2count+1.
  MemObject &quadRow(const std::string &name, int count, MemObject *parent = nullptr) {
    MemObject &object = doc.addObject(hostapi::kObjectPolygon, name, parent);
    std::vector<Vector> points;
    std::vector<Polygon> polygons;
    for (int i = 0; i <= count; ++i) {
      points.push_back({double(i), 0, 0});
      points.push_back({double(i), 1, 0});
    }
    for (int i = 0; i < count; ++i)
      polygons.push_back({2 * i, 2 * i + 2, 2 * i + 3, 2 * i + 1});
    object.setPoints(points).setPolygons(polygons);
    return object;
  }

  // A standard material with the colour channel on.
  MemMaterial &standard(const std::string &name, Vector color = {1, 1, 1}) {
    MemMaterial &m = doc.addMaterial(hostapi::kMaterialStandard, name);
    m.setChannel(hostapi::kChannelColor, true).setVector(hostapi::kMatColor, color);
    return m;
  }

  MemTag &textureTag(MemObject &object, const MemMaterial &material,
                     const std::string &restriction = {}) {
    MemTag &tag = object.addTag(hostapi::kTagTexture, "Texture");
    tag.setMaterial(&material);
    if (!restriction.empty())
      tag.setString(hostapi::kTexRestriction, restriction);
    return tag;
  }

  MemTag &selectionTag(MemObject &object, const std::string &name,
                       std::vector<std::pair<int, int>> ranges) {
    MemTag &tag = object.addTag(hostapi::kTagPolygonSelection, name);
    for (auto [a, b] : ranges)
      tag.addRange(a, b);
    return tag;
  }

  memhost::MemDocument doc;
  memhost::MemHost host;
  Exporter exporter;

private:
  hostapi::FunctionTable table_{};
};

// Names the cases of a parameterized test after their `name` field.
struct CaseName {
  template <class P> std::string operator()(const ::testing::TestParamInfo<P> &info) const {
    return info.param.name;
  }
};

// ---- reading back ----

// One scene object with a "triangles" geometry and its material, as read
// back from the file.
struct Part {
  std::string object;
  const vdx::Node *geometry = nullptr;
  const vdx::Node *material = nullptr;
  std::vector<std::string> attributeNames;
  std::vector<float> floats(const char *name) const {
    auto v = geometry ? geometry->floats(name) : std::nullopt;
    return v ? *v : std::vector<float>{};
  }
  std::vector<std::int32_t> ints(const char *name) const {
    auto v = geometry ? geometry->ints(name) : std::nullopt;
    return v ? *v : std::vector<std::int32_t>{};
  }
  bool has(const char *name) const { return geometry && geometry->attribute(name); }
  std::string materialName() const {
    return material ? std::string(material->name()) : std::string();
  }
};

// The parts point into `root`, which must outlive them.
std::vector<Part> parts(vdx::Node &&root) = delete;
inline std::vector<Part> parts(const vdx::Node &root) {
  std::vector<Part> out;
  for (const vdx::Node *object : root.findAll(vdx::Kind::Object)) {
    Part part;
    part.object = std::string(object->name());
    part.geometry = object->child(vdx::Kind::Geometry);
    part.material = object->child(vdx::Kind::Material);
    if (part.geometry)
      for (const vdx::Attribute &a : part.geometry->attributes)
        part.attributeNames.push_back(a.name);
    out.push_back(std::move(part));
  }
  return out;
}

std::string render(const vdx::Node &shader);

// A value in a compact text form: numbers as %g separated by blanks, on or
// off, strings quoted, shaders as type{attributes}, arrays as [count].
inline std::string render(const vdx::Value &value) {
  char number[64];
  std::string out;
  switch (value.type) {
  case vdx::Value::Type::Numbers:
    for (std::size_t i = 0; i < value.numbers.size(); ++i) {
      std::snprintf(number, sizeof number, "%s%g", i ? " " : "", value.numbers[i]);
      out += number;
    }
    return out;
  case vdx::Value::Type::Bool:
    return value.flag ? "on" : "off";
  case vdx::Value::Type::String:
    return "\"" + value.text + "\"";
  case vdx::Value::Type::Shader:
    return value.shader ? render(*value.shader) : "?";
  case vdx::Value::Type::ShaderLink:
    return "!" + (value.shader ? render(*value.shader) : std::string("?"));
  case vdx::Value::Type::Array:
    return "[" + std::to_string(value.numberCount()) + "]";
  default:
    return "";
  }
}

// A captured shader as type{name=value;name=value}.
inline std::string render(const vdx::Node &shader) {
  std::string out = std::string(shader.name()) + "{";
  for (std::size_t i = 0; i < shader.attributes.size(); ++i)
    out += (i ? ";" : "") + shader.attributes[i].name + "=" + render(shader.attributes[i].value);
  return out + "}";
}

// The surface shader of a material block, rendered.
inline std::string surfaceOf(const vdx::Node *material) {
  if (!material)
    return "<no material>";
  const vdx::Attribute *surface = material->attribute("surface");
  return surface ? render(surface->value) : "<no surface>";
}

} // namespace geomtest
