// kelQuery_api: the renderer live library's query interface. It lists the
// renderers running on this machine and describes the scene of one of them,
// both as XML texts that stay owned by the library and remain valid until the
// next call on the interface.
//
// The live library is compiled against this table of virtual operations: the
// positions (counted from 1) are fixed. This system calls positions 1, 2, 4
// and 7 only; the others are held by reserved operations.
#pragma once

#include <cstdint>

class kelQuery_api {
public:
  // 1: XML listing the running renderers, or null. Each child element of the
  // root describes one renderer with the elements "version_major",
  // "process_id" and "livelink_port".
  virtual const char *listInstances() = 0;
  // 2: describe the renderer with this process id from now on; true on success.
  virtual bool attachInstance(std::int64_t processId) = 0;
  virtual int reserved3() = 0; // 3
  // 4: end the attachment.
  virtual bool detachInstance() = 0;
  virtual int reserved5() = 0; // 5
  virtual int reserved6() = 0; // 6
  // 7: XML describing the attached renderer's scene, or null.
  virtual const char *sceneInfo() = 0;

protected:
  // The library owns the interface; it ends with the live object.
  ~kelQuery_api() = default;
};
