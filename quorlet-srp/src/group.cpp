#include "quorlet_srp/group.h"

#include "bignum.h"

namespace quorlet_srp {

SrpGroup::SrpGroup() : n_(BN_get_rfc3526_prime_3072(nullptr)), g_(BN_new()) {
  if (!n_ || !g_ || BN_set_word(g_, 5) != 1) throw std::runtime_error("cannot build the SRP group");
  n_bytes_ = bn::to_bytes(n_);
  g_bytes_ = bn::to_bytes(g_);
}

SrpGroup::~SrpGroup() {
  BN_free(n_);
  BN_free(g_);
}

const SrpGroup& srp_group() {
  // Initialisation of a function-local static runs once; other threads wait until it is published.
  static const SrpGroup group;
  return group;
}

}  // namespace quorlet_srp
