/*
 * Keeps only a pointer to the host's table, which must outlive later host() calls.
 */
#include "hostapi.h"

namespace hostapi {

namespace {
const FunctionTable *gTable = nullptr;
}

void setFunctionTable(const FunctionTable *table) {
  gTable = table;
}
Host *host() {
  return gTable ? gTable->host : nullptr;
}

} // namespace hostapi
