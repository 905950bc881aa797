# Shared part of the ARM Linux toolchain files: Debian's cross compilers and
# libraries for EINK_TARGET_TRIPLE, with the test programs run under qemu
# user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${EINK_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${EINK_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${EINK_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs are static, so qemu needs no target root; -L still lets a
# dynamic one find its loader.
find_program(EINK_QEMU ${EINK_QEMU_NAME})
if(EINK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EINK_QEMU} -L /usr/${EINK_TARGET_TRIPLE})
endif()
