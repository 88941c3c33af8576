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

set(QV_SHARED_ASAN_LINK_OPTIONS "")
if(QV_SANITIZE)
  string(REPLACE ";" "," _san "${QV_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
  # clang links its AddressSanitizer runtime statically by default, and that runtime double-frees
  # glibc's dlerror text when a program loads a library while it runs (a name-service module at
  # a user lookup, say). The shared runtime, the one gcc always uses, doesn't; the programs find
  # it through their run path. The libFuzzer programs keep the static one (see qv_add_fuzzers):
  # libFuzzer puts the C++ library first among a program's libraries, and the shared runtime
  # must come first.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND "address" IN_LIST QV_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE _qv_clang_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QV_SHARED_ASAN_LINK_OPTIONS -shared-libasan "LINKER:-rpath,${_qv_clang_runtime}")
    add_link_options(${QV_SHARED_ASAN_LINK_OPTIONS})
  endif()
endif()
# libstdc++ 12 offers <expected> only where the compiler reports C++20 concepts in full;
# clang 16 implements what <expected> uses but reports an older value. QV_CXX_FLAGS: the
# standard and this, for a compiler call of a test's own.
set(QV_CXX_FLAGS ${CMAKE_CXX23_STANDARD_COMPILE_OPTION})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  list(APPEND QV_CXX_FLAGS -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# The linker: -fuse-ld=<QV_LINKER> where set (mold, lld, bfd, gold), else the compiler's own.
# mold where it is installed (scripts/install-deps.sh): it links a sanitizer build's test
# program in a third of the time GNU ld takes.
find_program(QV_MOLD_PROGRAM mold)
set(_qv_linker "")
if(QV_MOLD_PROGRAM)
  set(_qv_linker mold)
endif()
set(QV_LINKER "${_qv_linker}" CACHE STRING "the linker (mold, lld, bfd, gold); empty: the compiler's default")
if(QV_LINKER STREQUAL "lld" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Debian's lld-16 names its linker ld.lld in LLVM's own folder only.
  add_link_options(-B/usr/lib/llvm-16/bin)
endif()
if(QV_LINKER)
  add_link_options(-fuse-ld=${QV_LINKER})
endif()
# A Debug build links some 180 programs (tests, fuzz programs and their replay drivers), and each
# carries every library it uses, so the build folder's size is mostly theirs: a machine with a
# few GB free fills up before the last ones are written. Their debug information is compressed
# (every debugger and sanitizer symbolizer here reads it so), and the AddressSanitizer build
# makes position-dependent programs, which need none of a position-independent one's run-time
# relocations: two fifths less in all. ThreadSanitizer wants position-independent programs.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_link_options(LINKER:--compress-debug-sections=zlib)
  if("address" IN_LIST QV_SANITIZE)
    add_link_options(-no-pie)
  endif()
endif()

# Precompiled headers: the standard, JSON and OpenSSL headers nearly every unit includes, and for
# the test programs GoogleTest and GoogleMock too. Each is compiled once a build, by qv_pch and
# qv_test_pch, and every target of ours reuses one of the two (qv_finish_targets, called once
# all folders are read): the compile options are the same in every target, and the definitions a
# target adds are ones these headers don't use, so one header a kind serves them all. With -Werror
# an unusable header fails the build (-Winvalid-pch) rather than going slow in silence.
option(QV_PCH "precompile the headers every unit includes" ON)
set(QV_PCH_HEADERS <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error>
  <thread> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp> <openssl/err.h>
  <openssl/evp.h> <openssl/ssl.h>)
set(QV_TEST_PCH_HEADERS ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
if(QV_PCH)
  # ccache serves a clang precompiled header, and so the units that use it, only if the header
  # carries no time stamps: CMake writes the header list again in a build folder made anew.
  # Given before the two headers' own targets, so that they are built so.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qv_pch.cpp CONTENT "// The unit the precompiled headers are built with.\n")
  # With QV_FUZZ the instrumented libraries need headers compiled so too (clang refuses a header
  # compiled without the coverage option in a unit compiled with it): qv_pch_cov, qv_test_pch_cov.
  set(kinds "")
  if(QV_FUZZ)
    set(kinds _cov)
  endif()
  foreach(kind IN ITEMS "" ${kinds})
    add_library(qv_pch${kind} STATIC EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/qv_pch.cpp)
    target_link_libraries(qv_pch${kind} PRIVATE qv_options nlohmann_json::nlohmann_json OpenSSL::SSL)
    target_precompile_headers(qv_pch${kind} PRIVATE ${QV_PCH_HEADERS})
    add_library(qv_test_pch${kind} STATIC EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/qv_pch.cpp)
    target_link_libraries(qv_test_pch${kind} PRIVATE qv_options nlohmann_json::nlohmann_json OpenSSL::SSL
      GTest::gtest GTest::gmock)
    target_precompile_headers(qv_test_pch${kind} PRIVATE ${QV_TEST_PCH_HEADERS})
  endforeach()
  if(QV_FUZZ)
    target_compile_options(qv_pch_cov PRIVATE -fsanitize=fuzzer-no-link)
    target_compile_options(qv_test_pch_cov PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endif()

# qv_finish_targets([<folder>]), called once all folders are read: every library and program
# declared in the folder and below reuses the precompiled headers (qv_test_pch where it links
# GoogleTest, qv_pch elsewhere; their _cov forms for the libraries with QV_FUZZ), and with
# QV_FUZZ every library, the fuzz targets' own code included, carries libFuzzer's coverage
# instrumentation. The tests and programs don't: they run the same library code, and their own
# code is not what a fuzz target reaches.
function(qv_finish_targets)
  set(dir ${ARGV0})
  if(NOT dir)
    set(dir ${PROJECT_SOURCE_DIR})
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^qv_(test_)?pch(_cov)?$" OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set(kind "")
    if(QV_FUZZ AND NOT type STREQUAL "EXECUTABLE")
      target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
      set(kind _cov)
    endif()
    if(QV_PCH)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs MATCHES "GTest::")
        target_precompile_headers(${t} REUSE_FROM qv_test_pch${kind})
      else()
        target_precompile_headers(${t} REUSE_FROM qv_pch${kind})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qv_finish_targets(${sub})
  endforeach()
endfunction()

# A unity build (CMAKE_UNITY_BUILD, as `make run`, `make build` and `make build-tsan` configure
# theirs) compiles a target's sources a batch at a time, in one unit: libraries, test programs,
# programs and tools alike. These files stay units of their own: each defines a helper of the
# same name as a file beside it, or (split_pattern.cpp) includes headers that don't mix with
# another file's, or (thread_pool.cpp) has a class whose member's type is local to the file,
# which gcc flags when the file is not the unit's own. A new clash shows as a redefinition or an
# ambiguous call: give the file-local name a name of its own, or list the file here (a test
# source too: qv_library sets the property for the folder's test programs as well). What a unity
# build doesn't flag is a file's `using namespace`, macro or file-local overload reaching the
# files after it in the unit: a `using namespace` at file scope names only literals or the
# target's own helpers (others go inside the functions that use them), a file's own macros are
# #undef'd at its end, and a file-local helper takes a name no other file of its target uses.
set(QV_UNITY_SKIP
  jix-worker/src/cards/card_storage.cpp jix-worker/src/crypto/seal_opener.cpp
  jix-worker/src/shortcuts/shortcut_writes.cpp jix-worker/src/web/site_check.cpp
  jix-worker/src/web/web_address.cpp qvserver/src/config/node_settings.cpp
  qvserver/src/data/session/sessions.cpp qvserver/src/http/static_files.cpp
  qvserver/src/pg/query.cpp qvserver/src/tls/tls_stream.cpp src/model/tensor/kernels_scalar.cpp
  src/model/tokenizer/split_pattern.cpp qvserver/src/pool/thread_pool.cpp)
list(TRANSFORM QV_UNITY_SKIP PREPEND ${PROJECT_SOURCE_DIR}/)

# Aggregate targets: every test executable, the concurrent tests (run under TSan), the libFuzzer
# programs (QV_FUZZ).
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
#   fuzz_<name> (a replay driver run by CTest over TESTS/corpus/<name>/ and a few thousand
#   generated inputs, and with QV_FUZZ a libFuzzer program too; see qv_add_fuzzers). Any other
#   *.cpp of TESTS/support is linked into every test executable of the folder. *_e2e.py and
#   *_e2e.sh are end-to-end scripts (label "e2e"), run with QV_SOURCE_DIR and QV_BINARY_DIR set.
#   With TESTS_PER_SUITE the folder's test programs give one CTest test per suite (see
#   qv_add_gtests).
function(qv_library name)
  cmake_parse_arguments(A "TESTS_PER_SUITE" "DIR;TESTS" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    # Source properties hold in the folder that declares the target (see QV_UNITY_SKIP).
    set_source_files_properties(${QV_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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
  qv_add_e2e_scripts(${A_TESTS})
  qv_add_fuzzers(${A_TESTS} ${name} ${A_TEST_DEPS})
endfunction()

# qv_add_e2e_scripts(<tests folder>): the folder's end-to-end scripts (*_e2e.py, *_e2e.sh), which
# drive the built programs with real clients, as tests labelled e2e. The python scripts import
# Debian's python3 packages (scripts/install-deps.sh), so they run under the system interpreter
# whichever python3 comes first on PATH. Not in the ThreadSanitizer build, which builds only the
# concurrent tests' programs.
function(qv_add_e2e_scripts tests_dir)
  if(QV_SANITIZE STREQUAL "thread")
    return()
  endif()
  file(GLOB e2e CONFIGURE_DEPENDS ${tests_dir}/*_e2e.py ${tests_dir}/*_e2e.sh)
  foreach(f ${e2e})
    get_filename_component(ename ${f} NAME)
    if(f MATCHES "\\.py$")
      set(runner ${QV_PYTHON3})
    else()
      set(runner bash)
    endif()
    # A script whose parts are independent names them in a line "# Parts run apart: a b c";
    # each part is then a test of its own, run as `<script> <part>`, so they run side by side.
    file(STRINGS ${f} parts_line REGEX "^# Parts run apart:" LIMIT_COUNT 1)
    string(REGEX REPLACE "^# Parts run apart:[ ]*" "" parts "${parts_line}")
    separate_arguments(parts)
    set(names "")
    if(parts)
      foreach(part ${parts})
        add_test(NAME ${ename}:${part} COMMAND ${runner} ${f} ${part})
        list(APPEND names ${ename}:${part})
      endforeach()
    else()
      add_test(NAME ${ename} COMMAND ${runner} ${f})
      set(names ${ename})
    endif()
    # The end-to-end tests are the long ones: a high cost starts them first on a fresh clone,
    # before CTest has timings of its own.
    set_tests_properties(${names} PROPERTIES LABELS e2e TIMEOUT 600 COST 1000
      ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
    # A script with a line "# Runs alone" (a flood whose pace other tests on the same cores would
    # disturb) runs with no other test beside it.
    file(STRINGS ${f} alone_line REGEX "^# Runs alone" LIMIT_COUNT 1)
    if(alone_line)
      set_tests_properties(${names} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()

# qv_add_fuzzers(<tests folder> <libraries...>): every fuzz_<name>.cpp of the folder as a fuzz
# target linked with the libraries (see qv_library). The target fuzz_<name> is the compiled
# input function (an object library: add a source or a definition to it there); fuzz_<name>_replay
# runs it without libFuzzer, as the CTest test fuzz_<name>; with QV_FUZZ, fuzz_<name>_libfuzzer
# (part of qv_fuzz_targets, not of all) is the libFuzzer program, fuzzers/fuzz_<name> in the
# build folder, where scripts/fuzz-smoke.sh finds it.
function(qv_add_fuzzers tests_dir)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${tests_dir}/fuzz_*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" fname ${stem})
    set(input fuzz_${fname})
    add_library(${input} OBJECT ${f})
    target_link_libraries(${input} PUBLIC ${ARGN})
    add_executable(${input}_replay ${QV_FUZZ_DRIVER})
    target_link_libraries(${input}_replay PRIVATE ${input})
    add_test(NAME ${input} COMMAND ${input}_replay ${tests_dir}/corpus/${fname})
    set_tests_properties(${input} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
    add_dependencies(qv_all_tests ${input}_replay)
    if(QV_FUZZ)
      set(exe ${input}_libfuzzer)
      add_executable(${exe} EXCLUDE_FROM_ALL)
      target_link_libraries(${exe} PRIVATE ${input})
      get_target_property(link_options ${exe} LINK_OPTIONS)
      if(link_options AND QV_SHARED_ASAN_LINK_OPTIONS)
        list(REMOVE_ITEM link_options ${QV_SHARED_ASAN_LINK_OPTIONS})
        set_target_properties(${exe} PROPERTIES LINK_OPTIONS "${link_options}")
      endif()
      target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${exe} PROPERTIES OUTPUT_NAME ${input}
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
      add_dependencies(qv_fuzz_targets ${exe})
    endif()
  endforeach()
endfunction()
