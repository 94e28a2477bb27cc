// The VCD file as a logic analyser's software reads it: sigrok-cli decodes PA2 as a
// 9600 baud UART into the console bytes and the SPI wires into the frames of each
// chip-select cycle, for made-up events at the clocks the board uses and for a real
// duoradio run checked against its trace.
#include "tools_support.h"
#include "sim/board/board.h"
#include "sim/tools/tool_session.h"
#include "sim/tools/vcd_writer.h"

#include <csignal>
#include <cmath>
#include <memory>
#include <optional>
#include <set>

namespace {

using namespace tools_test;
using sim::Event;
using sim::Picos;
using sim::kPicosPerMs;
using sim::kPicosPerNs;
using sim::kPicosPerUs;

const Picos kFrame9600 = sim::periods(10, 9600);

// Events as the board reports them: a console byte when its stop bit ends (with its
// frame's start), a chip-select cycle when the chip select rises (with its frames' start
// times), and the chip-select pin.
struct Feed {
    std::vector<Event> events;

    void console(Picos end, std::uint8_t byte, Picos frame = kFrame9600) {
        events.push_back(Event{end, sim::ConsoleByte{byte, end - frame, end}});
    }
    // Back-to-back bytes from `start` (start bit of the first); returns the end.
    Picos text(Picos start, const std::string& s, Picos frame) {
        for (unsigned char c : s) console(start += frame, c, frame);
        return start;
    }
    void pin(Picos t, const char* port, unsigned pin, unsigned level) {
        events.push_back(Event{t, sim::GpioLevel{port[0], pin, level}});
    }
    // A cycle on `port` from `start` with frames of `bits` back to back after a 125 ns
    // set-up. Returns the cycle's event, for the caller to report when the chip select
    // rises (at `end` when given, else 300 ns after the last frame).
    Event cycle(const char* port, Picos start, std::uint32_t sck_hz, const std::vector<std::int64_t>& mosi,
                const std::vector<std::int64_t>& miso, Picos end = 0, unsigned bits = 16, bool lsb_first = false) {
        std::vector<std::int64_t> starts;
        Picos t = start + 125 * kPicosPerNs;
        for (std::size_t k = 0; k < mosi.size(); ++k) {
            starts.push_back(static_cast<std::int64_t>(sim::to_ns(t)));
            t += sim::periods(bits, sck_hz) + 200 * kPicosPerNs;
        }
        if (end == 0) end = t + 300 * kPicosPerNs;
        const auto ns = [](Picos p) { return static_cast<std::int64_t>(sim::to_ns(p)); };
        return Event{end, sim::SpiCycle{port, ns(start), ns(end), sck_hz, bits, lsb_first, mosi, miso, starts, -1}};
    }

