// For tests only: forces the scalar forms of the products while an object of this type lives,
// so both forms can be checked on a processor with AVX2.
#pragma once

namespace qv::tensor {

class ScalarKernelsForTests {
 public:
  ScalarKernelsForTests();
  ~ScalarKernelsForTests();
  ScalarKernelsForTests(const ScalarKernelsForTests&) = delete;
  ScalarKernelsForTests& operator=(const ScalarKernelsForTests&) = delete;
};

}  // namespace qv::tensor
