# Shared part of the release toolchain files: Debian's gcc for
# EINK_TARGET_TRIPLE over Debian's musl for the target's Debian architecture
# (scripts/lib/targets), fetched into the download cache by
# scripts/lib/fetch-musl on first use. The programs link statically against
# musl's libc.a and libgcc.a alone, so the device's own C library does not
# matter, and musl asks less of an old kernel than glibc does.
set(CMAKE_SYSTEM_NAME Linux)
set(EINK_MUSL ON)

get_filename_component(EINK_MUSL_REPO "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
file(STRINGS "${EINK_MUSL_REPO}/scripts/lib/targets" EINK_MUSL_ROW
  REGEX "^${EINK_TARGET_TRIPLE}[ \t]")
string(REGEX REPLACE "[ \t]+" ";" EINK_MUSL_ROW "${EINK_MUSL_ROW}")
list(LENGTH EINK_MUSL_ROW EINK_MUSL_WORDS)
if(NOT EINK_MUSL_WORDS EQUAL 3)
  message(FATAL_ERROR "scripts/lib/targets has no row for ${EINK_TARGET_TRIPLE}")
endif()
list(GET EINK_MUSL_ROW 1 EINK_MUSL_ARCH)
list(GET EINK_MUSL_ROW 2 EINK_MUSL_TRIPLE)
execute_process(COMMAND python3 "${EINK_MUSL_REPO}/scripts/lib/debcache.py" dir
  OUTPUT_VARIABLE EINK_MUSL_CACHE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE EINK_MUSL_CACHED)
if(NOT EINK_MUSL_CACHED EQUAL 0)
  message(FATAL_ERROR "no download cache (scripts/lib/debcache.py dir failed)")
endif()
set(EINK_MUSL_ROOT "${EINK_MUSL_CACHE}/musl/${EINK_MUSL_ARCH}")

foreach(tool gcc g++)
  find_program(EINK_MUSL_FOUND_${tool} ${EINK_TARGET_TRIPLE}-${tool} NO_CACHE)
  if(NOT EINK_MUSL_FOUND_${tool})
    message(FATAL_ERROR "no ${EINK_TARGET_TRIPLE}-${tool}: install it with: "
      "sudo apt-get install ${EINK_GCC_PACKAGE}")
  endif()
endforeach()

if(NOT EXISTS "${EINK_MUSL_ROOT}/musl.specs")
  execute_process(COMMAND "${EINK_MUSL_REPO}/scripts/lib/fetch-musl"
    ${EINK_MUSL_ARCH} RESULT_VARIABLE EINK_MUSL_FETCHED)
  if(NOT EINK_MUSL_FETCHED EQUAL 0)
    message(FATAL_ERROR "no musl for ${EINK_MUSL_ARCH} in ${EINK_MUSL_CACHE}/musl "
      "(scripts/lib/fetch-musl ${EINK_MUSL_ARCH} failed)")
  endif()
endif()

# musl's own gcc wrapper, for the folder it was extracted to. C++ sources
# are compiled by gcc too, which links no C++ runtime: the device programs
# include C headers only, so nothing of libstdc++ can slip in.
set(CMAKE_C_COMPILER "${EINK_MUSL_ROOT}/bin/${EINK_MUSL_TRIPLE}-gcc")
set(CMAKE_CXX_COMPILER "${EINK_MUSL_ROOT}/bin/${EINK_MUSL_TRIPLE}-gcc")
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti")
# musl's static start never makes the RELRO pages read-only, so they would
# only pad the file: on 64-bit ARM up to a 64 KB page boundary, which took
# eink-clock past its 64 KB.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,norelro")

set(CMAKE_FIND_ROOT_PATH "${EINK_MUSL_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libc tests run the static programs under qemu user-mode emulation,
# on x86-64 too, where its -L prefix gives them a private /etc/localtime.
find_program(EINK_QEMU ${EINK_QEMU_NAME})
if(EINK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EINK_QEMU})
endif()
