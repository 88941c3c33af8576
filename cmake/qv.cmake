# Shared build settings and the one function that declares a library of ours
# together with its tests and fuzz targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
include(GoogleTest)
# The interpreter of the end-to-end scripts: the one Debian's python3 packages belong to.
find_program(QV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# Compile options for our own code.
add_library(qv_options INTERFACE)
target_include_directories(qv_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(qv_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()
target_link_libraries(qv_options INTERFACE Threads::Threads)

if(QV_SANITIZE)
  string(REPLACE ";" "," _san "${QV_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers <expected> only where the compiler reports C++20 concepts in full;
  # clang 16 implements what <expected> uses but reports an older value.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endif()

# Aggregate targets: every test executable, the concurrent tests (run under TSan), the fuzz targets.
add_custom_target(qv_all_tests)
add_custom_target(qv_mt_tests)
add_custom_target(qv_fuzz_targets)

set(QV_FUZZ_DRIVER ${CMAKE_CURRENT_LIST_DIR}/fuzz_driver.cpp)
set(QV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites.cmake)

# qv_add_gtests(<program> <label> [PER_SUITE])
#   Registers the cases of a GoogleTest program with CTest, listed when CTest starts so that new
#   cases need no configure run. By default each case is a test of its own, run in its own
#   process. With PER_SUITE each suite is one test "<Suite>.*" that runs the suite's cases in one
#   process: for programs whose cases share a costly set-up that each process loads once (the
#   real tokenizer, a model), so that it isn't loaded again for every case.
function(qv_add_gtests exe label)
  cmake_parse_arguments(A "PER_SUITE" "" "" ${ARGN})
  if(NOT A_PER_SUITE)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${label} TIMEOUT 300)
    return()
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${exe}>]==])
  if(NOT EXISTS [==[${base}_tests.cmake]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${exe}>]==] OR
     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include([==[${QV_GTEST_SUITES_SCRIPT}]==])
    qv_write_suite_tests(EXECUTABLE [==[$<TARGET_FILE:${exe}>]==] WORKING_DIR [==[${PROJECT_BINARY_DIR}]==]
      CTEST_FILE [==[${base}_tests.cmake]==] PROPERTIES LABELS ${label} TIMEOUT 300)
  endif()
  include([==[${base}_tests.cmake]==])
else()
  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# qv_library(<target> DIR <sources> [TESTS <tests folder>] [DEPS ...] [TEST_DEPS ...] [TESTS_PER_SUITE])
#   Every *.cpp of DIR (not recursive) forms the library; a DIR without sources gives an
#   interface target, so that dependants link before the code exists.
#   In TESTS: *_test.cpp form <target>_tests, *_mt_test.cpp form <target>_mt_tests (label
#   "concurrent", also run under ThreadSanitizer), fuzz_<name>.cpp each form a fuzz target
#   fuzz_<name> (libFuzzer with QV_FUZZ, otherwise a replay driver run by CTest over
#   TESTS/corpus/<name>/ and a few thousand generated inputs). Any other *.cpp of TESTS/support
#   is linked into every test executable of the folder. *_e2e.py and *_e2e.sh are end-to-end
#   scripts (label "e2e"), run with QV_SOURCE_DIR and QV_BINARY_DIR set. With
#   TESTS_PER_SUITE the folder's test programs give one CTest test per suite (see qv_add_gtests).
function(qv_library name)
  cmake_parse_arguments(A "TESTS_PER_SUITE" "DIR;TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC qv_options ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qv_options ${A_DEPS})
  endif()
  if(NOT A_TESTS OR NOT EXISTS ${A_TESTS})
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${A_TESTS}/support/*.cpp)
  file(GLOB all_tests CONFIGURE_DEPENDS ${A_TESTS}/*_test.cpp)
  file(GLOB mt_tests CONFIGURE_DEPENDS ${A_TESTS}/*_mt_test.cpp)
  set(plain_tests ${all_tests})
  if(mt_tests)
    list(REMOVE_ITEM plain_tests ${mt_tests})
  endif()
  set(per_suite "")
  if(A_TESTS_PER_SUITE)
    set(per_suite PER_SUITE)
  endif()
  if(NOT QV_FUZZ)
    foreach(kind IN ITEMS plain mt)
      if(kind STREQUAL "plain")
        set(files ${plain_tests})
        set(exe ${name}_tests)
        set(label unit)
      else()
        set(files ${mt_tests})
        set(exe ${name}_mt_tests)
        set(label concurrent)
      endif()
      if(NOT files)
        continue()
      endif()
      add_executable(${exe} ${files} ${support})
      target_link_libraries(${exe} PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QV_BINARY_DIR="${PROJECT_BINARY_DIR}" QV_TESTS_DIR="${A_TESTS}")
      qv_add_gtests(${exe} ${label} ${per_suite})
      add_dependencies(qv_all_tests ${exe})
      if(kind STREQUAL "mt")
        add_dependencies(qv_mt_tests ${exe})
      endif()
    endforeach()
  endif()
  # End-to-end scripts that drive the built programs with real clients. They import Debian's
  # python3 packages (scripts/install-deps.sh), so they run under the system interpreter
  # whichever python3 comes first on PATH.
  file(GLOB e2e CONFIGURE_DEPENDS ${A_TESTS}/*_e2e.py ${A_TESTS}/*_e2e.sh)
  if(NOT QV_FUZZ AND NOT QV_SANITIZE STREQUAL "thread")
    foreach(f ${e2e})
      get_filename_component(ename ${f} NAME)
      if(f MATCHES "\\.py$")
        add_test(NAME ${ename} COMMAND ${QV_PYTHON3} ${f})
      else()
        add_test(NAME ${ename} COMMAND bash ${f})
      endif()
      set_tests_properties(${ename} PROPERTIES LABELS e2e TIMEOUT 600
        ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endforeach()
  endif()
  qv_add_fuzzers(${A_TESTS} ${name} ${A_TEST_DEPS})
endfunction()

# qv_add_fuzzers(<tests folder> <libraries...>): every fuzz_<name>.cpp of the folder as a fuzz
# target fuzz_<name> linked with the libraries (see qv_library).
function(qv_add_fuzzers tests_dir)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${tests_dir}/fuzz_*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" fname ${stem})
    set(exe fuzz_${fname})
    if(QV_FUZZ)
      add_executable(${exe} ${f})
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    else()
      add_executable(${exe} ${f} ${QV_FUZZ_DRIVER})
      add_test(NAME ${exe} COMMAND ${exe} ${tests_dir}/corpus/${fname})
      set_tests_properties(${exe} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
      add_dependencies(qv_all_tests ${exe})
    endif()
    target_link_libraries(${exe} PRIVATE ${ARGN})
    add_dependencies(qv_fuzz_targets ${exe})
  endforeach()
endfunction()
