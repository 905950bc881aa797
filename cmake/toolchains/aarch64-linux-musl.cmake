# Release build: 64-bit ARM (Debian arm64) over musl.
set(EINK_TARGET_TRIPLE aarch64-linux-gnu)
set(EINK_GCC_PACKAGE g++-aarch64-linux-gnu)
set(EINK_QEMU_NAME qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
