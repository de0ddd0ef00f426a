# Shared build settings and helpers for the project's own targets.

# Warnings apply to the project's own code only; third-party and generated
# headers are included as system headers so they stay out of -Werror.
add_library(kivo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kivo_warnings INTERFACE -Wall -Wextra -Werror)
else()
  target_compile_options(kivo_warnings INTERFACE -Wall -Wextra)
endif()

if(KIVO_SANITIZE)
  # g++ leaves out-of-range float conversions out of "undefined"; receivers' numbers reach them.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

if(KIVO_ODR_CHECK)
  # Only the link-time optimiser sees every translation unit's types at once, so only it can
  # tell that two of them define one name differently; every target takes part.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "KIVO_ODR_CHECK needs g++ (-Wodr)")
  endif()
  add_compile_options(-flto=auto -Werror=odr -Werror=lto-type-mismatch)
  add_link_options(-flto=auto -Werror=odr -Werror=lto-type-mismatch)
endif()

if(KIVO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIVO_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()

# kivo_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in <folder>/include.
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;INCLUDE_DIRS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_INCLUDE_DIRS)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIRS})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} kivo_warnings)
endfunction()

# kivo_test(<name> [REALTIME] SOURCES ... DEPS ...)
# A GoogleTest executable linked with the shared fixtures (kivo_test_support); every test case
# becomes a CTest test. REALTIME marks tests whose subject is a real-time rate over real sockets,
# which no control can stand beside: `make test` runs them after the parallel suite, one at a
# time (CTest label "realtime").
function(kivo_test name)
  if(NOT KIVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "REALTIME" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kivo_test_support GTest::gmock GTest::gtest_main
                                        kivo_warnings)
  set(labels unit)
  if(ARG_REALTIME)
    set(labels realtime)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 LABELS ${labels})
endfunction()

# kivo_fuzzer(<name> SOURCES ... DEPS ... [CORPUS <dir>])
# A libFuzzer target; the fuzz build's CTest runs each one briefly, starting from the seed
# inputs committed in CORPUS (new inputs go to the build tree, never into the sources).
# Undefined behaviour ends a run as a crash does. Linked with the shared fixtures as tests are.
function(kivo_fuzzer name)
  if(NOT KIVO_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kivo_test_support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(seconds $ENV{KIVO_FUZZ_SECONDS})
  if(NOT seconds)
    set(seconds 10)
  endif()
  set(corpus)
  if(ARG_CORPUS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${work})
    set(corpus ${work} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
           COMMAND ${name} -max_total_time=${seconds} -rss_limit_mb=1024 -print_final_stats=0
                   ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 300 LABELS fuzz
                       ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# kivo_benchmark(<name> SOURCES ... DEPS ...)
function(kivo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main kivo_warnings)
endfunction()
