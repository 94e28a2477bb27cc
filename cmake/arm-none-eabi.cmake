# Cross toolchain for the STM32F302R8: Cortex-M4, Thumb, software floating point, C++20
# without exceptions, RTTI or static-init guards; one section per function and object so
# the linker drops what nothing uses.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the images")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the images")

# The compiler checks cannot link a bare-metal program without a linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

set(DUORADIO_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=soft")

# No path of the build machine may reach the image (reproducible builds): sources and the
# build folder are named relative to their roots in debug info and in __FILE__. The last
# matching map wins, so the build folder's comes last (it may lie inside the sources).
set(DUORADIO_PREFIX_MAPS
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")

set(DUORADIO_COMMON_FLAGS
    "${DUORADIO_CPU_FLAGS} -ffunction-sections -fdata-sections -Wall -Wextra -Werror ${DUORADIO_PREFIX_MAPS}")

set(CMAKE_C_FLAGS_INIT "${DUORADIO_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${DUORADIO_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
# The assembler gets only -fdebug-prefix-map passed on (as --debug-prefix-map).
string(REPLACE "-ffile-prefix-map" "-fdebug-prefix-map" DUORADIO_ASM_PREFIX_MAPS "${DUORADIO_PREFIX_MAPS}")
set(CMAKE_ASM_FLAGS_INIT "${DUORADIO_CPU_FLAGS} ${DUORADIO_PREFIX_MAPS} ${DUORADIO_ASM_PREFIX_MAPS}")

# The per-build-type flags are set after CMake's compiler defaults (which would append
# -O3, -O2 or -Os to them): see arm-none-eabi-flags.cmake.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-flags.cmake)

# newlib-nano; the console formats with its own bounded formatter (src/main.cpp). No
# toolchain start files: the chip layer's vector table and Reset_Handler replace crt0, and
# crtbegin's frame registration is of no use without exceptions (chip/syscalls.cpp gives
# the _init hook that __libc_init_array calls).
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${DUORADIO_CPU_FLAGS} --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
