// The SHA-384 digest of some bytes, computed in the test itself to check the digests a client sends.
#pragma once

#include <openssl/evp.h>

#include "platform/plist/value.h"

namespace testsupport {

inline plist::Data sha384(const plist::Data& bytes) {
  plist::Data digest(48);
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha384(), nullptr);
  return digest;
}

}  // namespace testsupport
