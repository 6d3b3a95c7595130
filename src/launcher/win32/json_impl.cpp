// Boost.JSON compiled into the Windows launcher (no Boost libraries are built for Windows).
#include <boost/json/src.hpp>
