# Cross build for the unit's processor: 32-bit big-endian PowerPC with glibc (Debian's
# powerpc-linux-gnu toolchain). ctest runs the test programs under the user-mode emulator,
# so nothing depends on binfmt_misc being set up on the machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(UNIT_CROSS_TRIPLE powerpc-linux-gnu)
set(UNIT_CROSS_SYSROOT /usr/${UNIT_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${UNIT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UNIT_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${UNIT_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(UNIT_QEMU qemu-ppc REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${UNIT_QEMU} -L ${UNIT_CROSS_SYSROOT})
