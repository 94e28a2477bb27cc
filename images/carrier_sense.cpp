// Listen-before-talk probe image: paketprobe2's packet driver (the radio on SPI3) with its
// carrier sense on. After the bring-up it sends the four words "ABCDEFGH" once a second of
// its own clock; each send listens first (RX, RSSI against the free-channel level, backing
// off while the channel is busy, taking a packet heard meanwhile) and then prints "sent".
#ifndef DUORADIO_PACKET_MODULE
#error "DUORADIO_PACKET_MODULE names the module source (paketprobe2.cpp)"
#endif
#include DUORADIO_PACKET_MODULE

#include "radio.h"

namespace {
constexpr std::uint16_t kWords[4] = {0x4241, 0x4443, 0x4645, 0x4847};  // sent high byte first
constexpr std::uint32_t kPeriodMs = 1000;
}  // namespace

extern "C" {
void listener_init() {}
void beacon_init() {
    meinversuch2();
    Driver::setCSMA(1);
}
void send_testdata() {}
void recv() {
    std::uint32_t start = gettime();
    for (;;) {
        Driver::send(kWords, 4);
        uart_printf("sent");
        start += kPeriodMs;
        const std::uint32_t now = gettime();
        if (static_cast<std::int32_t>(start - now) > 0) delay_ms(start - now);
    }
}
}
