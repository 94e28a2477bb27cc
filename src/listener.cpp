// The receiving radio (SPI3, chip select PA10): configures it and prints every payload
// byte it receives, each line after 20 blanks.
#include "radio.h"
#include "rfm_link.h"

namespace {

using Link = rfm::Link<rfm::kReceiverRadio>;

void rfm_init_zarvo1_receiver() { Link::rfm_init(); }

}  // namespace

extern "C" void listener_init() {
    uart_printf("                    listener_init(): Start");
    SPI_InitTypeDef SPI_InitStructure;
    Link::bring_up(SPI_InitStructure);
    uart_printf("                    zarvo1_receiver: init() startet");
    rfm_init_zarvo1_receiver();
    uart_printf("                    zarvo1_receiver: init() endet");
    uart_printf("                    listener_init(): Ende");
}

extern "C" void recv() {
    uart_printf("                    recv(): Starte Endlosschleife");
    Link::receive_loop();
}
