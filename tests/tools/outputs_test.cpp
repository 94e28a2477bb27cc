// What the program writes: every output's failure ends the run with one line and exit
// status 3; the trace to stdout and its kinds; the register fields of the "spi" events
// and the radio log, read against the bus frames and the packet on the air; the
// summary's warnings; the timeline's memory over a long run.
#include <malloc.h>

#include <set>

#include "sim/board/board.h"
#include "sim/periph/gpio_events.h"
#include "sim/radio/rfm69.h"
#include "sim/tools/timeline_svg.h"
#include "sim/tools/run_warnings.h"
#include "sim/tools/trace_writer.h"
#include "tools_support.h"

namespace {

using namespace tools_test;

// Every output that cannot be written ends the run with one line naming it and exit
// status 3, on one board and on a bench alike: /dev/full takes no byte, a closed pipe none
// either (no silent death by SIGPIPE), a missing folder cannot be opened (found before the
// run, the state file's too, though it is written after it). Nothing claims a file written.
TEST(Outputs, AFailedWriteEndsTheRunWithStatus3) {
    enum class Out { File, Full, ClosedPipe };  // what the program's stdout is
    const struct Case {
        std::vector<std::string> args;
        Out out;
        const char* message;
        bool named = false;  // names board a: not for the image alone
        bool one_board = false;  // a file of the one board: a bench's must be named
    } cases[] = {
        {{"--trace", "/dev/full"}, Out::File, "cannot write the trace file /dev/full: No space left on device"},
        {{"--vcd", "/dev/full"}, Out::File, "cannot write the VCD file /dev/full: No space left on device"},
        {{"--timeline", "/dev/full"}, Out::File, "cannot write the timeline file /dev/full: No space left on device"},
        {{"--radio-log", "/dev/full"}, Out::File, "cannot write the radio log file /dev/full: No space left on device"},
        {{"--pcap", "/dev/full"}, Out::File, "cannot write the pcap file /dev/full: No space left on device"},
        {{"--console", "/dev/full"}, Out::File, "cannot write the console file /dev/full: No space left on device"},
        {{"--console", "a=/dev/full"}, Out::File, "cannot write the console file /dev/full: No space left on device", true},
        {{}, Out::Full, "cannot write the console to stdout: No space left on device"},
        {{}, Out::ClosedPipe, "cannot write the console to stdout: Broken pipe"},
        {{"--trace", "-", "--trace-kinds", "spi"}, Out::Full, "cannot write the trace to stdout: No space left on device"},
        {{"--trace", "-"}, Out::ClosedPipe, "cannot write the trace to stdout: Broken pipe"},
        {{"--vcd", "-"}, Out::ClosedPipe, "cannot write the VCD to stdout: Broken pipe"},
        {{"--timeline", "-"}, Out::ClosedPipe, "cannot write the timeline to stdout: Broken pipe"},
        {{"--pcap", "-"}, Out::ClosedPipe, "cannot write the pcap to stdout: Broken pipe"},
        {{"--vcd", "/nonexistent/dir/run.vcd"}, Out::File,
         "cannot write the VCD file /nonexistent/dir/run.vcd: No such file or directory"},
        {{"--trace", "/nonexistent/t", "--radio-log", "r"}, Out::File,
         "cannot write the trace file /nonexistent/t: No such file or directory"},
        {{"--timeline", "/nonexistent/dir/run.svg"}, Out::File,
         "cannot write the timeline file /nonexistent/dir/run.svg: No such file or directory"},
        {{"--radio-log", "/nonexistent/r"}, Out::File, "cannot write the radio log file /nonexistent/r: No such file or directory"},
        {{"--console", "/nonexistent/c"}, Out::File, "cannot write the console file /nonexistent/c: No such file or directory"},
        {{"--console", "a=/nonexistent/c"}, Out::File, "cannot write the console file /nonexistent/c: No such file or directory", true},
        {{"--coverage", "/dev/full"}, Out::File, "cannot write the coverage file /dev/full: No space left on device", false, true},
        {{"--coverage", "a=/dev/full"}, Out::File, "cannot write the coverage file /dev/full: No space left on device", true},
        {{"--profile", "/dev/full"}, Out::File, "cannot write the profile file /dev/full: No space left on device", false, true},
        {{"--profile", "a=/dev/full"}, Out::File, "cannot write the profile file /dev/full: No space left on device", true},
        {{"--coverage", "-"}, Out::ClosedPipe, "cannot write the coverage to stdout: Broken pipe", false, true},
        {{"--profile", "a=/nonexistent/p"}, Out::File, "cannot write the profile file /nonexistent/p: No such file or directory", true},
        {{"--coverage", "/nonexistent/c"}, Out::File, "cannot write the coverage file /nonexistent/c: No such file or directory",
         false, true},
        {{"--save-state", "/dev/full"}, Out::File, "cannot write the state file /dev/full: No space left on device"},
        {{"--save-state", "/nonexistent/s"}, Out::File, "cannot write the state file /nonexistent/s: No such file or directory"},
        {{"--save-state", "/"}, Out::File, "cannot write the state file /: Is a directory"},
    };
    const std::string image = duoradio_image();
    const struct {
        const char* name;
        std::vector<std::string> boards;
    } setups[] = {{"one board", {image}},
                  {"one named board", {"--board", "a=" + image}},
                  {"a bench", {"--board", "a=" + image, "--board", "b=" + image}}};
    const fs::path dir = test_dir("full");
    for (const auto& setup : setups) {
        for (const Case& c : cases) {
            if (c.named && setup.boards.size() == 1) continue;
            if (c.one_board && setup.boards.size() > 2) continue;
            SCOPED_TRACE(std::string(setup.name) + ": " + c.message);
            std::vector<std::string> argv = {sim_program(), "--seconds", "1"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            argv.insert(argv.end(), setup.boards.begin(), setup.boards.end());
            int status;
            std::string err;
            if (c.out == Out::ClosedPipe) {
                int p[2];
                ASSERT_EQ(::pipe(p), 0);
                ::close(p[0]);
                Child sim(argv, p[1]);
                ::close(p[1]);
                status = sim.wait(60s);
                err = sim.err();
            } else {
                Child sim(argv, c.out == Out::Full ? fs::path("/dev/full") : dir / "out");
                status = sim.wait(60s);
                err = sim.err();
            }
            EXPECT_EQ(status, 3) << err;
            EXPECT_NE(err.find("duoradio-sim: " + std::string(c.message) + "\n"), std::string::npos) << err;
            // One line about it, and no claim of a file written; a file that cannot be made
            // ends the program before the run (no summary).
            EXPECT_EQ(err.find("cannot write"), err.rfind("cannot write")) << err;
            if (std::string(c.message).find("No such file") != std::string::npos ||
                std::string(c.message).find("Is a directory") != std::string::npos) {
                EXPECT_EQ(err.find("simulated"), std::string::npos) << err;
            }
            for (const char* claim : {"changes in", "timeline in", "frames on the air in", "GTKWave view in", "coverage in",
                                      "profile of"})
                EXPECT_EQ(err.find(claim), std::string::npos) << err;
        }
        // stderr itself (the summary): no line can say so, the status does.
        std::string cmd = "exec '" + sim_program() + "' --seconds 1";
        for (const auto& a : setup.boards) cmd += " '" + a + "'";
        std::string out;
        EXPECT_EQ(run_program({"sh", "-c", cmd + " 2>/dev/full"}, out), 3) << setup.name;
    }
    fs::remove_all(dir);
    Child help({sim_program(), "--help"}, fs::path("/dev/full"));
    EXPECT_EQ(help.wait(60s), 3);
    EXPECT_NE(help.err().find("duoradio-sim: cannot write the help to stdout: No space left on device\n"), std::string::npos)
        << help.err();
}

using Trace = DirTest;

// --trace - puts the trace on stdout and the console on stderr (or into --console FILE);
// --trace-kinds keeps those kinds and every line of them.
TEST_F(Trace, ToStdoutWithTheChosenKinds) {
    std::string all_out, all_err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "4.4", "--trace", (dir_ / "all").string(), duoradio_image()},
                          all_out, &all_err),
              0)
        << all_err;
    const std::set<std::string> kinds = {"spi", "air", "console"};
    std::vector<std::string> expected;
    {
        std::ifstream in(dir_ / "all");
        for (std::string line; std::getline(in, line);)
            if (kinds.count(parse_trace_line(line).type)) expected.push_back(line);
    }
    ASSERT_GT(expected.size(), 10000u);

    struct Case {
        const char* name;
        std::vector<std::string> console;  // options for the console
        bool console_on_stderr;
    } cases[] = {{"console on stderr", {}, true}, {"console in a file", {"--console", (dir_ / "console").string()}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {sim_program(), "--seconds", "4.4", "--trace", "-", "--trace-kinds", "spi,air,console"};
        argv.insert(argv.end(), c.console.begin(), c.console.end());
        argv.push_back(duoradio_image());
        std::string out, err;
        ASSERT_EQ(run_program(argv, out, &err), 0) << err;
        std::vector<std::string> lines;
        std::istringstream s(out);
        for (std::string line; std::getline(s, line);) lines.push_back(line);
        EXPECT_TRUE(lines == expected) << lines.size() << " lines, expected " << expected.size();
        const std::string console = c.console_on_stderr ? err.substr(0, all_out.size()) : slurp(dir_ / "console");
        EXPECT_EQ(console, all_out);
    }
    std::string out, err;
    EXPECT_EQ(run_program({sim_program(), "--trace", "-", "--trace-kinds", "spi,aire", duoradio_image()}, out, &err), 2);
    EXPECT_NE(err.find("--trace-kinds: not an event kind: 'aire'"), std::string::npos) << err;
}