    void write(const fs::path& p, sim::VcdOptions o = {}) const {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        sim::VcdWriter w(f, o);
        for (const auto& e : events) w.on_event(e);
        w.finish(events.empty() ? 0 : events.back().time + kPicosPerMs);
        std::fclose(f);
    }
};

std::string decoded_uart(const fs::path& vcd) {
    std::string bytes;
    for (const auto& t : sigrok(vcd, ":downsample=100", "uart:rx=PA2:baudrate=9600:format=hex", "uart=rx-data"))
        bytes += static_cast<char>(std::stoi(t, nullptr, 16));
    return bytes;
}

std::vector<std::vector<std::int64_t>> decoded_spi(const fs::path& vcd, const std::string& port, const char* cs,
                                                   const char* dir, unsigned bits = 16, bool lsb_first = false) {
    const std::string decoder = "spi:clk=" + port + "_SCK:mosi=" + port + "_MOSI:miso=" + port + "_MISO:cs=" + cs +
                                ":wordsize=" + std::to_string(bits) + ":bitorder=" + (lsb_first ? "lsb" : "msb") +
                                "-first";
    std::vector<std::vector<std::int64_t>> cycles;
    for (const auto& t : sigrok(vcd, ":compress=100", decoder, std::string("spi=") + dir + "-transfer"))
        cycles.push_back(hex_words(t));
    return cycles;
}

class VcdSigrok : public DirTest {
protected:
    void SetUp() override {
        require_program("sigrok-cli");
        DirTest::SetUp();
    }
};

// Every bit pattern that shows a fault in bit order, start or stop bits: all zeros, all
// ones, the top bit alone, alternating bits, and text; a lone byte after a pause too.
TEST_F(VcdSigrok, UartLineDecodesToTheConsoleBytes) {
    struct Case {
        const char* name;
        std::uint32_t baud;  // the USART's real rate: 9600 from 36 MHz, 9604 from 8 MHz
    } cases[] = {{"PCLK1 36 MHz", 9600}, {"HSI 8 MHz", 8'000'000 / 833}};
    const std::string text = std::string("\r\nWelcome\r\n") + '\x00' + '\xff' + '\x80' + '\x55' + '\xaa' + '\x7f' + '\x01';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picos frame = sim::periods(10, c.baud);
        Feed f;
        f.console(3 * kPicosPerMs, 'A', frame);  // alone: no byte before or after it
        Picos t = f.text(40 * kPicosPerMs, text, frame);
        f.text(t + 100 * kPicosPerMs, "after a pause", frame);
        const fs::path vcd = dir_ / "uart.vcd";
        f.write(vcd);
        EXPECT_EQ(decoded_uart(vcd), "A" + text + "after a pause");

        // The stop bit ends when the board reports the byte: start bits fall one frame
        // before each report.
        const Vcd v = read_vcd(vcd);
        EXPECT_TRUE(v.stamps_increase);
        // Each byte sits in the frame before its report: start bit low half a bit into
        // the frame, stop bit high half a bit before its end.
        const std::uint64_t bit = sim::to_ns(frame / 10);
        for (const auto& e : f.events) {
            const std::uint64_t end = sim::to_ns(e.time);
            EXPECT_EQ(v.level("PA2", end - sim::to_ns(frame) + bit / 2), 0) << "start bit of the byte ending " << end;
            EXPECT_EQ(v.level("PA2", end - bit / 2), 1) << "stop bit of the byte ending " << end;
        }
    }
}

