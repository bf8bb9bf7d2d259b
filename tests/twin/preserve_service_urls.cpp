// The in-process twins of these tests answer with the API's URLs as the
// service writes them: the tests compare answers with the service's own
// bytes, and the rewriting of those URLs to the twin's origin is tested end
// to end (tests/e2e/service_urls_test.cpp). The switch is read when a twin
// is built, so it is set before any test runs.
#include <cstdlib>

namespace {

const bool preserved = ::setenv("VELMOR_PRESERVE_SERVICE_URLS", "1", 1) == 0;

}  // namespace
