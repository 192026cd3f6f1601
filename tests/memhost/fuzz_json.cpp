// Fuzz entry for the JSON document loader, through the export: any bytes
// must either be refused with a message or load into a document whose
// export, written by the text scene writer into memory, reads back with our
// reader of the format.
#include "c4dloader.h"
#include "kelSceneapi_oo.h"
#include "memhost_json.h"
#include "memory_writer.h"
#include "vdx_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  memhost::LoadResult loaded = memhost::loadDocumentString(text, {}, "fuzz.json");
  if (!loaded) {
    if (loaded.error.rfind("fuzz.json:", 0) != 0)
      __builtin_trap();
    return 0;
  }
  testsupport::MemoryFactory factory;
  Exporter exporter;
  exporter.document = loaded.document.get();
  kel::kelSceneapi_oo wrapper(factory);
  exporter.wrapper = &wrapper;
  exporter.exportDocument(loaded.document.get());
  const std::string scene = factory.text();
  const kel::vdx::ParseResult read = kel::vdx::parse(scene);
  if (!read.ok()) {
    std::fprintf(stderr, "the export does not read back: at byte %zu: %s\n", read.error.offset,
                 read.error.message.c_str());
    __builtin_trap();
  }
  return 0;
}
