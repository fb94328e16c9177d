// Schannel verifies against the Windows certificate store, which has no
// bundle file to avoid: libcurl's defaults stay as they are.
#include "http/trust.hpp"

namespace http {

std::string HashedCertDir(const char*) { return {}; }

bool ReadsCertDirs() { return false; }

}  // namespace http
