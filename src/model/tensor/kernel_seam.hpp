// For tests only: caps the forms of the products while an object of this type lives, so every
// form can be checked on a processor that has the wider ones.
#pragma once

namespace qv::tensor {

class KernelsForTests {
 public:
  enum class Cap { kScalar, kAvx2 /* AVX2 and FMA, no VNNI */, kVnni /* and AVX-VNNI, no AVX-512 */, kAll };
  explicit KernelsForTests(Cap cap);
  ~KernelsForTests();
  KernelsForTests(const KernelsForTests&) = delete;
  KernelsForTests& operator=(const KernelsForTests&) = delete;

 private:
  int previous_;
};

}  // namespace qv::tensor