std::string hex2(std::int64_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned>(v & 0xFF));
    return b;
}

// The radio log against the bus: each cycle's first byte is the address and R/W bit,
// each byte after it one access. The log has one line per data byte of every cycle, in
// order; the trace's reg/rw/value fields name the first; the FIFO bytes written on SPI2
// and read on SPI3 are the packet on the air; the fields before are unchanged.
TEST_F(Trace, RadioLogAndRegisterFieldsMatchTheSpiFrames) {
    std::string out, err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "4.4", "--trace", (dir_ / "trace").string(), "--radio-log",
                           (dir_ / "radio").string(), duoradio_image()},
                          out, &err),
              0)
        << err;
    std::vector<std::string> log;
    {
        std::ifstream in(dir_ / "radio");
        for (std::string line; std::getline(in, line);) log.push_back(line);
    }
    const std::regex line_re(R"(^([0-9]+)\.([0-9]{6}) s (spi[23]) ([rw]) (Reg[A-Za-z0-9]+) = (0x[0-9A-F]{2})$)");
    std::size_t at = 0, cycles = 0;
    std::map<std::string, std::string> fifo;  // per port: the FIFO's data bytes, in hex
    std::vector<std::int64_t> packet;
    std::ifstream in(dir_ / "trace");
    for (std::string raw; std::getline(in, raw);) {
        const TraceLine e = parse_trace_line(raw);
        if (e.type == "air") packet = e.list("bytes");
        if (e.type != "spi") continue;
        ++cycles;
        const auto mosi = e.list("mosi"), miso = e.list("miso");
        ASSERT_LT(raw.find("\"frame_start_ns\":["), raw.find("\"mosi_hex\"")) << "the model's fields come first";
        // Bytes of the cycle, MSB first in each 16-bit frame.
        std::vector<std::pair<int, int>> bytes;
        for (std::size_t k = 0; k < mosi.size(); ++k)
            for (int shift : {8, 0})
                bytes.emplace_back(static_cast<int>(mosi[k] >> shift) & 0xFF, static_cast<int>(miso[k] >> shift) & 0xFF);
        const bool write = bytes[0].first & 0x80;
        int addr = bytes[0].first & 0x7F;
        for (std::size_t b = 1; b < bytes.size(); ++b, ++at) {
            ASSERT_LT(at, log.size());
            std::smatch m;
            ASSERT_TRUE(std::regex_match(log[at], m, line_re)) << log[at];
            EXPECT_EQ(m[3].str(), e.str("port"));
            EXPECT_EQ(m[4].str(), write ? "w" : "r");
            const std::string value = hex2(write ? bytes[b].first : bytes[b].second);
            EXPECT_EQ(m[6].str(), value) << log[at];
            const std::uint64_t ns = std::stoull(m[1]) * 1000000000ull + std::stoull(m[2]) * 1000ull;
            EXPECT_LE(ns, e.num("end_ns"));
            EXPECT_GE(ns + 1000, static_cast<std::uint64_t>(e.num("start_ns")));
            if (b == 1) {
                EXPECT_EQ(e.str("reg"), m[5].str());
                EXPECT_EQ(e.str("rw"), m[4].str());
                EXPECT_EQ(e.str("value"), value);
            }
            if (addr == 0) fifo[e.str("port") + m[4].str()] += value + " ";
            else EXPECT_NE(m[5].str(), "RegFifo");
            if (addr != 0) addr = (addr + 1) & 0x7F;
        }
    }
    EXPECT_EQ(at, log.size()) << "lines the frames do not account for";
    ASSERT_GT(cycles, 10000u);
    // Known names at known addresses: the mode register and the two IRQ flag registers.
    const std::string all = slurp(dir_ / "radio");
    for (const char* name : {" spi3 w RegOpMode = ", " spi3 r RegIrqFlags2 = ", " spi2 r RegIrqFlags1 = "})
        EXPECT_NE(all.find(name), std::string::npos) << name;
    // The payload: length byte and data written into SPI2's FIFO, read out of SPI3's.
    ASSERT_GT(packet.size(), 6u);
    std::string payload;
    for (std::size_t i = 5; i + 2 < packet.size(); ++i) payload += hex2(packet[i]) + " ";  // after preamble, sync; before CRC
    EXPECT_NE(fifo["spi2w"].find(payload), std::string::npos) << fifo["spi2w"];
    EXPECT_NE(fifo["spi3r"].find(payload), std::string::npos) << fifo["spi3r"];
}

