
/*
 * Runs a firmware image on a simulated board, so that a test can call its functions and see what
 * they did on SPI and on the console. The constructor subscribes to the board's SPI events before
 * it loads the image and keeps the cycles of the experiment radio's port. call() runs one firmware
 * function to its return and then lets the console drain. mark() remembers positions in the
 * growing records, and the since_mark functions return what lies behind them, so a test marks,
 * calls and then compares. The free functions build matching outside packets and turn cycles into
 * text.
 */
#include "probe_board.h"

#include <cstdarg>
#include <cstdio>

#include "sim/periph/spi_events.h"

namespace packettest {

using namespace sim;

namespace {
constexpr std::uint32_t kConsoleDrainMs = 5;  // two characters at 9600 baud take 2.1 ms
}

OutsidePacket packet_like(const Probe& p, Picos at, std::vector<std::uint8_t> bytes) {
    OutsidePacket packet;
    packet.at = at;
    // 0xD9099A = 14223770 steps of 32 MHz / 2^19 (about 61.035 Hz) give 868150024 Hz. The
    // deviations below are multiples of the same step: 82 steps for 5005 Hz, 328 (0x0148) for
    // 20020 Hz.
    packet.carrier_hz = 868'150'024;
    packet.bytes = std::move(bytes);
    if (p.spi == 2) {
        packet.bitrate = 4800;
        packet.fdev_hz = 5005;
        packet.sync = {0xAA, 0x2D};
        packet.crc = rfm::CrcMode::None;
        packet.whitening = false;
    } else {
        packet.bitrate = 10000;
        packet.fdev_hz = 20020;
        packet.sync = {0x41, 0x48};
        packet.crc = rfm::CrcMode::Good;
        packet.whitening = true;
    }
    return packet;
}

void hold_channel(RadioScenario& scenario, const Probe& p, Picos from, Picos duration) {
    // 255 bytes take 208 ms at 10 kbit/s and 425 ms at 4.8 kbit/s: one every 100 ms overlaps.
    for (Picos at = from; at < from + duration; at += 100 * kPicosPerMs) {
        // A duration of 250 ms gives three packets, at 0, 100 and 200 ms, and the last one runs on
        // past the end.
        OutsidePacket held = packet_like(p, at, std::vector<std::uint8_t>(255, 0x55));
        held.sync = {0x12, 0x34};  // no radio of the board syncs on it
        scenario.injections.push_back(std::move(held));
    }
}

// Text beyond 255 characters is cut off.
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::vector<std::uint8_t> wire_bytes(const Cycle& c) {
    std::vector<std::uint8_t> out;
    for (std::uint16_t f : c.mosi) {
        out.push_back(static_cast<std::uint8_t>(f >> 8));
        out.push_back(static_cast<std::uint8_t>(f));
    }
    return out;
}

std::string describe(const Cycle& c) {
    char buf[32];
    if (c.is_write())
        std::snprintf(buf, sizeof buf, "w %02x %02x", c.reg(), c.value());
    else if (c.is_read())
        std::snprintf(buf, sizeof buf, "r %02x", c.reg());
    else
        std::snprintf(buf, sizeof buf, "burst %zu", c.mosi.size());
    return buf;
}

std::vector<std::string> describe(const std::vector<Cycle>& cycles) {
    std::vector<std::string> out;
    for (const auto& c : cycles) out.push_back(describe(c));
    return out;
}

// Keeps a reference to the probe, which must therefore outlive the board. With boot_to_send false
// the constructor loads the image but does not run it, so the mark stays at the start and the
// whole boot counts as after it.
ProbeBoard::ProbeBoard(const Probe& probe, const RadioScenario& scenario, bool boot_to_send) : probe_(probe) {
    BoardOptions options;
    options.radio = scenario;
    board_ = std::make_unique<Board>(options);
    const std::string port = "spi" + std::to_string(probe.spi);
    board_->events().subscribe({kind::spi, kind::spi_fault}, [this, port](const Event& e) {
        if (const auto* spi = e.get<SpiCycle>(); spi && spi->port == port) {
            Cycle c;
            c.end = e.time;
            for (auto v : spi->mosi) c.mosi.push_back(static_cast<std::uint16_t>(v));
            for (auto v : spi->miso) c.miso.push_back(static_cast<std::uint16_t>(v));
            c.cut = spi->cut >= 0;
            cycles_.push_back(std::move(c));
            // The reference points into cycles_, which may reallocate at the next cycle, so an
            // observer must copy what it wants to keep.
            if (cycle_observer_) cycle_observer_(cycles_.back());
        } else if (const auto* f = e.get<SpiFault>(); f && f->port == port && f->what == SpiFault::What::TxLost) {
            ++faults_;
        }
    });
    board_->load(std::string(DUORADIO_FIRMWARE_DIR) + "/" + probe.test_image);
    if (boot_to_send) {
        const StopInfo stop = board_->run_until_symbol("send_testdata", 30 * kPicosPerSecond);
        if (stop.reason != StopReason::PcReached)
            ADD_FAILURE() << probe.test_image << " did not reach send_testdata: " << stop.describe();
        else
            board_->call("probe_delay", {kConsoleDrainMs});
    }
    mark();
}

ProbeBoard::~ProbeBoard() = default;

std::uint32_t ProbeBoard::call(const std::string& fn, std::initializer_list<std::uint32_t> args) {
    const Picos start = board_->now();
    const CallResult r = board_->call(fn, args, 20 * kPicosPerSecond);
    // Taken before the drain below, so last_call_time() does not include those 5 ms.
    last_call_ = board_->now() - start;
    if (!r.returned) ADD_FAILURE() << fn << " did not return: " << r.stop.describe();
    // The console functions return with their last two characters still in the USART
    // (data register and shift register): let them out before anyone reads the console.
    if (r.returned && fn != "probe_delay") board_->call("probe_delay", {kConsoleDrainMs});
    return r.r0;
}

void ProbeBoard::idle_until(Picos t) {
    if (board_->now() >= t) return;
    const Picos left = t - board_->now();
    // Rounds up to whole milliseconds so that the wait does not end early: 1.2 ms left becomes 2.
    // It goes through call(), so it also replaces last_call_.
    call("probe_delay", {static_cast<std::uint32_t>((left + kPicosPerMs - 1) / kPicosPerMs)});
}

void ProbeBoard::mark() {
    console_mark_ = board_->console().size();
    cycle_mark_ = cycles_.size();
    faults_mark_ = faults_;
}

std::vector<Cycle> ProbeBoard::cycles_since_mark() const {
    return {cycles_.begin() + static_cast<std::ptrdiff_t>(cycle_mark_), cycles_.end()};
}

std::vector<Cycle> ProbeBoard::writes_since_mark() const {
    std::vector<Cycle> out;
    for (const auto& c : cycles_since_mark())
        if (c.is_write()) out.push_back(c);
    return out;
}

void ProbeBoard::write_buffer(const std::vector<std::uint8_t>& bytes) {
    board_->write_bytes(board_->address_of("probe_buffer"), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::vector<std::uint8_t> ProbeBoard::read_buffer(std::uint32_t n) const {
    return board_->read_bytes(board_->address_of("probe_buffer"), n);
}

}  // namespace packettest
