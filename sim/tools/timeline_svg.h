// A picture of a run, drawn from the event stream: time runs down the page; lanes show
// when the console, each SPI port and each radio were busy (radio lanes coloured by
// mode), bars mark packets on the air, and the console lines, packets and long pauses
// are written beside the lanes at their times. Events of a board on a bench (Event::board) get
// lanes of their board: "NAME console", "NAME/spi2", "radio NAME/spi3", lines "NAME: ...".
#pragma once
#include <map>
#include <string>
#include <vector>

#include "sim/core/events.h"
#include "sim/periph/spi_events.h"
#include "sim/periph/usart_events.h"
#include "sim/radio/air_record.h"
#include "sim/radio/rfm69_events.h"

namespace sim {

class TimelineSvg {
public:
    // The kinds on_event reads.
    static constexpr Kinds kKinds{kind::console, kind::spi, kind::radio_mode, kind::air};
    void on_event(const Event& e);
    // The whole SVG document for a run that ended at `end`.
    std::string render(Picos end) const;

    // Colours of the radio modes (tests look for them in the picture).
    static const char* mode_colour(const std::string& mode);
    // Busy spans held for the SPI lanes: merged as they come (spans closer than the
    // picture's smallest possible pixel are one bar), so a long run stays small.
    std::size_t spans_held() const;
    // Colour of console lines that say FAILED (tests look for it).
    static constexpr const char* kFailedColour = "#d50000";

private:
    struct Span {
        Picos begin, end;
    };
    struct ModeSpan {
        Picos begin;
        std::string mode;
    };
    struct Line {
        Picos begin, end;
        std::string text;
    };
    struct Packet {
        Picos begin, end;
        std::string sender, receivers;
        std::int64_t length = -1;  // bytes on the air (preamble, sync word, length ... CRC)
        bool received = false;
    };

    struct Console {  // one board's
        std::vector<Line> lines;
        std::string open_line;
        Picos open_begin = 0, open_end = 0;
        bool line_open = false;
    };
    void on_spi(const std::string& board, const SpiCycle& c, Picos at);

    std::map<std::string, Console> consoles_;  // by board ("" alone)
    std::map<std::string, std::vector<Span>> spi_;            // per port, merged as they come
    std::map<std::string, std::vector<ModeSpan>> modes_;      // per radio, mode from begin on
    std::vector<Packet> packets_;
    std::vector<Span>* last_lane_ = nullptr;  // the SPI lane of the last "spi" event (map nodes stay put)
    std::string last_port_, last_board_;
};

}  // namespace sim
