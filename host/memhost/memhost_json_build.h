// Building the in-memory host's document from the parsed JSON: every node,
// parameter, tag and track at the place of its JSON object, references
// resolved once every node exists.
#pragma once

#include "memhost_json_parse.h"

#include <memory>
#include <string>
#include <vector>

namespace memhost::jsonload {

class Loader;

class DocumentBuilder final : public ElementSink {
public:
  // `baseFolder` resolves a relative "folder" of the document; `packed`
  // holds the bulk arrays the parser read.
  DocumentBuilder(MemDocument &doc, std::string baseFolder, Packed &packed);
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder &) = delete;
  DocumentBuilder &operator=(const DocumentBuilder &) = delete;

  // One element of a top-level list. Throws Fail to refuse it.
  void element(int section, const json &j, std::size_t index) override;
  // The rest of the document, checked in the same order as a document
  // loaded all at once, so the first problem named is the same. Throws Fail
  // to refuse it.
  void finish(const json &root, const Streamed &streamed);
  // What finish left out instead of refusing (a selection entry that names
  // no node).
  const std::vector<Fail> &warnings() const;

private:
  std::unique_ptr<Loader> loader_;
};

} // namespace memhost::jsonload
