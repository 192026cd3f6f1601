// The embedded textures of an import, written by the importing process.
#pragma once

#include "assetimport.h"
#include "sink.h"

#include <string>

namespace assetimport::detail {

// Writes the embedded textures the sink received into `folder`, made only
// when there are some. Each lies in the folder itself: a path the reading
// process gave outside it refuses the import. A file already there that is
// not this run's is kept, and the texture gets the next free name (the
// document follows, with a warning), unless it holds these very bytes; a
// name too long for the system is shortened. False with the reason; a
// folder made for textures of which none was written is removed again.
bool writeEmbeddedTextures(const std::string &folder, DocumentSink &sink, ImportStats &stats,
                           std::string &error);

} // namespace assetimport::detail
