# Firmware images and object modules for the STM32F302x8 (cross build only).
#
# duoradio_module(<name> SOURCE <file>)
#   Compiles one source module into an object file of its own,
#   ${DUORADIO_IMAGE_DIR}/modules/<name>.o (object library target module_<name>,
#   copy target <name>_module, built by default). An image can link it with MODULES.
#   DUORADIO_FORMATTER applies (main holds the console).
#
# duoradio_image(<name> [LEADING <module>...] [SOURCES <file>...] [MODULES <module>...]
#                [DEFINES <def>...] [EXCLUDE_FROM_ALL])
#   Links the LEADING modules, the sources, the chip layer (start-up, vector table, library)
#   into ${DUORADIO_IMAGE_DIR}/<name>.elf and writes <name>.bin (flash from 0x08000000),
#   <name>.hex and <name>.map beside it, then prints the flash and RAM use. DEFINES are
#   compile definitions for the image's own SOURCES. The vector table needs a
#   SysTick_Handler, the library an assert_failed, the start-up code a main.
#
# DUORADIO_FORMATTER (cache): "own" (the console's bounded formatter, the default) or
# "newlib" (newlib-nano's vsnprintf), for comparing their flash use.

set(DUORADIO_IMAGE_DIR ${CMAKE_BINARY_DIR} CACHE PATH "Folder of the firmware images")
set(DUORADIO_FORMATTER own CACHE STRING "Console formatter: own or newlib")
set_property(CACHE DUORADIO_FORMATTER PROPERTY STRINGS own newlib)
if(NOT DUORADIO_FORMATTER MATCHES "^(own|newlib)$")
    message(FATAL_ERROR "DUORADIO_FORMATTER must be own or newlib, not '${DUORADIO_FORMATTER}'")
endif()

set(DUORADIO_SIZE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/firmware-size.cmake)

function(duoradio_module name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SOURCE" "")
    if(NOT ARG_SOURCE)
        message(FATAL_ERROR "duoradio_module(${name}): SOURCE missing")
    endif()
    add_library(module_${name} OBJECT ${ARG_SOURCE})
    target_link_libraries(module_${name} PRIVATE duoradio_chip_headers)
    _duoradio_formatter_definitions(module_${name})
    target_include_directories(module_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)

    set(object ${DUORADIO_IMAGE_DIR}/modules/${name}.o)
    add_custom_command(OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${DUORADIO_IMAGE_DIR}/modules
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:module_${name}> ${object}
        DEPENDS module_${name} $<TARGET_OBJECTS:module_${name}>
        COMMAND_EXPAND_LISTS
        COMMENT "Object module modules/${name}.o")
    add_custom_target(${name}_module ALL DEPENDS ${object})
endfunction()

function(duoradio_image name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "EXCLUDE_FROM_ALL" "" "LEADING;SOURCES;MODULES;DEFINES")
    set(exclude)
    if(ARG_EXCLUDE_FROM_ALL)
        set(exclude EXCLUDE_FROM_ALL)
    endif()
    # Linked in this order (it sets the code's addresses): the LEADING modules, the image's
    # own sources, the chip layer, the MODULES.
    set(objects)
    foreach(module IN LISTS ARG_LEADING)
        list(APPEND objects $<TARGET_OBJECTS:module_${module}>)
    endforeach()
    if(ARG_SOURCES)
        add_library(${name}_sources OBJECT ${exclude} ${ARG_SOURCES})
        target_include_directories(${name}_sources PRIVATE ${PROJECT_SOURCE_DIR}/src)
        target_compile_definitions(${name}_sources PRIVATE ${ARG_DEFINES})
        _duoradio_formatter_definitions(${name}_sources)
        target_link_libraries(${name}_sources PRIVATE duoradio_chip_headers)
        list(APPEND objects $<TARGET_OBJECTS:${name}_sources>)
    endif()
    list(APPEND objects $<TARGET_OBJECTS:duoradio_chip>)
    foreach(module IN LISTS ARG_MODULES)
        list(APPEND objects $<TARGET_OBJECTS:module_${module}>)
    endforeach()
    add_executable(${name} ${exclude} ${objects})
    set_target_properties(${name} PROPERTIES
        SUFFIX .elf
        LINKER_LANGUAGE CXX
        RUNTIME_OUTPUT_DIRECTORY ${DUORADIO_IMAGE_DIR}
        LINK_DEPENDS ${DUORADIO_LINKER_SCRIPT})
    target_link_options(${name} PRIVATE
        -T${DUORADIO_LINKER_SCRIPT}
        -Wl,-Map=${DUORADIO_IMAGE_DIR}/${name}.map)

    set(base ${DUORADIO_IMAGE_DIR}/${name})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${base}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${base}.hex
        COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:${name}> -DSIZE=${CMAKE_SIZE}
                -P ${DUORADIO_SIZE_SCRIPT}
        BYPRODUCTS ${base}.bin ${base}.hex ${base}.map
        VERBATIM)
endfunction()

function(_duoradio_formatter_definitions target)
    if(DUORADIO_FORMATTER STREQUAL "newlib")
        target_compile_definitions(${target} PRIVATE DUORADIO_NEWLIB_FORMATTER=1)
    endif()
endfunction()
