# Release build: 32-bit ARM with the hard-float ABI (Debian armhf, ARMv7-A
# with VFPv3-D16) over musl.
set(EINK_TARGET_TRIPLE arm-linux-gnueabihf)
set(EINK_GCC_PACKAGE g++-arm-linux-gnueabihf)
set(EINK_QEMU_NAME qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
