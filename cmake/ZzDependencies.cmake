# Third-party libraries, all from Debian 12 packages (see tools/apt-packages.txt).
# Imported targets are marked SYSTEM so our -Werror never applies to their headers.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

if(ZZ_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZZ_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Desktop-deliverable libraries are only looked up when one of their trees is built,
# so the OCR and agent-command trees configure on their own.
set(_zz_desktop_trees support vuvi corvel desktop)
set(_zz_need_desktop_libs OFF)
foreach(t IN LISTS _zz_desktop_trees)
  if(t IN_LIST ZZ_TREES)
    set(_zz_need_desktop_libs ON)
  endif()
endforeach()

if(_zz_need_desktop_libs)
  find_package(OpenSSL 3 REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(Boost 1.81 EXACT REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n data)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
  pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
  # Secret Service client: the Linux secret store behind the owner keystore passphrase lookup.
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

  # BLAKE3's official C sources as shipped by Debian's crate package; compiled here
  # with every x86-64 SIMD variant so the runtime dispatcher can pick the best one.
  file(GLOB _zz_blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
  list(SORT _zz_blake3_dirs)
  list(POP_BACK _zz_blake3_dirs ZZ_BLAKE3_DIR)
  if(NOT ZZ_BLAKE3_DIR OR NOT EXISTS "${ZZ_BLAKE3_DIR}/blake3.c")
    message(FATAL_ERROR "BLAKE3 C sources not found; run ./dev setup (package librust-blake3-dev)")
  endif()
  add_library(zz_blake3 STATIC
    "${ZZ_BLAKE3_DIR}/blake3.c"
    "${ZZ_BLAKE3_DIR}/blake3_dispatch.c"
    "${ZZ_BLAKE3_DIR}/blake3_portable.c"
    "${ZZ_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
    "${ZZ_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
    "${ZZ_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
    "${ZZ_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
  target_include_directories(zz_blake3 SYSTEM PUBLIC "${ZZ_BLAKE3_DIR}")
endif()
