// Stand-ins for the radio sides until the radio-link modules join the image: they do
// nothing, and recv keeps the system in its endless loop as the real one does.
#include "radio.h"

extern "C" void listener_init(void) {}

extern "C" void beacon_init(void) {}

extern "C" void send_testdata(void) {}

extern "C" void recv(void)
{
    for (;;) {
        __asm volatile("");
    }
}
