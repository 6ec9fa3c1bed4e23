# Cross-builds vexmarl for 64-bit ARM (AArch64) Linux with Debian's cross
# compiler (package g++-aarch64-linux-gnu), linked statically, so that
# qemu-user (package qemu-user) runs it here:
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEXMARL_CROSS_TRIPLE aarch64-linux-gnu)
set(VEXMARL_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