// The summary names the SPI3 radio's SCK above its 10 MHz rating once, with the time the
// trace gives it, whether or not something observes the event stream.
TEST_F(Trace, SummaryListsTheModelsWarningsOnceWithTheirFirstTime) {
    std::string out, plain, traced;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "2", duoradio_image()}, out, &plain), 0);
    ASSERT_EQ(run_program({sim_program(), "--seconds", "2", "--trace", (dir_ / "t").string(), duoradio_image()}, out,
                          &traced),
              0);
    sim::Picos note = 0;
    for (const auto& e : read_trace(dir_ / "t"))
        if (e.type == "radio_note" && e.str("cause") == "sck") note = e.time;
    ASSERT_NE(note, 0u);
    char at[32];
    std::snprintf(at, sizeof at, "%.6f s", static_cast<double>(sim::to_ns(note) / 1000) / 1e6);
    const std::string line = "duoradio-sim: warning: SCK 18000000 Hz is above the radio's 10 MHz rating (spi3), first at " +
                             std::string(at) +
                             " (the image's own SPI clock: the simulated radio takes it, a real RFM69W may not)\n";
    for (const std::string* err : {&plain, &traced}) {
        EXPECT_NE(err->find(line), std::string::npos) << *err;
        EXPECT_EQ(err->find("warning:"), err->rfind("warning:")) << *err;
    }
}

