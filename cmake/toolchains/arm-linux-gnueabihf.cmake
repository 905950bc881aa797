# 32-bit ARM with the hard-float ABI (Debian armhf, ARMv7-A with VFPv3-D16).
set(EINK_TARGET_TRIPLE arm-linux-gnueabihf)
set(EINK_QEMU_NAME qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
