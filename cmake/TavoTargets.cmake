# Helpers every folder uses to declare its targets, tests, benchmarks and fuzzers.
#
# Headers are included by their path from the repository root
# (#include "lib/async/runtime.hpp"); generated headers live under the build root.
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})

option(TAVO_FUZZ "Build fuzz targets as libFuzzer binaries (needs clang)" OFF)
if(TAVO_FUZZ)
  # Coverage instrumentation for every library, so the fuzzer sees inside them.
  add_compile_options(-fsanitize=fuzzer-no-link)
else()
  add_library(tavo_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
endif()

# Precompiled headers. Two shared headers are built once and reused by every target that
# asks for one (PCH <anything>): the core set (standard library, asio, OpenSSL, msgpack,
# JSON, GoogleTest) and, for targets that name "qt", the Qt set. Reuse needs identical
# compile flags, which is why the library defines above are global.
set(TAVO_PCH_CORE_HEADERS
    <string> <string_view> <vector> <map> <unordered_map> <memory> <functional> <optional>
    <variant> <chrono> <mutex> <atomic> <span> <cstdint> <algorithm> <thread> <deque>
    <asio.hpp> <asio/experimental/awaitable_operators.hpp> <asio/ssl.hpp>
    <openssl/ssl.h> <openssl/evp.h> <openssl/x509.h>
    <msgpack.hpp> <nlohmann/json.hpp> <fmt/format.h>
    <gtest/gtest.h> <gmock/gmock.h>)
if(NOT TAVO_FUZZ)
add_library(tavo_pch_core OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(tavo_pch_core PRIVATE GTest::gtest nlohmann_json::nlohmann_json fmt::fmt OpenSSL::SSL)
target_precompile_headers(tavo_pch_core PRIVATE ${TAVO_PCH_CORE_HEADERS})
endif()

function(_tavo_apply_pch target)
  # Fuzz builds use another compiler and build only what their targets need: no
  # shared header there.
  if(NOT ARGN OR TAVO_FUZZ)
    return()
  endif()
  if("qt" IN_LIST ARGN)
    if(TARGET tavo_pch_qt)
      target_precompile_headers(${target} REUSE_FROM tavo_pch_qt)
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM tavo_pch_core)
    # The shared header pulls in asio, whose compiled part then has to be linked.
    target_link_libraries(${target} PRIVATE tavo_asio_impl)
  endif()
endfunction()

# tavo_add_library(<name> [SHARED|INTERFACE] SOURCES ... [PUBLIC ...] [PRIVATE ...] [PCH set...])
# A static library unless SHARED or INTERFACE is given.
function(tavo_add_library name)
  cmake_parse_arguments(A "SHARED;INTERFACE" "" "SOURCES;PUBLIC;PRIVATE;PCH" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_PUBLIC})
    return()
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  _tavo_apply_pch(${name} ${A_PCH})
endfunction()