// SPI2 runs at PCLK1/256, SPI3 at PCLK1/2 (18 MHz: 28 ns half periods), and 4 MHz on
// the HSI board; frames carry all-zero, all-one and edge patterns in both directions.
TEST_F(VcdSigrok, SpiWiresDecodeToTheFramesOfEachCycle) {
    struct Case {
        const char* port;
        const char* name;
        const char* cs;
        const char* cs_port;
        int cs_pin;
        std::uint32_t sck_hz;
    } cases[] = {{"spi2", "SPI2", "PB6", "B", 6, 140'625},
                 {"spi3", "SPI3", "PA10", "A", 10, 18'000'000},
                 {"spi3", "SPI3", "PA10", "A", 10, 4'000'000},
                 {"spi2", "SPI2", "PB6", "B", 6, 31'250}};
    const std::vector<std::vector<std::int64_t>> mosi = {
        {0x8000 | 0x0A, 0x4142, 0x4344, 0x0000}, {0x2800}, {0xFFFF, 0x8001}, {0x0000}};
    const std::vector<std::vector<std::int64_t>> miso = {
        {0x0000, 0x0000, 0x0000, 0x0000}, {0x0004}, {0x1A1A, 0x7FFE}, {0xFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.sck_hz) + " Hz");
        Feed f;
        Picos t = 1 * kPicosPerMs;
        for (std::size_t k = 0; k < mosi.size(); ++k) {
            f.pin(t, c.cs_port, c.cs_pin, 0);
            Event cyc = f.cycle(c.port, t, c.sck_hz, mosi[k], miso[k]);
            // A console byte ends while the cycle is open: reported before the cycle.
            f.console(t + 500 * kPicosPerNs, 'x');
            f.pin(cyc.time, c.cs_port, c.cs_pin, 1);
            f.events.push_back(cyc);
            t = cyc.time + 50 * kPicosPerUs;
        }
        const fs::path vcd = dir_ / "spi.vcd";
        f.write(vcd);
        EXPECT_EQ(decoded_spi(vcd, c.name, c.cs, "mosi"), mosi);
        EXPECT_EQ(decoded_spi(vcd, c.name, c.cs, "miso"), miso);
    }
}

// Each cycle is drawn in its own frame size and bit order (DS, LSBFIRST): 8-bit frames
// MSB and LSB first and 16-bit LSB-first frames come back from the wires as DR held them,
// and the first bit on MOSI is the one the order puts first.
TEST_F(VcdSigrok, SpiFramesKeepTheirSizeAndBitOrder) {
    struct Case {
        const char* name;
        unsigned bits;
        bool lsb_first;
        std::vector<std::int64_t> mosi, miso;
    } cases[] = {{"8-bit MSB first", 8, false, {0x81, 0x01, 0xFE}, {0x24, 0x80, 0x00}},
                 {"8-bit LSB first", 8, true, {0x81, 0x01, 0xFE}, {0x24, 0x80, 0x00}},
                 {"16-bit LSB first", 16, true, {0x8001, 0x1234}, {0x0F00, 0xFFFE}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f;
        const Picos t = 1 * kPicosPerMs;
        f.pin(t, "B", 6, 0);
        const Event cyc = f.cycle("spi2", t, 140'625, c.mosi, c.miso, 0, c.bits, c.lsb_first);
        f.pin(cyc.time, "B", 6, 1);
        f.events.push_back(cyc);
        const fs::path vcd = dir_ / "frames.vcd";
        f.write(vcd);
        EXPECT_EQ(decoded_spi(vcd, "SPI2", "PB6", "mosi", c.bits, c.lsb_first), (std::vector<std::vector<std::int64_t>>{c.mosi}));
        EXPECT_EQ(decoded_spi(vcd, "SPI2", "PB6", "miso", c.bits, c.lsb_first), (std::vector<std::vector<std::int64_t>>{c.miso}));
        const Vcd v = read_vcd(vcd);
        std::uint64_t first_rise = 0;
        for (const auto& [at, level] : v.wires.at("SPI2_SCK"))
            if (level == 1) {
                first_rise = at;
                break;
            }
        const unsigned first_bit = c.lsb_first ? 0 : c.bits - 1;
        EXPECT_EQ(v.level("SPI2_MOSI", first_rise), (c.mosi[0] >> first_bit) & 1);
        // Clocked with its own number of bits: one rising edge per bit.
        std::size_t rises = 0;
        for (const auto& [at, level] : v.wires.at("SPI2_SCK")) rises += level == 1;
        EXPECT_EQ(rises, c.bits * c.mosi.size());
    }
}

// A long cycle on SPI3 stays open while SPI2 makes far more changes than the writer
// holds back at once: the writer must not write past the open cycle's start, or SPI3's
// chip select would fall after its first frame.
TEST_F(VcdSigrok, CycleReportedAfterManyChangesKeepsItsTimes) {
    Feed f;
    const Picos open = 1 * kPicosPerMs;
    f.pin(open, "A", 10, 0);
    Picos t = open + 10 * kPicosPerUs;
    std::vector<std::vector<std::int64_t>> spi2;
    for (int k = 0; k < 200; ++k) {  // 200 cycles of 8 frames: over 100000 changes
        std::vector<std::int64_t> words;
        for (int w = 0; w < 8; ++w) words.push_back((k * 8 + w) * 0x0101 & 0xFFFF);
        f.pin(t, "B", 6, 0);
        Event c = f.cycle("spi2", t, 18'000'000, words, words);
        f.events.push_back(c);
        f.pin(c.time, "B", 6, 1);
        spi2.push_back(words);
        t = c.time + kPicosPerUs;
    }
    f.pin(t, "A", 10, 1);
    f.events.push_back(f.cycle("spi3", open, 18'000'000, {0x2DD4}, {0xD42D}, t));
    const fs::path vcd = dir_ / "late.vcd";
    f.write(vcd);
    EXPECT_TRUE(read_vcd(vcd).stamps_increase);
    EXPECT_EQ(read_vcd(vcd).level("PA10", sim::to_ns(open)), 0);
    EXPECT_EQ(decoded_spi(vcd, "SPI3", "PA10", "mosi"), (std::vector<std::vector<std::int64_t>>{{0x2DD4}}));
    EXPECT_EQ(decoded_spi(vcd, "SPI2", "PB6", "miso"), spi2);
}

// --vcd-from/--vcd-to: only the window's changes, every wire's level at its start, and
// what lies inside decodes as before.
TEST_F(VcdSigrok, WindowHoldsOnlyItsChanges) {
    Feed f;
    Picos t = f.text(1 * kPicosPerMs, "before", kFrame9600);
    const Picos from = t + 20 * kPicosPerMs;
    f.pin(from - kPicosPerMs, "B", 6, 0);  // a cycle open across the window's start
    Event c = f.cycle("spi2", from - kPicosPerMs, 140'625, {0x1234, 0x5678, 0x9ABC}, {0, 0, 0}, from + kPicosPerMs);
    f.pin(c.time, "B", 6, 1);
    f.events.push_back(c);
    t = f.text(from + 10 * kPicosPerMs, "inside", kFrame9600);
    const Picos to = t + 10 * kPicosPerMs;
    f.text(to + 10 * kPicosPerMs, "after", kFrame9600);

    sim::VcdOptions o;
    o.from = from;
    o.to = to;
    const fs::path vcd = dir_ / "window.vcd";
    f.write(vcd, o);
    const Vcd v = read_vcd(vcd);
    EXPECT_EQ(v.first_stamp, sim::to_ns(from));
    EXPECT_LE(v.last_stamp, sim::to_ns(to));
    EXPECT_EQ(v.level("PB6", sim::to_ns(from)), 0);  // the open cycle's chip select
    EXPECT_EQ(v.level("PA2", sim::to_ns(from)), 1);
    EXPECT_EQ(decoded_uart(vcd), "inside");
}

// A whole duoradio run: the console decoded from PA2 is the program's stdout, and every
// chip-select cycle of the trace comes back from the SPI wires with its frames.
TEST(VcdDuoradio, SigrokDecodesTheConsoleAndEveryCycleOfTheTrace) {
    require_program("sigrok-cli");
    const fs::path dir = test_dir("duoradio_vcd");
    // Up to just after the received packet is printed: then only the receive poll runs.
    std::string console, err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "4.31", "--trace", (dir / "t.jsonl").string(), "--vcd",
                           (dir / "run.vcd").string(), duoradio_image()},
                          console, &err),
              0)
        << err;
    ASSERT_NE(console.find("receiving endet"), std::string::npos);
    EXPECT_EQ(read_vcd(dir / "run.vcd").timescale, "1ns");
    EXPECT_EQ(decoded_uart(dir / "run.vcd"), console);

    std::map<std::string, std::vector<std::vector<std::int64_t>>> mosi, miso;
    const auto events = read_trace(dir / "t.jsonl");
    std::uint64_t tx_on = 0, tx_off = 0;
    for (const auto& e : events) {
        if (e.type == "spi" && !e.list("mosi").empty()) {
            mosi[e.str("port")].push_back(e.list("mosi"));
            miso[e.str("port")].push_back(e.list("miso"));
        }
        if (e.type == "radio_mode" && e.str("radio") == "spi2" && e.str("to") == "tx") tx_on = sim::to_ns(e.time);
        if (e.type == "radio_mode" && e.str("radio") == "spi2" && e.str("from") == "tx") tx_off = sim::to_ns(e.time);
    }
    ASSERT_FALSE(mosi["spi2"].empty());
    ASSERT_FALSE(mosi["spi3"].empty());
    EXPECT_EQ(decoded_spi(dir / "run.vcd", "SPI2", "PB6", "mosi"), mosi["spi2"]);
    EXPECT_EQ(decoded_spi(dir / "run.vcd", "SPI2", "PB6", "miso"), miso["spi2"]);
    EXPECT_EQ(decoded_spi(dir / "run.vcd", "SPI3", "PA10", "mosi"), mosi["spi3"]);
    EXPECT_EQ(decoded_spi(dir / "run.vcd", "SPI3", "PA10", "miso"), miso["spi3"]);

    // The transmitter's TX wire is high exactly while its radio is in TX.
    const Vcd v = read_vcd(dir / "run.vcd");
    ASSERT_GT(tx_off, tx_on);
    EXPECT_EQ(v.level("radio_spi2_TX", tx_on - 1), 0);
    EXPECT_EQ(v.level("radio_spi2_TX", tx_on), 1);
    EXPECT_EQ(v.level("radio_spi2_TX", tx_off), 0);
    EXPECT_EQ(v.level("radio_spi3_RX", tx_on), 1);
    fs::remove_all(dir);
}

// --vcd-from/--vcd-to as the program runs them: the SPI traffic is taken over the window
// only, with the levels at its start from the ports' state. The file is the one a writer
// fed every event from reset makes of the same window: windows that open and close inside
// a chip-select cycle and between two, inside a console byte, during the bring-up, SPI2's
// wait for PacketSent and recv's polls of SPI3.
TEST(VcdDuoradio, WindowIsTheSameWindowOfTheWholeRun) {
    struct Window {
        double from, to;
    };
    std::vector<Window> windows = {{0.0008, 0.0015}, {0.783355, 0.7834}, {0.9, 1.2}, {0.95, 0.97}, {3.7230774, 3.7234968}};
    for (double at = 4.3; at < 4.3 + 1.6e-6; at += 0.4e-6) windows.push_back({at, at + 3e-6});
    auto ps = [](double s) { return static_cast<Picos>(std::llround(s * 1e12)); };
    const fs::path dir = test_dir("duoradio_vcd_window");
    Picos end = 0;
    for (const Window& w : windows) end = std::max(end, ps(w.to) + kPicosPerMs);

    // The reference: one board, a writer per window taking every event from reset.
    std::vector<std::FILE*> files;
    std::vector<std::unique_ptr<sim::VcdWriter>> whole;
    sim::Board ref;
    ref.load(duoradio_image());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        files.push_back(std::fopen((dir / ("whole" + std::to_string(i) + ".vcd")).c_str(), "wb"));
        ASSERT_NE(files.back(), nullptr);
        sim::VcdOptions o;
        o.from = ps(windows[i].from);
        o.to = ps(windows[i].to);
        whole.push_back(std::make_unique<sim::VcdWriter>(files.back(), o));
        ref.events().subscribe(sim::VcdWriter::kKinds,
                               [&v = *whole.back()](const Event& e) { v.on_event(e); });
    }
    ref.run_until(end);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        whole[i]->finish(ref.now());
        ASSERT_EQ(std::fclose(files[i]), 0);
    }

    bool opened_in_cycle = false, opened_between = false;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE("window from " + std::to_string(windows[i].from) + " s");
        sim::ToolSettings set;
        set.console_path = "/dev/null";
        set.vcd_path = (dir / ("window" + std::to_string(i) + ".vcd")).string();
        set.vcd_from = ps(windows[i].from);
        set.vcd_to = ps(windows[i].to);
        sim::Board b;
        b.load(duoradio_image());
        sim::ToolSession tools(set);
        std::FILE* log = std::tmpfile();
        ASSERT_NO_THROW(tools.attach(b, log));
        tools.run(end);
        ASSERT_EQ(b.now(), ref.now());
        tools.finish();
        std::fclose(log);
        const std::string whole_file = slurp(dir / ("whole" + std::to_string(i) + ".vcd"));
        // Changes after the levels at the start.
        ASSERT_NE(whole_file.find("\n#", whole_file.find("$dumpvars")), std::string::npos);
        EXPECT_EQ(slurp(set.vcd_path), whole_file);
        const Vcd v = read_vcd(set.vcd_path);
        const int cs = std::min(v.level("PA10", sim::to_ns(set.vcd_from)), v.level("PB6", sim::to_ns(set.vcd_from)));
        (cs == 0 ? opened_in_cycle : opened_between) = true;
    }
    EXPECT_TRUE(opened_in_cycle);
    EXPECT_TRUE(opened_between);
    fs::remove_all(dir);
}

