# How the programs are linked. A small run of plinket spends most of its time before main: the
# dynamic loader maps each shared library, applies its relocations and runs its constructors, and
# on a virtual machine every page fault that costs is tens of microseconds.
#
# plinket_lean_start, linked by plinket: libstdc++ and libgcc are linked in (the C++ runtime is
# the largest share of relocations and start-up work: two libraries fewer to map, about 1,700
# symbol relocations fewer), the linker drops the sections nothing uses (a quarter of the
# program) and keeps only the shared libraries that are used. glibc stays shared: a fully static
# program misses glibc's security updates, hardening-check finds neither PIE nor stack protector
# in a static-pie, and a static glibc still needs the shared NSS modules for getpwuid_r.
#
# plinket_cares: c-ares, shared by default so that its security updates reach plinket (Debian's
# c-ares has had several); from its static archive when PLINKET_STATIC_CARES is on, which saves
# one more library (a few page faults, about 0.1 ms).
option(PLINKET_LEAN_START "Link plinket with libstdc++ and libgcc built in, for a faster start" ON)
option(PLINKET_STATIC_CARES "Link c-ares from its static archive (libcares.a)" OFF)

add_library(plinket_lean_start INTERFACE)
if(PLINKET_LEAN_START)
  target_link_options(plinket_lean_start INTERFACE LINKER:-O1 LINKER:--as-needed LINKER:--gc-sections)
  # The sanitizers bring runtimes of their own, which expect the C++ runtime to be shared.
  if(NOT PLINKET_SANITIZE)
    target_link_options(plinket_lean_start INTERFACE -static-libstdc++ -static-libgcc)
  endif()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
add_library(plinket_cares INTERFACE)
if(PLINKET_STATIC_CARES)
  find_library(PLINKET_CARES_ARCHIVE NAMES libcares.a HINTS ${CARES_LIBRARY_DIRS} REQUIRED)
  target_include_directories(plinket_cares INTERFACE ${CARES_INCLUDE_DIRS})
  target_link_libraries(plinket_cares INTERFACE ${PLINKET_CARES_ARCHIVE})
else()
  target_link_libraries(plinket_cares INTERFACE PkgConfig::CARES)
endif()
