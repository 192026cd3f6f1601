// --info: what a document or model holds, without running a command.
#pragma once

#include "document_loaders.h"
#include "memhost.h"

#include <cstdio>
#include <string>

namespace c4dhost {

// Prints the document's counts, units and axis, hierarchy, materials and
// textures (found and missing) on `to`, and returns the same as a JSON
// object (the report's "info").
std::string describeDocument(memhost::MemDocument &doc, const std::string &path,
                             const LoadDetails &load, std::FILE *to);

} // namespace c4dhost
