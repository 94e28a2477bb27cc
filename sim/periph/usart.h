// STM32F302 USART (newer register set: CR1-CR3, BRR, ISR, ICR, RDR, TDR), transmit side:
// TDR, the shift register, TXE/TC timing from BRR and PCLK1. The receive side is idle.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/clocks.h"
#include "sim/core/events.h"
#include "sim/core/register_table.h"
#include "sim/core/scheduler.h"
#include "sim/periph/usart_events.h"

namespace sim {

class Usart : public RegisterModel<Usart> {
public:
    static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0C, GTPR = 0x10, RTOR = 0x14,
                                   RQR = 0x18, ISR = 0x1C, ICR = 0x20, RDR = 0x24, TDR = 0x28;
    static constexpr std::uint32_t UE = 1u << 0, RE = 1u << 2, TE = 1u << 3, PCE = 1u << 10, M0 = 1u << 12,
                                   OVER8 = 1u << 15, M1 = 1u << 28;
    static constexpr std::uint32_t TC = 1u << 6, TXE = 1u << 7, BUSY = 1u << 16, TEACK = 1u << 21,
                                   REACK = 1u << 22;

    // name is the trace's name ("USART2").
    Usart(std::string name, Scheduler& sched, Clocks& clocks, EventBus& events);

    // On APB1, word accesses only: the bridge turns a byte or half-word store into a word
    // store of the data copied into every lane.
    RegTable<Usart> registers() const;
    bool read_is_pure(std::uint32_t offset) const override { return (offset & ~3u) != RDR; }
    // Every write: CR1 and BRR change what the bytes written to TDR look like on the line.
    bool write_is_output(std::uint32_t) const override { return true; }

    // System reset: the reset values; a frame on the line is cut (its byte is lost).
    void reset() override;

    // Whether the TX pin is connected to this USART (board wiring: PA2 in AF7).
    void set_tx_connected(std::function<bool()> f) { tx_connected_ = std::move(f); }
    // Each byte that has left on a connected TX pin, at the end of its stop bit(s).
    void on_byte(std::function<void(std::uint8_t)> cb) { on_byte_ = std::move(cb); }

    // Duration of one frame (start bit, the word of M bits with its parity bit, stop bits) at
    // the current settings.
    Picos frame_time() const;
    // When the frame being sent (or the last one sent) began: its start bit's falling edge.
    Picos frame_start() const { return frame_start_; }

    // Snapshots: the state beyond the register table (RegisterModel::save, load).
    template <class IO>
    void state(IO& io) {
        io(tdr_full_, shifting_, tc_, tdr_, shift_, frame_start_);
        io.timer(frame_event_, [this] { frame_done(); });
    }

private:
    std::uint32_t isr(const RegAccess&) const;
    void store_cr1(const RegAccess& a);
    void store_icr(const RegAccess& a);
    void store_tdr(const RegAccess& a);
    void start_next();
    void frame_done();
    void abort();

    std::string name_;
    Scheduler& sched_;
    Clocks& clocks_;
    EventBus& events_;
    std::uint32_t cr1_, cr2_, cr3_, brr_, gtpr_, rtor_;  // registers()
    bool tdr_full_ = false, shifting_ = false, tc_ = true;
    std::uint8_t tdr_ = 0, shift_ = 0;
    Timer frame_event_;
    Picos frame_start_ = 0;
    std::function<bool()> tx_connected_;
    std::function<void(std::uint8_t)> on_byte_;
};

}  // namespace sim
