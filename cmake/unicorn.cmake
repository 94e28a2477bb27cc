# duoradio_unicorn: the Unicorn engine the CPU runs on (Debian's libunicorn-dev), linked from
# its static archive where there is one. The shared library's 80,000 relocations and 7,500
# symbol lookups were two thirds of a short run's instructions, in the dynamic loader
# (docs/performance.md); DUORADIO_UNICORN_SHARED=ON links the shared library as before. The
# archive is position-independent: the Python module links it too.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
option(DUORADIO_UNICORN_SHARED "Link the shared libunicorn in place of its static archive" OFF)
find_library(DUORADIO_UNICORN_ARCHIVE NAMES libunicorn.a HINTS ${UNICORN_LIBRARY_DIRS} NO_DEFAULT_PATH)
add_library(duoradio_unicorn INTERFACE)
if(DUORADIO_UNICORN_ARCHIVE AND NOT DUORADIO_UNICORN_SHARED)
    find_package(Threads REQUIRED)
    target_include_directories(duoradio_unicorn INTERFACE ${UNICORN_INCLUDE_DIRS})
    # What the archive needs besides (unicorn.pc's Libs.private).
    target_link_libraries(duoradio_unicorn INTERFACE ${DUORADIO_UNICORN_ARCHIVE} Threads::Threads m)
else()
    target_link_libraries(duoradio_unicorn INTERFACE PkgConfig::UNICORN)
endif()

# duoradio_static_program(TARGET): a program linked statically, C and C++ runtimes included,
# so that its start-up is the process's own: no shared library to load, relocate or look up
# symbols in (about half of a short run's wall time beside the static engine alone). Not
# under the sanitizers, whose runtimes are shared libraries, nor with the shared engine.
function(duoradio_static_program target)
    if(DUORADIO_UNICORN_ARCHIVE AND NOT DUORADIO_UNICORN_SHARED AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize"
       AND NOT DUORADIO_LIBFUZZER)
        target_link_options(${target} PRIVATE -static)
    endif()
endfunction()
