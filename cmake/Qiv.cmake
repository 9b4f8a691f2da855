# Project-wide compile settings and the helpers every module uses.

set(QIV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${QIV_WARNINGS}>")

if(QIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qiv_library(NAME SOURCES ... DEPS ...): one library target per module. The
# module folder is its include root, so headers are included as
# "<module>/<file>.h" from the folder above, e.g. #include "support/error.h".
function(qiv_library name)
  cmake_parse_arguments(A "" "INCLUDE_ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(NOT A_INCLUDE_ROOT)
    get_filename_component(A_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  target_include_directories(${name} PUBLIC ${A_INCLUDE_ROOT})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# qiv_test(NAME SOURCES ... DEPS ...): one GoogleTest program, registered with CTest.
function(qiv_test name)
  if(NOT QIV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qiv_bench(AREA SOURCES ... DEPS ...): a benchmark program bin/bench-AREA.
function(qiv_bench area)
  if(NOT QIV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench-${area} ${A_SOURCES})
  target_link_libraries(bench-${area} PRIVATE ${A_DEPS})
endfunction()
