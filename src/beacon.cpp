// The transmitting radio (SPI2, chip select PB6): configures it and sends the ten-byte
// test packet.
#include "radio.h"
#include "rfm_link.h"

namespace {

using Link = rfm::Link<rfm::kTransmitterRadio>;

SPI_InitTypeDef SPI_InitStructureGLOBAL;

void rfm_init_zarvo() { Link::rfm_init(); }

}  // namespace

extern "C" void beacon_init() {
    uart_printf("beacon_init(): Start");
    Link::bring_up(SPI_InitStructureGLOBAL);
    uart_printf("rfm_init_zarvo() startet");
    rfm_init_zarvo();
    uart_printf("rfm_init_zarvo() endet");
    uart_printf("beacon_init() endet");
}

extern "C" void send_testdata() { Link::send_testdata(); }

#ifdef DUORADIO_LINK_PROBES
// Test images only: the transmit path with any payload, and the deviation and bandwidth
// settings for any bit rate.
extern "C" std::uint8_t probe_rfm_transmit(const char* data, std::uint8_t length) {
    return Link::rfm_transmit(data, length);
}
extern "C" void probe_rfm_setbit(std::uint32_t bitrate) { Link::rfm_setbit(bitrate); }
#endif
