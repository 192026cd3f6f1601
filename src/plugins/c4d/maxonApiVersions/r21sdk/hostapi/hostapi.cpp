#include "hostapi.h"

namespace hostapi {

namespace {
const FunctionTable *gTable = nullptr;

// Work that was done before it was handed over.
class DoneWork final : public ParallelWork {
public:
  void wait() override {}
};
} // namespace

std::unique_ptr<ParallelWork> Host::parallelBegin(std::size_t count, ParallelBody body) {
  parallelFor(count, body);
  return std::make_unique<DoneWork>();
}

void setFunctionTable(const FunctionTable *table) {
  gTable = table;
}
Host *host() {
  return gTable ? gTable->host : nullptr;
}

} // namespace hostapi
