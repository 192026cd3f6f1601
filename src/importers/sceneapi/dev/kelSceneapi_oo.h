// kel::kelSceneapi_oo: the object-style front of a kelScene_api. One per
// export, made on a factory; hands out object ids and shader numbers, writes
// the banner and the version, and gives out the raw interface (getApi).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class kelScene_api;
struct ShaderText;

namespace kel {

class LightFactory;
class LightNode;

// The banner printed at the start of every scene.
extern const char *const kBanner; // "Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 2019)"

using Matrix16 = std::array<double, 16>;

class kelSceneapi_oo {
public:
  // Asks the factory for its api; when there is one: the factory's header,
  // print(banner), version(9).
  explicit kelSceneapi_oo(LightFactory &factory);
  virtual ~kelSceneapi_oo(); // slots 0, 1
  kelSceneapi_oo(const kelSceneapi_oo &) = delete;
  kelSceneapi_oo &operator=(const kelSceneapi_oo &) = delete;

  virtual void setApi(kelScene_api *api);                                                // 2
  virtual int newId();                                                                   // 3
  virtual int apply(LightNode &node);                                                    // 4
  virtual void progress(const std::string &text, float fraction);                        // 5
  virtual bool beginGroup(const std::string &name);                                      // 6
  virtual void endGroup();                                                               // 7
  virtual int defineShader(const std::string &type);                                     // 8
  virtual void endShader();                                                              // 9
  virtual bool setBool(const std::string &name, std::int32_t flag);                      // 10
  virtual bool setInt(const std::string &name, std::int32_t value);                      // 11
  virtual bool setFloat(const std::string &name, float value);                           // 12
  virtual bool setDouble(const std::string &name, double value);                         // 13
  virtual bool setDouble3(const std::string &name, const double *v);                     // 14
  virtual bool setFloat3(const std::string &name, const float *v);                       // 15
  virtual bool setString(const std::string &name, const std::string &value);             // 16
  [[noreturn]] virtual bool setCString(const std::string &name, const char *value);      // 17
  virtual bool setDoubleArray(const std::string &name, const std::vector<double> &v);    // 18
  virtual bool setFloatArray(const std::string &name, const std::vector<float> &v);      // 19
  virtual bool setIntArray(const std::string &name, const std::vector<std::int32_t> &v); // 20
  virtual bool setMatrixArray(const std::string &name, const std::vector<Matrix16> &v);  // 21
  virtual bool setFloat3Array(const std::string &name, const std::vector<float> &v);     // 22
  virtual void transform(const double *m16, std::int32_t replace);                       // 23
  virtual void transform(const double *m16);                                             // 24
  virtual void flags(unsigned n);                                                        // 25
  virtual kelScene_api *getApi();                                                        // 26

  void error(const std::string &text);

private:
  kelScene_api *api_ = nullptr;
  LightFactory *factory_ = nullptr;
  std::int32_t shaderCounter_ = 0;
  std::int32_t idCounter_ = 0;
};

} // namespace kel
