// Experiment image of src/paketprobe: the transmitting radio (SPI2) runs the packet driver.
#include "paketprobe_loop.h"
#include "radio.h"

extern "C" {
void meinversuch1();
void checkreceive1();
void send1();

void listener_init() {}
void beacon_init() { meinversuch1(); }
void send_testdata() { send1(); }
void recv() { runExperiment<checkreceive1, send1>(); }
}
