#include "bundle/ed25519.h"

#include <memory>

#include <openssl/bn.h>
#include <sodium.h>

namespace bundle::ed25519 {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }
Bn bn_dec(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  return Bn(b);
}

struct Field {
  Bn p, d, sqrt_m1, exp_p38;
  Field() {
    // p = 2^255 - 19
    p = bn();
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666 mod p
    d = bn_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555");
    // sqrt(-1) = 2^((p-1)/4) mod p
    sqrt_m1 = bn_dec("19681161376707505956807079304988542015446066515923890162744021073123829784752");
    // (p + 3) / 8
    exp_p38 = bn();
    BN_copy(exp_p38.get(), p.get());
    BN_add_word(exp_p38.get(), 3);
    BN_rshift(exp_p38.get(), exp_p38.get(), 3);
  }
};

const Field& field() {
  static const Field f;
  return f;
}

bool decode(std::span<const std::uint8_t, 32> enc) {
  const Field& f = field();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  std::uint8_t le[32];
  for (int i = 0; i < 32; ++i) le[i] = enc[i];
  int x0 = le[31] >> 7;
  le[31] &= 0x7f;
  Bn y(BN_lebin2bn(le, 32, nullptr));
  if (!y || BN_cmp(y.get(), f.p.get()) >= 0) return false;  // non-canonical y

  // u = y^2 - 1, v = d y^2 + 1
  Bn y2 = bn(), u = bn(), v = bn();
  BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), ctx.get());
  BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), ctx.get());

  // Candidate root x = (u/v)^((p+3)/8), with the inverse of v (v is never 0 since d is a non-square).
  Bn vinv(BN_mod_inverse(nullptr, v.get(), f.p.get(), ctx.get()));
  if (!vinv) return false;
  Bn uv = bn(), x = bn(), vx2 = bn(), neg_u = bn();
  BN_mod_mul(uv.get(), u.get(), vinv.get(), f.p.get(), ctx.get());
  BN_mod_exp(x.get(), uv.get(), f.exp_p38.get(), f.p.get(), ctx.get());

  BN_mod_sqr(vx2.get(), x.get(), f.p.get(), ctx.get());
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), f.p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), f.p.get(), u.get(), f.p.get(), ctx.get());
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is a root
  } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
    BN_mod_mul(x.get(), x.get(), f.sqrt_m1.get(), f.p.get(), ctx.get());
  } else {
    return false;  // no square root: not on the curve
  }
  if (x0 == 1 && BN_is_zero(x.get())) return false;
  return true;
}

}  // namespace

bool is_point(std::span<const std::uint8_t, 32> encoded) { return decode(encoded); }

bool verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, 64> signature) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace bundle::ed25519
