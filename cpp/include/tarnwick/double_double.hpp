// Double-double numbers (an unevaluated sum hi + lo, about 106 bits) for sums
// of products that must survive heavy cancellation. Exact products by
// Dekker's split, so no fused multiply-add is needed (the engine is built
// with -ffp-contract=off). Magnitudes must stay below about 1e300.
#pragma once

namespace tarnwick::engine {

struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;

  double value() const { return hi + lo; }
};

namespace dd {

inline DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}

inline DoubleDouble quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

inline void split(double a, double& high, double& low) {
  const double t = 134217729.0 * a;  // 2^27 + 1
  high = t - (t - a);
  low = a - high;
}

inline DoubleDouble two_prod(double a, double b) {
  const double p = a * b;
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline DoubleDouble add(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble s = two_sum(a.hi, b.hi);
  const DoubleDouble t = two_sum(a.lo, b.lo);
  DoubleDouble r = quick_two_sum(s.hi, s.lo + t.hi);
  return quick_two_sum(r.hi, r.lo + t.lo);
}

inline DoubleDouble neg(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble sub(DoubleDouble a, DoubleDouble b) { return add(a, neg(b)); }

inline DoubleDouble mul(DoubleDouble a, DoubleDouble b) {
  const DoubleDouble p = two_prod(a.hi, b.hi);
  return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline DoubleDouble mul_double(DoubleDouble a, double b) {
  const DoubleDouble p = two_prod(a.hi, b);
  return quick_two_sum(p.hi, p.lo + a.lo * b);
}

inline DoubleDouble div(DoubleDouble a, DoubleDouble b) {
  const double q1 = a.hi / b.hi;
  const DoubleDouble r = sub(a, mul(b, {q1, 0.0}));
  const double q2 = r.hi / b.hi;
  const DoubleDouble r2 = sub(r, mul(b, {q2, 0.0}));
  const double q3 = r2.hi / b.hi;
  return add(quick_two_sum(q1, q2), {q3, 0.0});
}

inline DoubleDouble of(double a) { return {a, 0.0}; }

}  // namespace dd
}  // namespace tarnwick::engine
