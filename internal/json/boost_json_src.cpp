// Boost.JSON's compiled part, for builds whose Boost offers the headers only
// (the Windows cross build); Linux links Debian's libboost_json instead.
#include <boost/json/src.hpp>
