// The turn of a document or model whose up axis is not +Y: header only, for
// the host program's loaders and the asset tools alike.
#pragma once

#include <string>

namespace memhost {

// The rotation that turns the axis `up` ("+Z", "-X", "+Y", ...) to +Y:
// about X for the Z axis and for -Y, about Z for the X axis. `rows` receives
// the new x, y and z in the old axes. False for any other text.
inline bool upAxisTurn(const std::string &up, double (&rows)[3][3]) {
  if (up.size() != 2 || (up[0] != '+' && up[0] != '-'))
    return false;
  const double s = up[0] == '+' ? 1 : -1;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      rows[r][k] = r == k ? 1 : 0;
  switch (up[1]) {
  case 'X': // (x, y, z) -> (-s y, s x, z)
    rows[0][0] = 0, rows[0][1] = -s, rows[1][0] = s, rows[1][1] = 0;
    return true;
  case 'Y': // +Y stays; -Y: half a turn about X
    rows[1][1] = s, rows[2][2] = s;
    return true;
  case 'Z': // (x, y, z) -> (x, s z, -s y)
    rows[1][1] = 0, rows[1][2] = s, rows[2][1] = -s, rows[2][2] = 0;
    return true;
  default:
    return false;
  }
}

} // namespace memhost
