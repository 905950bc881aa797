# 64-bit x86 over musl, built as the release builds the devices' programs:
# the kernel tier's x86-64 program, which has no release bundle of its own.
set(EINK_TARGET_TRIPLE x86_64-linux-gnu)
set(EINK_GCC_PACKAGE g++)
set(EINK_QEMU_NAME qemu-x86_64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
