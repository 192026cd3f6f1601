// An object of the in-memory host found by name, anywhere in the document's
// tree. Needs the in-memory host (memhost).
#pragma once

#include "memhost.h"

#include <string>
#include <vector>

namespace testsupport {

// The object of that name anywhere in the tree (pre-order), or null.
inline memhost::MemObject *findObject(const memhost::MemDocument &doc, const std::string &name) {
  std::vector<memhost::MemObject *> stack(doc.objects().rbegin(), doc.objects().rend());
  while (!stack.empty()) {
    memhost::MemObject *o = stack.back();
    stack.pop_back();
    if (o->name() == name)
      return o;
    for (auto it = o->children().rbegin(); it != o->children().rend(); ++it)
      stack.push_back(*it);
  }
  return nullptr;
}

} // namespace testsupport
