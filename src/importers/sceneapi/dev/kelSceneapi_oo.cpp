// kel::kelSceneapi_oo: typed, string-taking forms of the common scene API
// operations, the object ids and shader numbers of one export, and the start
// of every scene (the factory's header, the banner and the format version).
#include "kelSceneapi_oo.h"

#include "LightFactory.h"
#include "LightNode.h"
#include "kelScene_api.h"

#include <limits>
#include <stdexcept>

namespace kel {

const char *const kBanner = "Trevask SceneApi oo 10.1.0  (built Mon Apr 29 12:01:33 2019)";

namespace {

constexpr int kFormatVersion = 9;

// setMatrixArray hands a vector of these over as one run of doubles, so padding inside Matrix16
// would shift every matrix after the first.
static_assert(sizeof(Matrix16) == 16 * sizeof(double), "a matrix is 128 contiguous bytes");

// An ArrayRef counts in 32 bits; a longer vector would be cut silently.
std::uint32_t arrayCount(const std::string &name, std::size_t count) {
  // Without this test the cast below would wrap: 4294967296 elements would become a count of 0.
  if (count > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("array \"" + name + "\" has " + std::to_string(count) +
                            " elements, more than a scene array can hold");
  return static_cast<std::uint32_t>(count);
}

} // namespace

// setApi comes first because writeHeader receives this object, and whatever it sends goes through
// api_. If the factory returns null, nothing is written and the object stays usable: the setters
// return false and the other forwarding calls do nothing.
kelSceneapi_oo::kelSceneapi_oo(LightFactory &factory) : factory_(&factory) {
  kelScene_api *api = factory.createApi();
  setApi(api);
  if (!api)
    return;
  factory.writeHeader(*this);
  api->print(kBanner);
  api->version(kFormatVersion);
}

kelSceneapi_oo::~kelSceneapi_oo() = default;

// Both counters restart, so the first id and the first shader number given out after a switch are
// 1 again. Numbers obtained before the switch must not be mixed with those of the new api. The
// previous api is neither ended nor deleted here.
void kelSceneapi_oo::setApi(kelScene_api *api) {
  api_ = api;
  shaderCounter_ = 0;
  idCounter_ = 0;
}

// The counter advances even without an api, so callers still get distinct ids, starting at 1.
int kelSceneapi_oo::newId() {
  ++idCounter_;
  if (api_)
    api_->id(static_cast<unsigned>(idCounter_));
  return idCounter_;
}

int kelSceneapi_oo::apply(LightNode &node) {
  return node.applyTo(*this);
}

void kelSceneapi_oo::progress(const std::string &text, float fraction) {
  if (api_)
    api_->progress(text.c_str(), fraction);
}

bool kelSceneapi_oo::beginGroup(const std::string &name) {
  return api_ && api_->beginGroup(name.c_str(), 1);
}

void kelSceneapi_oo::endGroup() {
  if (api_)
    api_->endGroup();
}

// Shader numbers run separately from the ids of newId, so a shader and an object may both be 1.
// The number is used up whatever defineShaderId returns.
int kelSceneapi_oo::defineShader(const std::string &type) {
  ++shaderCounter_;
  if (api_)
    api_->defineShaderId(type.c_str(), shaderCounter_);
  return shaderCounter_;
}

void kelSceneapi_oo::endShader() {
  if (api_)
    api_->endShader();
}

// The value travels as the address of a 32-bit integer, not of a C++ bool. That address is a
// parameter's, so it is valid only during the call.
bool kelSceneapi_oo::setBool(const std::string &name, std::int32_t flag) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::Bool, &flag);
}

bool kelSceneapi_oo::setInt(const std::string &name, std::int32_t value) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::Int, &value);
}

bool kelSceneapi_oo::setFloat(const std::string &name, float value) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::Float, &value);
}

bool kelSceneapi_oo::setDouble(const std::string &name, double value) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::Double, &value);
}

bool kelSceneapi_oo::setDouble3(const std::string &name, const double *v) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::Double3, v);
}

bool kelSceneapi_oo::setFloat3(const std::string &name, const float *v) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::Float3, v);
}

// For a string the value pointer is the text itself, not the address of a pointer. No length goes
// along, so text after an embedded NUL is lost.
bool kelSceneapi_oo::setString(const std::string &name, const std::string &value) {
  return api_ && api_->setAttribute(name.c_str(), ValueKind::String, value.c_str());
}

// Throws before looking at its arguments, with or without an api; setString is the form that
// writes text.
bool kelSceneapi_oo::setCString(const std::string &, const char *) {
  throw std::invalid_argument("const char * are deprecated");
}

// The array refers to the vector's own storage without copying it. The count is checked before the
// api, so an overlong vector throws even when there is no api.
bool kelSceneapi_oo::setDoubleArray(const std::string &name, const std::vector<double> &v) {
  ArrayRef array{v.data(), arrayCount(name, v.size())};
  return api_ && api_->setAttribute(name.c_str(), arrayOf(ValueKind::Double), &array);
}

bool kelSceneapi_oo::setFloatArray(const std::string &name, const std::vector<float> &v) {
  ArrayRef array{v.data(), arrayCount(name, v.size())};
  return api_ && api_->setAttribute(name.c_str(), arrayOf(ValueKind::Float), &array);
}

bool kelSceneapi_oo::setIntArray(const std::string &name, const std::vector<std::int32_t> &v) {
  ArrayRef array{v.data(), arrayCount(name, v.size())};
  return api_ && api_->setAttribute(name.c_str(), arrayOf(ValueKind::Int), &array);
}

bool kelSceneapi_oo::setMatrixArray(const std::string &name, const std::vector<Matrix16> &v) {
  ArrayRef array{v.data(), arrayCount(name, v.size())};
  return api_ && api_->setAttribute(name.c_str(), arrayOf(ValueKind::Matrix), &array);
}

// The count is in triples, not floats: 7 floats give 7 / 3 = 2, and the seventh is left out.
bool kelSceneapi_oo::setFloat3Array(const std::string &name, const std::vector<float> &v) {
  // Whole triples only; a remainder is ignored.
  ArrayRef array{v.data(), arrayCount(name, v.size() / 3)};
  return api_ && api_->setAttribute(name.c_str(), arrayOf(ValueKind::Float3), &array);
}

void kelSceneapi_oo::transform(const double *m16, std::int32_t replace) {
  if (!api_)
    return;
  // Any nonzero value selects setTransform; the one-argument overload passes 0 and so always
  // reaches transform.
  if (replace != 0)
    api_->setTransform(m16);
  else
    api_->transform(m16);
}

void kelSceneapi_oo::transform(const double *m16) {
  transform(m16, 0);
}

void kelSceneapi_oo::flags(unsigned n) {
  if (api_)
    api_->flags(n);
}

// May be null. Ids sent directly through the returned pointer do not advance the counter behind
// newId.
kelScene_api *kelSceneapi_oo::getApi() {
  return api_;
}

void kelSceneapi_oo::error(const std::string &text) {
  if (api_)
    api_->error(text.c_str());
}

} // namespace kel
