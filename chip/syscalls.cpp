// System calls newlib may reference. The firmware allocates nothing at run time; should a
// library routine ask for memory, it gets at most the heap the linker script reserves.
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
extern char _heap_start;   // end of .bss, 8-byte aligned
extern char _heap_end;     // _estack - _Min_Stack_Size

void* _sbrk(ptrdiff_t increment);
void _init(void);
}

// The hook __libc_init_array calls before the .init_array entries; crti.o, which would
// give it, is not linked (the images use no toolchain start files).
extern "C" void _init(void) {}

extern "C" void* _sbrk(ptrdiff_t increment)
{
    static char* brk = &_heap_start;
    if (increment > &_heap_end - brk || increment < &_heap_start - brk) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    char* const previous = brk;
    brk += increment;
    return previous;
}
