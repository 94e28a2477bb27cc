// Test image glue: main's transmitter entry points mapped onto the zarvo1 module, so the
// zarvo pair (zarvo1 with zarvo1_receiver in place of listener) runs the board's job.
#include "radio.h"

extern "C" {
void meinversuch_zarvo1(void);
void sendzarvo1(void);
void meinversuch_zarvo1_receiver(void);
}

extern "C" void beacon_init(void) { meinversuch_zarvo1(); }

extern "C" void send_testdata(void) { sendzarvo1(); }

// zarvo1_receiver exports recv itself; its start function stands for listener_init.
extern "C" void listener_init(void) { meinversuch_zarvo1_receiver(); }
