# BLAKE3's official C sources ship in Debian's librust-blake3-dev; we compile
# them here, with every x86-64 SIMD variant and run-time dispatch.
file(GLOB QIV_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT QIV_BLAKE3_DIRS)
list(POP_BACK QIV_BLAKE3_DIRS QIV_BLAKE3_DIR)
if(NOT QIV_BLAKE3_DIR OR NOT EXISTS ${QIV_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found: run tools/install-deps")
endif()

set(_b3 ${QIV_BLAKE3_DIR})
set(_b3_sources ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _b3_sources
    ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
    ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND _b3_sources ${_b3}/blake3_neon.c)
  set(_b3_defs BLAKE3_USE_NEON=1)
endif()
add_library(qiv_blake3_c STATIC ${_b3_sources})
# The C sources' own internal header (blake3_impl.h) gives the compression
# functions that verified streaming needs for non-root chaining values.
target_include_directories(qiv_blake3_c PUBLIC ${_b3})
target_compile_definitions(qiv_blake3_c PUBLIC ${_b3_defs})
target_compile_options(qiv_blake3_c PRIVATE -O3 -w)
