# libzstd for the binary patches (zstd frames made against the installed file as their prefix):
# one target, ht_zstd, in both builds.
# - Natively it is the system's libzstd (libzstd-dev).
# - Debian ships no MinGW build of it, so the Windows build compiles the sources of the
#   distribution's own libzstd, which scripts/setup.sh unpacks into build/third_party/zstd, once
#   per build folder as a static library: compression (htpack makes the patches) and
#   decompression, no legacy formats (a patch is untrusted input), no threads, no assembly.
#   HT_ZSTD_NO_LEGACY tells the code linking it that legacy frames are refused.
if(NOT WIN32)
  find_path(HT_ZSTD_INCLUDE_DIR zstd.h)
  find_library(HT_ZSTD_LIBRARY zstd)
  if(NOT HT_ZSTD_INCLUDE_DIR OR NOT HT_ZSTD_LIBRARY)
    message(FATAL_ERROR "libzstd (zstd.h and the library) not found: run scripts/setup.sh")
  endif()
  add_library(ht_zstd INTERFACE)
  target_include_directories(ht_zstd SYSTEM INTERFACE ${HT_ZSTD_INCLUDE_DIR})
  target_link_libraries(ht_zstd INTERFACE ${HT_ZSTD_LIBRARY})
  return()
endif()

set(HT_ZSTD_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/third_party/zstd CACHE PATH
  "The unpacked sources of the distribution's libzstd (scripts/setup.sh fetches them)")
if(NOT EXISTS ${HT_ZSTD_SOURCE_DIR}/lib/zstd.h)
  message(FATAL_ERROR "The sources of libzstd are not in ${HT_ZSTD_SOURCE_DIR}: run scripts/setup.sh")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/zstd-version.txt ht_zstd_pinned LIMIT_COUNT 1)
set(ht_zstd_version "(unknown)")
if(EXISTS ${HT_ZSTD_SOURCE_DIR}/.ht-version)
  file(STRINGS ${HT_ZSTD_SOURCE_DIR}/.ht-version ht_zstd_version LIMIT_COUNT 1)
endif()
if(NOT ht_zstd_version STREQUAL ht_zstd_pinned)
  message(WARNING "libzstd ${ht_zstd_version} in ${HT_ZSTD_SOURCE_DIR}, not ${ht_zstd_pinned} "
    "(cmake/zstd-version.txt): scripts/setup.sh fetches that one when it can")
else()
  message(STATUS "libzstd ${ht_zstd_version} from ${HT_ZSTD_SOURCE_DIR}")
endif()

file(GLOB ht_zstd_sources ${HT_ZSTD_SOURCE_DIR}/lib/common/*.c ${HT_ZSTD_SOURCE_DIR}/lib/compress/*.c
  ${HT_ZSTD_SOURCE_DIR}/lib/decompress/*.c)
add_library(ht_zstd_static STATIC ${ht_zstd_sources})
# Its own code, not ours: built without the project's warnings as errors.
set_property(TARGET ht_zstd_static PROPERTY COMPILE_OPTIONS "")
target_compile_definitions(ht_zstd_static PRIVATE ZSTD_LEGACY_SUPPORT=0 ZSTD_DISABLE_ASM)
target_include_directories(ht_zstd_static SYSTEM PUBLIC ${HT_ZSTD_SOURCE_DIR}/lib)
add_library(ht_zstd INTERFACE)
target_link_libraries(ht_zstd INTERFACE ht_zstd_static)
target_compile_definitions(ht_zstd INTERFACE HT_ZSTD_NO_LEGACY)
