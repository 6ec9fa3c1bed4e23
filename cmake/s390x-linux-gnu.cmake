# Cross-builds vexmarl for big-endian IBM Z (s390x) Linux with Debian's
# cross compiler (package g++-s390x-linux-gnu), linked statically, so
# that qemu-user (package qemu-user) runs it here:
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(VEXMARL_EMULATOR qemu-s390x)
if(VEXMARL_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXMARL_EMULATOR})
endif()
