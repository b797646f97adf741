// The policy tests run against the configuration file the project ships,
// unless CORVAN_CONF already names another one.
#include <cstdlib>

namespace {
const bool kShippedConfiguration = [] {
    ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
    return true;
}();
}  // namespace
