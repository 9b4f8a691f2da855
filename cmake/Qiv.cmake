# Project-wide compile settings and the helpers every module uses.

set(QIV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${QIV_WARNINGS}>")

if(QIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The largest sanitizer test programs (about 2 GB each) took 7.6 GB to
  # link; letting the linker drop each input's tables once read brings that
  # to 5.6 GB at the same speed.
  add_link_options(-fsanitize=address,undefined -Wl,--no-keep-memory)
  # The sanitizers' check records hold pointers (about 600 MB of them in a
  # node): as a position-independent program each process would relocate
  # and so copy them all at start, some 600 MB per node process and a second
  # or more of start-up. Linked at fixed addresses they stay shared, clean
  # pages of the file.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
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
  set(props TIMEOUT 300)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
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

# qiv_glob_module(NAME DEPS ... [TEST_DEPS ...]): a library of every .cc in
# this folder and its sub-folders, except *_test.cc (one test program per
# folder: NAME_<folder>_test, or NAME_test for the top folder), bench_*.cc,
# *_fuzz.cc and files under a "testing" folder (test-only helpers, compiled
# into each test program).
function(qiv_glob_module name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} *.cc)
  set(lib_sources "")
  set(test_sources "")
  set(testing_sources "")
  foreach(f IN LISTS all)
    # A sub-folder with a CMakeLists.txt of its own is a library of its own.
    get_filename_component(d ${f} DIRECTORY)
    set(own_lib FALSE)
    while(NOT d STREQUAL "")
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
        set(own_lib TRUE)
      endif()
      get_filename_component(d ${d} DIRECTORY)
    endwhile()
    if(own_lib)
      continue()
    endif()
    if(f MATCHES "(^|/)bench_[^/]*\\.cc$" OR f MATCHES "_fuzz\\.cc$")
      continue()
    elseif(f MATCHES "(^|/)testing/")
      list(APPEND testing_sources ${f})
    elseif(f MATCHES "_test\\.cc$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(NOT lib_sources)
    message(STATUS "${name}: no sources yet, skipped")
    return()
  endif()
  qiv_library(${name} SOURCES ${lib_sources} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  # One test program per folder: collect each folder's sources under a
  # variable named after it, then make the programs.
  set(folders "")
  foreach(t IN LISTS test_sources)
    get_filename_component(d ${t} DIRECTORY)
    if(d STREQUAL "")
      set(tname ${name}_test)
    else()
      string(REPLACE "/" "_" dn ${d})
      set(tname ${name}_${dn}_test)
    endif()
    list(APPEND folders ${tname})
    list(APPEND _qiv_tests_${tname} ${t})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(tname IN LISTS folders)
    qiv_test(${tname} SOURCES ${_qiv_tests_${tname}} ${testing_sources} DEPS ${name} ${A_TEST_DEPS})
  endforeach()
endfunction()
