# Cross-builds vexmarl for 32-bit x86 Linux with Debian's cross compiler
# (package g++-i686-linux-gnu), linked statically, so that an x86-64
# kernel runs it as it is:
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEXMARL_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
