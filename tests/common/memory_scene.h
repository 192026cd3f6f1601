// An in-memory document, an exporter on it and, once opened, a wrapper whose
// text scene writer writes into memory. Needs the in-memory host (memhost),
// the exporter state's header and the scene file output (scenefile).
#pragma once

#include "c4dloader.h"
#include "kelSceneapi_oo.h"
#include "memhost.h"
#include "memory_writer.h"

#include <cstddef>
#include <memory>
#include <string>

namespace testsupport {

struct MemoryScene {
  memhost::MemDocument doc;
  Exporter exporter;
  MemoryFactory factory;
  std::unique_ptr<kel::kelSceneapi_oo> wrapper;
  std::size_t start = 0;

  MemoryScene() { exporter.document = &doc; }
  // Makes the wrapper; output() then returns what follows its banner and
  // version line.
  void open() {
    wrapper = std::make_unique<kel::kelSceneapi_oo>(factory);
    exporter.wrapper = wrapper.get();
    start = factory.text().size();
  }
  std::string output() { return factory.text().substr(start); }
};

} // namespace testsupport
