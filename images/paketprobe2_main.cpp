// Experiment image of src/paketprobe2: the receiving radio (SPI3) runs the packet driver.
#include "paketprobe_loop.h"
#include "radio.h"

extern "C" {
void meinversuch2();
void checkreceive2();
void send2();

void listener_init() { meinversuch2(); }
void beacon_init() {}
void send_testdata() { send2(); }
void recv() { runExperiment<checkreceive2, send2>(); }
}
