// Preloaded into scan by the engine-error test: every scan call of libclamav answers the code
// that UPSIEVE_TEST_ENGINE_ANSWER holds, without looking at anything, as the engine does when
// it runs out of memory or gives up on a file.
#include <clamav.h>

#include <cstdlib>

namespace {

cl_error_t Answer() {
  const char* code = std::getenv("UPSIEVE_TEST_ENGINE_ANSWER");
  return code == nullptr ? CL_ERROR : static_cast<cl_error_t>(std::atoi(code));
}

}  // namespace

extern "C" {

cl_error_t cl_scanmap_callback(cl_fmap_t*, const char*, const char**, unsigned long*,
                               const struct cl_engine*, struct cl_scan_options*, void*) {
  return Answer();
}
cl_error_t cl_scandesc_callback(int, const char*, const char**, unsigned long*,
                                const struct cl_engine*, struct cl_scan_options*, void*) {
  return Answer();
}
cl_error_t cl_scandesc(int, const char*, const char**, unsigned long*, const struct cl_engine*,
                       struct cl_scan_options*) {
  return Answer();
}
cl_error_t cl_scanfile_callback(const char*, const char**, unsigned long*, const struct cl_engine*,
                                struct cl_scan_options*, void*) {
  return Answer();
}
cl_error_t cl_scanfile(const char*, const char**, unsigned long*, const struct cl_engine*,
                       struct cl_scan_options*) {
  return Answer();
}

}  // extern "C"
