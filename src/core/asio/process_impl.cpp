// The one compiled copy of Boost.Process (v2).
#include "process.hpp"

#include <boost/process/v2/src.hpp>