// GTKWave's own reader: vcd2fst loads the VCD as the viewer does and writes its FST form;
// fst2vcd writes it back. Every wire keeps its name and every change its time and level,
// from the bring-up through the listener's configuration on SPI3.
TEST(VcdGtkwave, ReaderTakesEveryWireAndChange) {
    require_program("vcd2fst");
    require_program("fst2vcd");
    const fs::path dir = test_dir("duoradio_gtkwave");
    std::string out, err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "0.9", "--vcd", (dir / "run.vcd").string(), duoradio_image()},
                          out, &err),
              0)
        << err;
    ASSERT_EQ(run_program({"vcd2fst", (dir / "run.vcd").string(), (dir / "run.fst").string()}, out, &err), 0) << err;
    std::string back;
    ASSERT_EQ(run_program({"fst2vcd", (dir / "run.fst").string()}, back, &err), 0) << err;
    {
        std::ofstream f(dir / "back.vcd");
        f << back;
    }
    const Vcd original = read_vcd(dir / "run.vcd"), read_back = read_vcd(dir / "back.vcd");
    ASSERT_EQ(original.wires.size(), 13u);
    EXPECT_GT(original.wires.at("SPI3_SCK").size(), 100u);  // the configuration's first frames
    EXPECT_EQ(read_back.timescale, original.timescale);
    EXPECT_EQ(read_back.wires, original.wires);
    fs::remove_all(dir);
}

