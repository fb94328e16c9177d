// OpenSSL finds an issuer in a hashed directory by the hash of its subject
// and reads that one file, where a bundle (some 140 certificates on Debian)
// is parsed whole on every run: about two thirds of a short request's time.
#include "http/trust.hpp"

#include <dirent.h>
#include <openssl/x509.h>

#include <memory>

namespace http {
namespace {

// "<8 lower-case hex digits>.<n>", the names `openssl rehash` makes for
// certificates (CRLs have ".r<n>" and do not count).
bool hashedName(const char* name) {
  for (int i = 0; i < 8; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name[8] != '.' || name[9] == '\0') return false;
  for (const char* p = name + 9; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

bool holdsHashedCerts(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), &closedir);
  if (!d) return false;
  while (const dirent* e = readdir(d.get())) {
    if (hashedName(e->d_name)) return true;
  }
  return false;
}

}  // namespace

std::string HashedCertDir(const char* dir) {
  std::string d = dir && *dir ? dir : X509_get_default_cert_dir();
  return holdsHashedCerts(d) ? d : std::string();
}

bool ReadsCertDirs() { return true; }

}  // namespace http
