// NullSceneApi: a kelScene_api that accepts every operation and does nothing,
// answering with the neutral results (false, 0, null; 10 from the reserved
// operations 52 and 53). The doubles start from it.
#pragma once

#include "kelScene_api.h"

class NullSceneApi : public kelScene_api {
public:
  void reserved2() override {}
  bool connect(const char * /*host*/, int /*port*/, int /*mode*/) override { return false; }
  int disconnect() override { return 0; }
  int reserved5() override { return 0; }
  bool beginGroup(const char * /*name*/, int /*instantiate*/) override { return false; }
  void endGroup() override {}
  bool beginObject(const char * /*name*/, int /*instantiate*/) override { return false; }
  void endObject() override {}
  bool beginGeometry(const char * /*name*/) override { return false; }
  void endGeometry() override {}
  bool beginAnimation(const char * /*name*/, const char * /*type*/) override { return false; }
  void endAnimation() override {}
  bool beginLoad(const char * /*name*/) override { return false; }
  void endLoad() override {}
  bool beginOptions() override { return false; }
  void endOptions() override {}
  bool beginCamera(const char * /*name*/) override { return false; }
  void endCamera() override {}
  bool beginImage() override { return false; }
  void endImage() override {}
  bool beginOutput(const char * /*first*/, const char * /*second*/,
                   const char * /*third*/) override {
    return false;
  }
  void endOutput() override {}
  bool beginLight(const char * /*name*/) override { return false; }
  void endLight() override {}
  bool beginAccel(const char * /*name*/) override { return false; }
  void endAccel() override {}
  void transform(const double * /*m16*/) override {}
  void setTransform(const double * /*m16*/) override {}
  void scale(const double & /*x*/, const double & /*y*/, const double & /*z*/) override {}
  void rotate(const double & /*x*/, const double & /*y*/, const double & /*z*/) override {}
  void translate(const double & /*x*/, const double & /*y*/, const double & /*z*/) override {}
  bool beginMatrix(const char * /*name*/) override { return false; }
  void endMatrix() override {}
  bool beginMaterial(const char * /*name*/, int /*instantiate*/) override { return false; }
  bool useMaterial(const char * /*name*/) override { return false; }
  void endMaterial() override {}
  void assignShaderId(ShaderRole /*role*/, int /*number*/) override {}
  bool defineShaderId(const char * /*type*/, int /*number*/) override { return false; }
  void endShader() override {}
  void assignShader(ShaderRole /*role*/, ShaderText * /*shader*/) override {}
  bool beginShader(const char * /*name*/, const char * /*type*/) override { return false; }
  ShaderText *lastShader() override { return nullptr; }
  void pushShader() override {}
  void popShader() override {}
  bool setAttribute(const char * /*name*/, ValueKind /*kind*/, const void * /*value*/) override {
    return false;
  }
  bool linkShader(const char * /*name*/, ShaderText * /*shader*/) override { return false; }
  bool linkShaderId(const char * /*name*/, int /*number*/) override { return false; }
  bool beginArray(const char * /*name*/) override { return false; }
  void endArray() override {}
  void addArrayElement(ValueKind /*kind*/, const void * /*value*/) override {}
  int reserved52() override { return 10; }
  int reserved53() override { return 10; }
  int reserved54() override { return 0; }
  void attribute(const char * /*name*/, const char * /*value*/) override {}
  void writeRaw(const char * /*text*/) override {}
  void setFormatFlags(unsigned /*flags*/) override {}
  void version(int /*v*/) override {}
  void reserved59() override {}
  void progress(const char * /*text*/, float /*fraction*/) override {}
  void icon(const void * /*bytes*/, int /*size*/) override {}
  void blob(const char * /*key*/, const void * /*bytes*/, int /*size*/) override {}
  void id(unsigned /*n*/) override {}
  void flags(unsigned /*n*/) override {}
  int reserved65() override { return 0; }
  bool render() override { return false; }
  void print(const char * /*text*/) override {}
  void error(const char * /*text*/) override {}
  bool modifyCamera(const char * /*name*/) override { return false; }
};
