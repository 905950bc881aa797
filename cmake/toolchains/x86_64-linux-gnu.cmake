# 64-bit x86 built as a device target (static, stripped, unused code
# dropped), with Debian's native compiler: the kernel test tier's x86-64
# program, which has no release bundle of its own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