# tavo_add_executable(<name> SOURCES ... [DEPS ...] [PCH set...])
function(tavo_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _tavo_apply_pch(${name} ${A_PCH})
endfunction()

# tavo_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [PCH set...])
# A GoogleTest binary; each test case becomes one CTest test with a timeout.
# Tests labelled "netns" need root, network namespaces or /dev/net/tun and must
# GTEST_SKIP() with a clear message where they cannot run.
function(tavo_add_test name)
  if(NOT TAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  _tavo_apply_pch(${name} ${A_PCH})
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}"
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  # Read by ctest after the discovered cases (their names are in ${name}_TESTS then).
  _tavo_scaled_timeouts(${name} "\${${name}_TESTS}" ${A_TIMEOUT} file)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# TAVO_TEST_TIMEOUT_SCALE in ctest's environment (a whole number) multiplies the timeouts of
# the tests `names` gives when ctest reads it: scripts/test --stress sets it, since there every
# core is busy more than twice over and a test's limit guards against a hang, not a slow machine.
# The file is returned in `out`. A discovered case's file is read after the cases, in its own
# folder; ctest reads a folder's files before its add_test lines, so a command test's file is
# read from the last folder (cmake/script_test_timeouts).
function(_tavo_scaled_timeouts name names timeout out)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_timeouts.cmake")
  set(${out} "${file}" PARENT_SCOPE)
  file(WRITE "${file}" "if(\"\$ENV{TAVO_TEST_TIMEOUT_SCALE}\" MATCHES \"^[1-9][0-9]*$\")
  math(EXPR _tavo_timeout \"${timeout} * \$ENV{TAVO_TEST_TIMEOUT_SCALE}\")
  set(_tavo_tests ${names})
  foreach(_tavo_test IN LISTS _tavo_tests)
    set_tests_properties(\"\${_tavo_test}\" PROPERTIES TIMEOUT \${_tavo_timeout})
  endforeach()
endif()
")
endfunction()

# tavo_add_script_test(<name> COMMAND ... [LABELS ...] [TIMEOUT s])
# A test that is a command; exit code 77 means skipped. A check that drives App through
# tavo-host from end to end is labelled "e2e"; the stress run repeats those and the "netns" ones.
function(tavo_add_script_test name)
  if(NOT TAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${labels}" SKIP_RETURN_CODE 77)
  _tavo_scaled_timeouts(${name} "[==[${name}]==]" ${A_TIMEOUT} file)
  set_property(GLOBAL APPEND PROPERTY TAVO_SCRIPT_TEST_TIMEOUTS "${file}")
endfunction()

# tavo_add_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark binary. Not part of the test run; build target "benchmarks" builds all.
if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
function(tavo_add_bench name)
  if(NOT TAVO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  _tavo_apply_pch(${name} ${A_PCH})
  add_dependencies(benchmarks ${name})
endfunction()

# tavo_bench_rule_sets(<bench target>)
# The benchmark reads the rule sets bench/gen_rules.py writes (1k, 10k and 100k
# suffix rules) from the folder TAVO_BENCH_RULES_DIR; building it writes them.
function(tavo_bench_rule_sets name)
  if(NOT TARGET ${name})
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/bench/rules)
  if(NOT TARGET tavo_bench_rule_sets)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(outputs)
    foreach(n 1000 10000 100000)
      add_custom_command(OUTPUT ${dir}/rules-${n}.txt
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/bench/gen_rules.py --domains ${n} --out ${dir}/rules-${n}.txt
        DEPENDS ${PROJECT_SOURCE_DIR}/bench/gen_rules.py
        COMMENT "Generating the benchmark rule set of ${n} suffix rules")
      list(APPEND outputs ${dir}/rules-${n}.txt)
    endforeach()
    add_custom_target(tavo_bench_rule_sets DEPENDS ${outputs})
  endif()
  add_dependencies(${name} tavo_bench_rule_sets)
  target_compile_definitions(${name} PRIVATE TAVO_BENCH_RULES_DIR="${dir}")
endfunction()

# tavo_add_fuzzer(<name> SOURCES ... [DEPS ...] CORPUS <dir>)
# The sources define LLVMFuzzerTestOneInput. In the normal build the target links a
# replay driver and a CTest test runs it over every file of the seed corpus; with
# TAVO_FUZZ=ON (clang) it is a libFuzzer binary.
function(tavo_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(TAVO_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # scripts/fuzz starts from these seeds when it is given none.
    if(A_CORPUS)
      file(WRITE ${CMAKE_BINARY_DIR}/fuzz-corpus/${name} "${A_CORPUS}")
    endif()
  else()
    target_link_libraries(${name} PRIVATE tavo_fuzz_replay)
    if(TAVO_BUILD_TESTS AND A_CORPUS)
      add_test(NAME ${name}.corpus COMMAND ${name} ${A_CORPUS})
      set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 120 LABELS "fuzz")
    endif()
  endif()
endfunction()

# Adds every folder below the given top folders that holds a CMakeLists.txt:
# the top folder itself if it has one, else each child folder that has one.
# TAVO_AREAS, when set, limits this to the listed folders (and what lies inside them).
function(_tavo_area_wanted path out)
  if(NOT TAVO_AREAS)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(area IN LISTS TAVO_AREAS)
    string(LENGTH "${path}/" plen)
    string(LENGTH "${area}/" alen)
    string(SUBSTRING "${area}/" 0 ${plen} area_head)
    string(SUBSTRING "${path}/" 0 ${alen} path_head)
    if("${path}" STREQUAL "${area}" OR "${area_head}" STREQUAL "${path}/" OR "${path_head}" STREQUAL "${area}/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Adds <dir> when it has a CMakeLists.txt; otherwise looks one level deeper, and so on.
function(_tavo_add_area_tree dir)
  _tavo_area_wanted(${dir} _wanted)
  if(NOT _wanted)
    return()
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    return()
  endif()
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*)
  list(SORT _children)
  foreach(child IN LISTS _children)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/${child})
      _tavo_add_area_tree(${dir}/${child})
    endif()
  endforeach()
endfunction()

function(tavo_add_areas)
  foreach(top ${ARGN})
    _tavo_add_area_tree(${top})
  endforeach()
endfunction()
