#include "hostapi.h"

namespace hostapi {

namespace {
const FunctionTable *gTable = nullptr;
}

const FunctionTable *functionTable() {
  return gTable;
}
void setFunctionTable(const FunctionTable *table) {
  gTable = table;
}
Host *host() {
  return gTable ? gTable->host : nullptr;
}

} // namespace hostapi