// The .gtkw save file beside the VCD, loaded by GTKWave itself (on a virtual display,
// with a Tcl script that lists the traces it shows and quits): it opens the VCD and
// shows every wire once, in its group: the console, each SPI port with its chip
// select, the radio modes.
TEST(VcdGtkwave, SaveFileOpensTheWiresInGroups) {
    require_program("gtkwave");
    require_program("xvfb-run");
    const fs::path dir = test_dir("duoradio_gtkw");
    std::string out, err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "0.9", "--vcd", (dir / "run.vcd").string(), duoradio_image()},
                          out, &err),
              0)
        << err;
    ASSERT_TRUE(fs::exists(dir / "run.gtkw")) << err;
    EXPECT_NE(err.find("GTKWave view in " + (dir / "run.gtkw").string()), std::string::npos) << err;
    {
        std::ofstream tcl(dir / "list.tcl");
        tcl << "puts \"dumpfile [gtkwave::getDumpFileName]\"\n"
               "puts \"maxtime [gtkwave::getMaxTime]\"\n"
               "puts \"window [gtkwave::getWindowStartTime] [gtkwave::getWindowEndTime]\"\n"
               "set n [gtkwave::getTotalNumTraces]\n"
               "for {set i 0} {$i < $n} {incr i} {\n"
               "  puts \"trace [gtkwave::getTraceFlagsFromIndex $i] [gtkwave::getTraceNameFromIndex $i]\"\n"
               "}\n"
               "gtkwave::/File/Quit\n";
    }
    ASSERT_EQ(run_program({"xvfb-run", "-a", "gtkwave", "-S", (dir / "list.tcl").string(), (dir / "run.gtkw").string()},
                          out, &err, 120s),
              0)
        << err;
    EXPECT_NE(out.find("dumpfile " + (dir / "run.vcd").string() + "\n"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("maxtime ([0-9]+)"))) << out;
    EXPECT_GE(std::stoull(m[1]), 900000000ull) << "the whole run loaded";
    // The first view is the whole run, with a margin of at most a tenth.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("window ([0-9]+) ([0-9]+)"))) << out;
    EXPECT_EQ(std::stoull(m[1]), 0u);
    EXPECT_GE(std::stoull(m[2]), 900000000ull);
    EXPECT_LE(std::stoull(m[2]), 990000000ull);

    // Flags: 0x800200 opens a group, 0x1000200 closes it; wires in between.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::istringstream lines(out);
    bool open = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("trace ", 0) != 0) continue;
        std::istringstream f(line.substr(6));
        unsigned long flags = 0;
        f >> flags;
        std::string name;
        std::getline(f >> std::ws, name);
        if (flags & 0x800000) {
            groups.push_back({name, {}});
            open = true;
        } else if (flags & 0x1000000) {
            EXPECT_TRUE(open && groups.back().first == name) << name;
            open = false;
        } else {
            ASSERT_TRUE(open) << name << " outside a group";
            groups.back().second.push_back(name);
        }
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"console (USART2 TX)", {"PA2"}},
        {"SPI2 (PB6)", {"SPI2_SCK", "SPI2_MOSI", "SPI2_MISO", "PB6"}},
        {"SPI3 (PA10)", {"SPI3_SCK", "SPI3_MOSI", "SPI3_MISO", "PA10"}},
        {"radio modes", {"radio_spi2_TX", "radio_spi2_RX", "radio_spi3_TX", "radio_spi3_RX"}},
    };
    EXPECT_EQ(groups, expected);
    std::size_t shown = 0;
    for (const auto& g : groups) shown += g.second.size();
    EXPECT_EQ(shown, read_vcd(dir / "run.vcd").wires.size()) << "every wire of the file, once";
    fs::remove_all(dir);
}

