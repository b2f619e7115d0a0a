// The SHA-384 digest of some bytes, computed in the test itself to check the digests a client sends.
#pragma once

#include <openssl/evp.h>

#include "platform/plist/value.h"

namespace testsupport {

inline platform::plist::Data sha384(const platform::plist::Data& bytes) {
  platform::plist::Data digest(48);
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_sha384(), nullptr);
  return digest;
}

}  // namespace testsupport
