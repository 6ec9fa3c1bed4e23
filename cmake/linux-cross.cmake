# What the Linux cross-builds share, read by each one's toolchain file
# after it has set VEXMARL_CROSS_TRIPLE (and VEXMARL_CROSS_EMULATOR where
# this machine cannot run the target's programs itself): Debian's cross
# compilers for the triple, the target's own libraries and headers only,
# a static link, and the emulator, where it is installed, to run what the
# build makes.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEXMARL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEXMARL_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VEXMARL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
if(VEXMARL_CROSS_EMULATOR)
  find_program(VEXMARL_EMULATOR ${VEXMARL_CROSS_EMULATOR})
  if(VEXMARL_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXMARL_EMULATOR})
  endif()
endif()
