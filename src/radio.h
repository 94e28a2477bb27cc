// Entry points of the two radio sides that main calls: the receiving radio on SPI3
// (listener) and the transmitting radio on SPI2 (beacon).
#pragma once

extern "C" {
void listener_init(void);   // receiving radio: pins, SPI3, configuration
void beacon_init(void);     // transmitting radio: pins, SPI2, configuration
void send_testdata(void);   // sends the ten-byte test packet
void recv(void);            // prints every received payload byte; never returns
}
