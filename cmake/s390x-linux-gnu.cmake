# Cross-builds vexmarl for big-endian IBM Z (s390x) Linux with Debian's
# cross compiler (package g++-s390x-linux-gnu), linked statically, so
# that qemu-user (package qemu-user) runs it here:
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VEXMARL_CROSS_TRIPLE s390x-linux-gnu)
set(VEXMARL_CROSS_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
