// Where TLS trust comes from when the environment names no bundle file. Kept
// apart from the client because only an OpenSSL build can read a directory
// of certificates one by one; the Windows build's TLS has its own store.
#pragma once

#include <string>

namespace http {

// A directory of certificates named by subject hash ("<hash>.0", as made by
// `openssl rehash`) to verify against on its own, with no bundle file: `dir`
// where given (SSL_CERT_DIR), else the TLS library's default directory. Empty
// where that directory holds no such names or the TLS library reads none:
// then libcurl's default bundle stays in use.
std::string HashedCertDir(const char* dir);

// Whether the TLS library reads a directory of certificates at all; where it
// does not (Windows' own TLS), SSL_CERT_DIR has nothing to choose, and
// libcurl would refuse the setting.
bool ReadsCertDirs();

}  // namespace http
