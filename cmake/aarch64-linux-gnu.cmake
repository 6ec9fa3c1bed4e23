# Cross-builds vexmarl for 64-bit ARM (AArch64) Linux with Debian's cross
# compiler (package g++-aarch64-linux-gnu), linked statically, so that
# qemu-user (package qemu-user) runs it here:
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(VEXMARL_EMULATOR qemu-aarch64)
if(VEXMARL_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXMARL_EMULATOR})
endif()
