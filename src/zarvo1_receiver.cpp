// The receiving radio (SPI3, chip select PA10) under the zarvo1_receiver entry points
// and messages, each line after 20 blanks.
#include "rfm_link.h"

namespace {

using Link = rfm::Link<rfm::kReceiverRadio>;

void rfm_init_zarvo1_receiver() { Link::rfm_init(); }

}  // namespace

extern "C" void meinversuch_zarvo1_receiver() {
    uart_printf("                    meinversuch_zarvo1_receiver(): Start");
    SPI_InitTypeDef SPI_InitStructure;
    Link::bring_up(SPI_InitStructure);
    uart_printf("                    zarvo1_receiver: init() startet");
    rfm_init_zarvo1_receiver();
    uart_printf("                    zarvo1_receiver: init() endet");
}

extern "C" void recv() {
    uart_printf("                    zarvo1 recv(): Starte Endlosschleife");
    Link::receive_loop();
}