// A screen of the X virtual frame buffer as its -fbdir file holds it (XWD: a big-endian
// header, a colour map, then 32-bit pixels in the server's byte order, here LSB first).
struct Screen {
    unsigned width = 0, height = 0;
    std::vector<std::uint32_t> rgb;  // 0xRRGGBB
    std::uint32_t at(unsigned x, unsigned y) const { return rgb[std::size_t{y} * width + x]; }
};

std::optional<Screen> read_xwd(const fs::path& file) {
    const std::string d = slurp(file);
    const auto be32 = [&](std::size_t field) {
        const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + field * 4;
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    };
    if (d.size() < 100) return std::nullopt;
    const std::uint32_t header = be32(0), width = be32(4), height = be32(5), byte_order = be32(7), bpp = be32(11),
                        line = be32(12), ncolors = be32(19);
    const std::size_t start = header + std::size_t{ncolors} * 12;
    if (bpp != 32 || byte_order != 0 || d.size() < start + std::size_t{line} * height) return std::nullopt;
    Screen s{width, height, {}};
    s.rgb.resize(std::size_t{width} * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + start + std::size_t{y} * line + x * 4;
            s.rgb[std::size_t{y} * width + x] = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
        }
    return s;
}

// GTKWave's wave pane as drawn: rows between its row lines (dark blue, across the pane),
// and in each row the pixel columns where a trace (green) changes level, a vertical run.
std::vector<std::size_t> transitions_per_row(const Screen& s) {
    constexpr std::uint32_t kRowLine = 0x202070;
    const auto green = [](std::uint32_t c) { return (c & 0xFF00FF) == 0 && ((c >> 8) & 0xFF) >= 0x60; };
    std::vector<unsigned> lines;
    for (unsigned y = 0; y < s.height; ++y) {
        unsigned n = 0;
        for (unsigned x = 0; x < s.width; ++x) n += s.at(x, y) == kRowLine;
        if (n > s.width / 2) lines.push_back(y);
    }
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r + 1 < lines.size(); ++r) {
        std::size_t columns = 0;
        for (unsigned x = 0; x < s.width; ++x) {
            unsigned run = 0, longest = 0;
            for (unsigned y = lines[r] + 1; y < lines[r + 1]; ++y) {
                run = green(s.at(x, y)) ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            columns += longest >= 6;
        }
        rows.push_back(columns);
    }
    return rows;
}

