// Logic-analyser view of the board: a VCD file of one-bit wires rebuilt from the event
// stream. PA2 carries USART2's TX frames (8N1, as the USART timed them), the SPI2/SPI3
// wires carry each chip-select cycle's frames (mode 0, in the cycle's frame size and bit
// order), PB6/PA10 the chip selects, and each radio gets a TX and an RX wire from its mode
// changes.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "sim/core/events.h"
#include "sim/periph/gpio_events.h"
#include "sim/periph/spi_events.h"
#include "sim/periph/usart_events.h"
#include "sim/radio/rfm69_events.h"

namespace sim {

struct VcdOptions {
    Picos from = 0;                                    // window of the file (absolute times)
    Picos to = kNever;
    std::vector<std::string> radios = {"spi2", "spi3"};  // names the "radio_mode" events carry
    std::uint32_t uart_baud = 9600;  // the longest console frame expected until a longer one is seen
    // Several boards (a bench): the wires once per board, each board in its own scope, and
    // events routed by their "board" field. Empty: one board, in the scope "board".
    std::vector<std::string> boards;
};

class VcdWriter {
public:
    // Writes to out (not owned); the header goes out at once.
    VcdWriter(std::FILE* out, VcdOptions options);
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // The kinds on_event reads. A "restore" event (a snapshot given back) is a jump, not a
    // signal: what the board does again up to where it had been is not drawn twice.
    static constexpr Kinds kKinds{kind::console, kind::spi, kind::gpio, kind::radio_mode, kind::restore};
    void on_event(const Event& e);

    // A writer may take "spi" and "gpio" events from the window's start only (skipping the
    // passes that make them costs nothing before it): at that time it is told, for each SPI
    // port, what its earlier cycles left on the wires and the cycle open now, if any, whose
    // event comes when it closes. The levels are those the whole run would have drawn.
    struct PortState {
        std::string port;  // "spi2"
        bool any_frame = false;  // the last closed cycle that had a frame:
        std::int64_t mosi = 0, miso = 0;  // its last frame
        unsigned bits = 16;
        bool lsb_first = false;
        std::uint64_t sck_hz = 0;
        bool open = false;  // a cycle open since open_since
        Picos open_since = kNever;
    };
    void take_ports_from(const std::vector<PortState>& ports, std::size_t board = 0);
    // Writes every change up to `end` (the run's last simulated time) and a closing stamp.
    void finish(Picos end);

    // The wires in groups for a viewer: console, each SPI port with its chip select, the
    // radio modes. Each wire is in one group, in file order within it.
    struct Group {
        std::string name;
        std::vector<std::uint16_t> wires;
    };
    const std::vector<Group>& groups() const { return groups_; }
    // A GTKWave save file (.gtkw) that opens `vcd_path` with every wire shown in its group,
    // zoomed to the file's span: the window's start to its end or the run's (after finish()).
    std::string gtkwave_save(const std::string& vcd_path) const;
    // The save file's window: 1400 x 720 with 200 px of signal names leave GTKWave 3.3 a wave
    // area of 1132 px (measured: GTKWave's own zoom to a span under Xvfb); the span is shown
    // in kGtkwaveFill of it, so a narrower area in another theme still shows the end.
    static constexpr unsigned kGtkwaveWidth = 1400, kGtkwaveHeight = 720, kGtkwaveSignalsWidth = 200;
    static constexpr double kGtkwaveWaveArea = 1132, kGtkwaveFill = 0.96;
    // GTKWave's zoom for `span_ns` across the wave area: its time per pixel is
    // 2^-zoom / 200 (the factor of its Zoom Best Fit), in the file's unit (ns).
    static double gtkwave_zoom(std::uint64_t span_ns);
    std::uint64_t changes_written() const { return changes_written_; }
    // errno of the first write to the file that failed (0: none); nothing is written after it.
    int write_error() const { return write_error_; }

private:
    Picos replayed_until_ = 0;  // drawn already before a restore took the board back
    struct Edge {
        Picos t;
        std::uint32_t seq;
        std::uint16_t wire;
        std::uint8_t level;
    };
    struct Port {
        std::string name;  // "spi2"
        std::uint16_t sck, mosi, miso, cs;
        std::string cs_pin;  // "B6": the GPIO that selects its radio
        Picos open_since = kNever;  // chip select low since (from its GPIO events)
        bool pin_seen = false;      // its chip select reports through GPIO events
        bool cycles_seen = false;
    };

    // One board's wires.
    struct Wires {
        std::uint16_t pa2 = 0;
        std::vector<Port> ports;
        std::vector<std::uint16_t> radio_wire;  // per radio: TX wire, RX wire follows
        Picos longest_frame = 0;                // of the console bytes so far
    };

    void edge(Picos t, std::uint16_t wire, bool level);
    void uart_byte(std::uint16_t wire, const ConsoleByte& c);
    void spi_cycle(Wires& w, const SpiCycle& c);
    void flush(Picos upto);
    void put_out();
    void dump_levels(Picos t);
    void write_stamp(Picos t);
    Picos safe_time(Picos now) const;

    std::FILE* out_;
    VcdOptions opt_;
    std::vector<std::string> names_;
    std::vector<Group> groups_;
    std::vector<std::string> scope_of_;  // each wire's scope (its board)
    std::vector<std::uint8_t> level_;   // level in the file
    std::vector<std::uint8_t> shadow_;  // level before the window opens
    std::vector<Edge> pending_;
    std::vector<std::uint16_t> touched_;
    std::vector<Wires> boards_;
    std::uint32_t seq_ = 0;
    Picos flushed_ = 0;
    bool dumped_ = false;
    Picos end_ = kNever;  // the file's last time, from finish()
    std::uint64_t last_stamp_ = ~std::uint64_t{0};
    std::uint64_t changes_written_ = 0;
    int write_error_ = 0;
    std::string buf_;
};

}  // namespace sim
