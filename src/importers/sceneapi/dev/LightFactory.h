// kel::LightFactory: the abstract source of a kelScene_api for one export.
// Slot order is shared by the file factory and the live factory.
#pragma once

class kelScene_api;

namespace kel {

class kelSceneapi_oo;

class LightFactory {
public:
  virtual ~LightFactory() = default;     // slots 0, 1
  virtual kelScene_api *createApi() = 0; // 2: null when none can be had; factory keeps it
  virtual void writeHeader(kelSceneapi_oo &wrapper) = 0; // 3: once, before anything else is written
  virtual void releaseApi() = 0; // 4: destroys the interface, closes the output
};

} // namespace kel
