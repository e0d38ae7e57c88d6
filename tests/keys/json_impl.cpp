// Boost.JSON's implementation, compiled once for the vector tests.
#include <boost/json/src.hpp>
