# Per-build-type flags of the firmware, read after CMake's compiler defaults so that they
# replace them (CMAKE_USER_MAKE_RULES_OVERRIDE of the toolchain file). Size first in every
# build type: 64 KB of flash, and the image must fit the same budget whichever type builds
# it. Debug info stays in the ELF only, never in the .bin.
foreach(lang C CXX ASM)
    foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
        set(CMAKE_${lang}_FLAGS_${config}_INIT "-Os -g")
    endforeach()
endforeach()