// The timeline keeps its SPI bars merged as the run goes: from 5 s to 12 s of a run
// whose receiver polls SPI3 all the time (650,000 cycles a simulated second), the memory
// the board and its timeline hold, with the picture drawn, grows by less than 1 MB;
// keeping every cycle grows it by 60 MB over these 7 s. The heap's bytes in use are
// counted, not the process's resident set: that one also holds the shared libraries'
// pages, as many as the page cache gives at the time (a loaded machine changes it by
// more than a megabyte). TimelineLayout.SpiCyclesMergeAsTheyCome bounds what is held exactly.
TEST_F(Trace, TimelineMemoryStaysFlatOverALongRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer the heap is the sanitizer's, which mallinfo2 does not see";
#endif
    const auto heap_in_use = [] {
        const struct mallinfo2 m = ::mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    sim::Board board;
    board.load(duoradio_image());
    sim::TimelineSvg timeline;
    board.events().subscribe(sim::TimelineSvg::kKinds, [&](const sim::Event& e) { timeline.on_event(e); });
    const auto held_at = [&](double seconds) {
        board.run_until(static_cast<sim::Picos>(seconds * 1e12));
        const std::string svg = timeline.render(board.now());
        EXPECT_GT(svg.size(), 10000u);
        return heap_in_use();  // with the picture still held
    };
    const double at5 = held_at(5), at12 = held_at(12);
    EXPECT_LT(at12 - at5, 1024.0 * 1024) << at5 << " bytes at 5 s, " << at12 << " at 12 s";
}

// The warnings list from events and from the board's own list: each condition once, at
// its first time, with a count when it came again, in the order they happened; the board's
// flash warning that the event stream also carried is not repeated.
TEST(RunWarnings, EachConditionOnceWithItsFirstTime) {
    sim::RunWarnings w;
    auto at = [](double s) { return static_cast<sim::Picos>(s * 1e12); };
    const sim::FlashLatency flash{0, 72000000, 2};
    w.on_event(sim::Event{at(0.5), flash});
    const sim::Event gated{at(0.25), sim::GatedAccess{"USART2", 4, true}};
    w.on_event(gated);
    w.on_event(gated);
    w.on_event(sim::Event{at(1.0), sim::SpiFault{"spi3", sim::SpiFault::What::Overrun, 7}});
    w.on_event(sim::Event{at(2.0), flash});
    w.add("radio_notespi3sck", 150000000, "SCK 18000000 Hz is above the radio's 10 MHz rating (spi3)", "why");
    w.absorb({"flash: LATENCY 0 with HCLK 72000000 Hz (needs 2)", "software requested a system reset (not modelled)"},
             {500000000000, 3000000000000});
    const std::vector<std::string> expected = {
        "SCK 18000000 Hz is above the radio's 10 MHz rating (spi3), first at 0.000150 s (why)",
        "write of USART2 while its clock is off, first at 0.250000 s (2 times)",
        "flash: LATENCY 0 with HCLK 72000000 Hz (needs 2), first at 0.500000 s (2 times)",
        "spi3: receive overrun (a frame arrived before the last was read), first at 1.000000 s",
        "software requested a system reset (not modelled), first at 3.000000 s",
    };
    EXPECT_EQ(w.lines(), expected);
}

// Register accesses read out of made-up cycles: the frame size, a FIFO burst (the address
// stays), a register burst (it counts up), a cycle cut in its last frame, and frame sizes
// the decoder does not split; the trace line's readable fields for the same cycles.
TEST(RadioAccesses, FromTheFramesOfACycle) {
    struct Case {
        const char* name;
        unsigned bits;
        std::vector<std::int64_t> mosi, miso;
        std::int64_t cut;  // -1: none
        std::vector<std::string> log;
        const char* fields;  // what the trace line ends with: the model's last fields, the readable ones
    } cases[] = {
        {"16-bit write", 16, {0x8104}, {0x0004}, -1, {"0.000001 s spi3 w RegOpMode = 0x04"},
         R"("mosi_hex":["0x8104"],"miso_hex":["0x0004"],"reg":"RegOpMode","rw":"w","value":"0x04"})"},
        {"16-bit FIFO burst", 16, {0x0000, 0x1A1A}, {0x000A, 0x4142}, -1,
         {"0.000001 s spi3 r RegFifo = 0x0A", "0.000001 s spi3 r RegFifo = 0x41", "0.000001 s spi3 r RegFifo = 0x42"},
         R"("reg":"RegFifo","rw":"r","value":"0x0A","values":["0x0A","0x41","0x42"]})"},
        {"8-bit register burst", 8, {0x27, 0x00, 0x00}, {0x00, 0xD8, 0x66}, -1,
         {"0.000001 s spi3 r RegIrqFlags1 = 0xD8", "0.000001 s spi3 r RegIrqFlags2 = 0x66"},
         R"("frame_bits":8,"mosi_hex":["0x27","0x00","0x00"],"miso_hex":["0x00","0xD8","0x66"],"reg":"RegIrqFlags1","rw":"r","value":"0xD8","values":["0xD8","0x66"]})"},
        {"cut after the address byte", 16, {0x8101}, {0x0000}, 8, {}, R"("cut":8,"mosi_hex":["0x8101"],"miso_hex":["0x0000"]})"},
        {"12-bit frames", 12, {0x810}, {0x000}, -1, {}, R"("frame_bits":12,"mosi_hex":["0x810"],"miso_hex":["0x000"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int64_t> starts;
        for (std::size_t k = 0; k < c.mosi.size(); ++k) starts.push_back(1000 + static_cast<std::int64_t>(k) * 100);
        const sim::SpiCycle cycle{"spi3", 900, 2000, 18000000, c.bits, false, c.mosi, c.miso, starts, c.cut};
        const sim::Event e{2 * sim::kPicosPerUs, cycle};
        std::vector<std::string> log;
        for (const auto& a : sim::radio_accesses(cycle)) {
            std::string l = sim::RadioLog::line("spi3", a);
            log.push_back(l.substr(0, l.size() - 1));
        }
        EXPECT_EQ(log, c.log);
        const std::string line = sim::TraceWriter::line(e);
        const std::string tail = std::string(c.fields) + "\n";
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    }
}

// The readable fields of the other kinds: a packet's bytes as one hex string, a stop's
// addresses and a gated access's offset in hex (more digits when the value needs them);
// kinds without any end at the model's fields.
TEST(TraceLine, ReadableFieldsOfPacketsStopsAndGatedAccesses) {
    sim::AirRecord air{"outside", 1'000'000, 3'000'000, 868e6, 9578.4, 50e3, -60.4, 0, true, {0x00, 0x0F, 0xAA, 0xFF}, 32,
                       {}, {}, false};
    sim::AirRecord empty = air;
    empty.bytes.clear();
    sim::AirRecord carrier = air;
    carrier.data = false;
    const struct {
        sim::Event event;
        const char* line;
    } cases[] = {
        {{3'000'000, air},
         R"({"t_ns":3000,"type":"air","sender":"outside","start_ns":1000,"end_ns":3000,"carrier_hz":868000000,"level_dbm":-60,"bitrate":9578,"deviation_hz":50000,"bits":32,"bytes":[0,15,170,255],"bytes_hex":"00 0F AA FF"})"},
        {{3'000'000, empty},
         R"({"t_ns":3000,"type":"air","sender":"outside","start_ns":1000,"end_ns":3000,"carrier_hz":868000000,"level_dbm":-60,"bitrate":9578,"deviation_hz":50000,"bits":32,"bytes":[],"bytes_hex":""})"},
        {{3'000'000, carrier},
         R"({"t_ns":3000,"type":"air_carrier","sender":"outside","start_ns":1000,"end_ns":3000,"carrier_hz":868000000,"level_dbm":-60})"},
        {{7000, sim::RunStop{"hard fault", true, 0x08000124, 0xFFFFFFFF, "a \"b\""}},
         R"({"t_ns":7,"type":"fault","reason":"hard fault","pc":134218020,"addr":4294967295,"detail":"a \"b\"","pc_hex":"0x08000124","addr_hex":"0xFFFFFFFF"})"},
        {{0, sim::RunStop{"time reached", false, 0, 0, ""}},
         R"({"t_ns":0,"type":"stop","reason":"time reached","pc":0,"addr":0,"detail":"","pc_hex":"0x00000000","addr_hex":"0x00000000"})"},
        {{0, sim::GatedAccess{"USART2", 0x4, true}},
         R"({"t_ns":0,"type":"gated","block":"USART2","offset":4,"access":"write","offset_hex":"0x004"})"},
        {{0, sim::GatedAccess{"SPI3", 0x1ABC, false}},
         R"({"t_ns":0,"type":"gated","block":"SPI3","offset":6844,"access":"read","offset_hex":"0x1ABC"})"},
        {{2000, sim::ConsoleByte{65, 0, 2000}}, R"({"t_ns":2,"type":"console","byte":65})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::TraceWriter::line(c.event), std::string(c.line) + "\n");
}

// Register names in the radio log and the trace: the datasheet's, the numbered sync word
// and AES key bytes, and the hex address for the ones it leaves unnamed.
TEST(RadioAccesses, RegisterNames) {
    const struct {
        std::uint8_t addr;
        const char* name;
    } cases[] = {
        {0x00, "RegFifo"},      {0x01, "RegOpMode"},         {0x0C, "RegReserved0C"}, {0x5B, "Reg0x5B"},     {0x2E, "RegSyncConfig"},
        {0x2F, "RegSyncValue1"}, {0x36, "RegSyncValue8"},    {0x37, "RegPacketConfig1"}, {0x3E, "RegAesKey1"},
        {0x4D, "RegAesKey16"},  {0x4E, "RegTemp1"},          {0x51, "Reg0x51"},      {0x71, "RegTestAfc"},
        {0x7F, "Reg0x7F"},      {0x80 | 0x28, "RegIrqFlags2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::rfm::register_name(c.addr), c.name);
        const sim::RadioAccess a{1'500'000'000'000'123, c.addr, true, 0xA5};
        EXPECT_EQ(sim::RadioLog::line("spi2", a), "1500.000000 s spi2 w " + std::string(c.name) + " = 0xA5\n");
        const sim::SpiCycle cycle{"spi2", 0, 1, 8'000'000, 16, false, {0x8000 | (c.addr & 0x7F) << 8 | 0xA5}, {0}, {0}, -1};
        const std::string line = sim::TraceWriter::line(sim::Event{1000, cycle});
        EXPECT_NE(line.find(",\"reg\":\"" + std::string(c.name) + "\",\"rw\":\"w\",\"value\":\"0xA5\"}"), std::string::npos)
            << line;
    }
}

// The trace through the writer: whole lines of the kinds it takes, in order, the same as
// line() writes them, over many chunks; the last part goes out at flush() or with the
// writer; a file that takes nothing is a failure once a chunk or the rest went to it.
TEST_F(Trace, WriterSendsEveryLineInChunks) {
    std::vector<sim::Event> events;
    std::string expected, spi_only;
    for (std::int64_t i = 0; i < 6000; ++i) {
        const sim::SpiCycle spi{"spi3", i, i + 1, 18'000'000, 16, false, {0x2800, i}, {0x0040, i * 7}, {i, i + 1}, -1};
        events.emplace_back(static_cast<sim::Picos>(i) * 1000, spi);
        events.emplace_back(static_cast<sim::Picos>(i) * 1000, sim::GpioLevel{'B', 6, static_cast<unsigned>(i & 1)});
    }
    for (const auto& e : events) {
        const std::string line = sim::TraceWriter::line(e);
        expected += line;
        if (e.kind == sim::kind::spi) spi_only += line;
    }
    ASSERT_GT(expected.size(), 4 * sim::ChunkedWriter::kChunk);
    const struct {
        const char* name;
        sim::Kinds kinds;
        std::size_t chunk;
        bool flush;  // else the writer goes before the file closes
        const std::string& text;
    } cases[] = {
        {"all", sim::Kinds::all(), sim::ChunkedWriter::kChunk, true, expected},
        {"spi", {sim::kind::spi}, sim::ChunkedWriter::kChunk, false, spi_only},
        {"paced", sim::Kinds::all(), sim::ChunkedWriter::kPacedChunk, true, expected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        sim::OutputFile file;
        ASSERT_NO_THROW(file.open(path.string(), "trace"));
        {
            sim::TraceWriter w(file, c.kinds, c.chunk);
            for (const auto& e : events) w.on_event(e);
            file.flush();
            const std::string so_far = slurp(path);
            EXPECT_LT(so_far.size(), c.text.size());
            EXPECT_GE(so_far.size() + 2 * c.chunk, c.text.size());
            EXPECT_EQ(so_far, c.text.substr(0, so_far.size()));
            if (c.flush) w.flush();
        }
        EXPECT_TRUE(file.close());
        EXPECT_EQ(slurp(path), c.text);
    }
    for (std::size_t n : {std::size_t{1}, events.size()}) {
        SCOPED_TRACE(n);
        sim::OutputFile full;
        ASSERT_NO_THROW(full.open("/dev/full", "trace"));
        sim::TraceWriter w(full);
        for (std::size_t i = 0; i < n; ++i) w.on_event(events[i]);
        w.flush();
        EXPECT_FALSE(full.close());
        EXPECT_EQ(full.error(), "cannot write the trace file /dev/full: No space left on device");
    }
}

}  // namespace