// The traces of a save file in the order GTKWave shows them: each group's opening row,
// its wires, its closing row.
std::vector<std::string> save_file_rows(const std::string& gtkw) {
    std::vector<std::string> rows;
    std::istringstream in(gtkw);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("board.", 0) == 0) rows.push_back(line.substr(6));
        else if (line.rfind("-", 0) == 0) rows.push_back("group " + line.substr(1));
    }
    return rows;
}

// GTKWave opens the save file on a virtual display, and the picture of its first view is
// read: the rows whose wires change (vertical runs of trace colour in many pixel columns)
// must be the SPI wires, and the console's, of the run or of the VCD window. The same file
// without its zoom (as the save files were before: GTKWave opened them at 0 to 5 ns) shows
// no traffic at all, so the check itself tells the two apart.
TEST(VcdGtkwave, FirstViewShowsTheSpiTraffic) {
    require_program("gtkwave");
    require_program("Xvfb");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool strip_zoom;
        std::set<std::string> busy;  // rows with traffic: these exactly
    } cases[] = {
        {"the run", {"--seconds", "4.31"}, false,
         {"PA2", "SPI2_SCK", "SPI2_MOSI", "SPI2_MISO", "PB6", "SPI3_SCK", "SPI3_MOSI", "SPI3_MISO", "PA10"}},
        // The test packet's transmission (its FIFO writes and PacketSent polls on SPI2) and
        // the lines about it.
        {"a window", {"--seconds", "4.31", "--vcd-from", "3.70", "--vcd-to", "3.74"}, false,
         {"PA2", "SPI2_SCK", "SPI2_MOSI", "SPI2_MISO", "PB6"}},
        {"without the zoom", {"--seconds", "4.31"}, true, {}},
    };
    const fs::path dir = test_dir("duoradio_gtkw_view");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, err;
        std::vector<std::string> argv = {sim_program(), "--vcd", (dir / "run.vcd").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(duoradio_image());
        ASSERT_EQ(run_program(argv, out, &err), 0) << err;
        std::string gtkw = slurp(dir / "run.gtkw");
        if (c.strip_zoom) {
            const std::size_t star = gtkw.find("\n*");
            ASSERT_NE(star, std::string::npos) << gtkw;
            gtkw.erase(star + 1, gtkw.find('\n', star + 1) - star);
            std::ofstream(dir / "run.gtkw") << gtkw;
        }
        const std::vector<std::string> names = save_file_rows(gtkw);

        const fs::path fb = dir / "fb";
        fs::create_directories(fb);
        Child xvfb({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x900x24", "-fbdir", fb.string()},
                   dir / "display");
        std::string display;
        for (auto until = Clock::now() + 30s; display.empty() && Clock::now() < until; std::this_thread::sleep_for(50ms))
            display = slurp(dir / "display");
        ASSERT_FALSE(display.empty()) << xvfb.err();
        display.erase(display.find_last_not_of("\n") + 1);
        std::optional<Child> viewer;
        viewer.emplace(std::vector<std::string>{"env", "DISPLAY=:" + display, "gtkwave", (dir / "run.gtkw").string()},
                       dir / "gtkwave.out");
        // The picture once GTKWave has drawn its rows and nothing changes for half a second.
        std::optional<Screen> shot, last;
        std::vector<std::size_t> rows;
        for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(250ms)) {
            shot = read_xwd(fb / "Xvfb_screen0");
            if (shot && last && shot->rgb == last->rgb && transitions_per_row(*shot).size() == names.size()) {
                rows = transitions_per_row(*shot);
                break;
            }
            last = shot;
        }
        viewer.reset();
        xvfb.signal(SIGTERM);
        xvfb.wait(10s);
        ASSERT_EQ(rows.size(), names.size()) << "GTKWave's rows were not found on the screen";
        std::set<std::string> busy;
        for (std::size_t r = 0; r < rows.size(); ++r)
            if (rows[r] >= 10) busy.insert(names[r]);
        EXPECT_EQ(busy, c.busy);
    }
    fs::remove_all(dir);
}

}  // namespace
