// The object walk: one group per host object with its name, progress lines,
// flags and local transform; caches and children nested; texture tags handed
// down the tree. Also the tag classifier the mesh translator uses.
#pragma once

#include "hostapi.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class Exporter;

// Texture and hair-material tags handed down the tree; the first entry is
// always empty (null).
using TextureTagList = std::vector<hostapi::Tag *>;
// Selection name -> polygon selection tag.
using SelectionMap = std::map<std::string, hostapi::Tag *>;

void exportObject(Exporter &exporter, hostapi::Object *object, TextureTagList tags,
                  bool editorVisible, bool renderVisible, bool included, float progressShare);

void classifyTag(hostapi::Tag *tag, hostapi::Tag **uvwTag, hostapi::Tag **normalTag,
                 SelectionMap *selections, TextureTagList &tags);

// Copies `text` into `buffer` (NUL-terminated, at most size - 1 bytes),
// shortening at a UTF-8 character boundary. Returns true when it shortened.
bool copyNameShortened(char *buffer, std::size_t size, const char *text);
