// Building and comparing host vectors and matrices in tests.
#pragma once

#include "hostapi.h"

#include <gtest/gtest.h>

namespace testsupport {

// Offset, then the X, Y and Z axes.
inline hostapi::Matrix axesMatrix(const hostapi::Vector &off, const hostapi::Vector &x,
                                  const hostapi::Vector &y, const hostapi::Vector &z) {
  hostapi::Matrix m;
  m.off = off;
  m.v1 = x;
  m.v2 = y;
  m.v3 = z;
  return m;
}

inline void expectNear(const hostapi::Vector &got, const hostapi::Vector &want, double eps = 1e-6,
                       const char *what = "") {
  EXPECT_NEAR(got.x, want.x, eps) << what;
  EXPECT_NEAR(got.y, want.y, eps) << what;
  EXPECT_NEAR(got.z, want.z, eps) << what;
}

inline void expectNear(const hostapi::Matrix &got, const hostapi::Matrix &want, double eps = 1e-6) {
  expectNear(got.off, want.off, eps, "offset");
  expectNear(got.v1, want.v1, eps, "X axis");
  expectNear(got.v2, want.v2, eps, "Y axis");
  expectNear(got.v3, want.v3, eps, "Z axis");
}

} // namespace testsupport
