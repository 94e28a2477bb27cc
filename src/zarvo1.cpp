// The transmitting radio (SPI2, chip select PB6) under the zarvo1 entry points and
// messages.
#include "rfm_link.h"

namespace {

using Link = rfm::Link<rfm::kTransmitterRadio>;

SPI_InitTypeDef SPI_InitStructureGLOBAL;

void rfm_init_zarvo() { Link::rfm_init(); }

}  // namespace

extern "C" void meinversuch_zarvo1() {
    uart_printf("meinversuch1(): Start");
    Link::bring_up(SPI_InitStructureGLOBAL);
    uart_printf("zarvo1: init() startet");
    rfm_init_zarvo();
    uart_printf("zarvo1: init() endet");
}

extern "C" void sendzarvo1() { Link::send_testdata(); }
