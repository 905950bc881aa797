# Release build: 32-bit ARM with the soft-float ABI (Debian armel, ARMv5TE
# and later) over musl.
set(EINK_TARGET_TRIPLE arm-linux-gnueabi)
set(EINK_GCC_PACKAGE g++-arm-linux-gnueabi)
set(EINK_QEMU_NAME qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
