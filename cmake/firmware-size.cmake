# Prints an image's flash and RAM use: cmake -DELF=<image.elf> -DSIZE=<size tool> -P this.
# Flash holds every allocated section at 0x08000000 and the .data image; RAM holds .data
# and .bss below the heap and stack the linker script reserves.
execute_process(COMMAND ${SIZE} -A -d ${ELF} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${SIZE} failed on ${ELF}")
endif()

set(flash 0)
set(ram 0)
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) +([0-9]+) +([0-9]+)")
        set(section ${CMAKE_MATCH_1})
        set(size ${CMAKE_MATCH_2})
        set(address ${CMAKE_MATCH_3})
        # 0x08000000 = 134217728, 0x20000000 = 536870912, 16 KB above it.
        if(address GREATER_EQUAL 134217728 AND address LESS 134283264)
            math(EXPR flash "${flash} + ${size}")
        elseif(address GREATER_EQUAL 536870912 AND address LESS 536887296)
            math(EXPR ram "${ram} + ${size}")
            if(section STREQUAL ".data")
                math(EXPR flash "${flash} + ${size}")
            endif()
        endif()
    endif()
endforeach()

math(EXPR flash_permille "(${flash} * 1000 + 32768) / 65536")
math(EXPR ram_permille "(${ram} * 1000 + 8192) / 16384")
math(EXPR flash_whole "${flash_permille} / 10")
math(EXPR flash_tenth "${flash_permille} % 10")
math(EXPR ram_whole "${ram_permille} / 10")
math(EXPR ram_tenth "${ram_permille} % 10")
get_filename_component(image ${ELF} NAME_WE)
message("${image}: flash ${flash} of 65536 bytes (${flash_whole}.${flash_tenth}%), "
        "RAM ${ram} of 16384 bytes (${ram_whole}.${ram_tenth}%) for data and bss, "
        "heap 512 and stack 1024 reserved above")
