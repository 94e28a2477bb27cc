// The air's frames for Wireshark (--pcap), read back by Debian's tshark with the project's
// dissector (tools/wireshark/rfm69.lua): every frame of a run is the trace's air record
// (sender, bytes, each receiver's outcome), and the dissector takes each packet apart as
// the packet engine coded it (length, address, payload, CRC and its check, whitening).
#include "sim/radio/packet.h"
#include "sim/tools/pcap_writer.h"
#include "tools_support.h"

namespace {

using namespace tools_test;

// Handed to tshark by path, so the test loads the dissector of this source tree and needs no
// installed plugin.
const std::string kDissector = std::string(DUORADIO_SOURCE_DIR) + "/tools/wireshark/rfm69.lua";

// The fields every frame is read with; a field that occurs more than once (one per
// receiver) comes as a comma-separated list.
const std::vector<std::string> kFields = {
    "rfm69.sender", "rfm69.sender.board", "rfm69.rx", "rfm69.rx.board", "rfm69.rx.radio", "rfm69.rx.outcome",
    "rfm69.data", "rfm69.raw", "rfm69.cut", "rfm69.start_ps", "rfm69.stream", "rfm69.length", "rfm69.address",
    "rfm69.payload", "rfm69.crc", "rfm69.crc.computed", "rfm69.crc.status", "rfm69.whitened", "_ws.col.Info",
    "_ws.expert.message"};

using Frame = std::map<std::string, std::string>;

// Runs tshark once over the capture and turns each line it prints into one Frame, keyed by the
// names in kFields. The failures noted here do not stop the test, and the result may then be short
// or empty, so a caller must check the number of frames before it indexes them.
std::vector<Frame> tshark(const fs::path& pcap) {
    std::vector<std::string> argv = {"tshark", "-n", "-X", "lua_script:" + kDissector, "-r", pcap.string(),
                                     "-T", "fields", "-E", "separator=/t", "-E", "aggregator=,", "-E", "occurrence=a"};
    // The order of the -e options is the order of the printed columns, and the parsing loop below
    // walks kFields in that same order to name them.
    for (const auto& f : kFields) argv.insert(argv.end(), {"-e", f});
    std::string out, err;
    EXPECT_EQ(run_program(argv, out, &err), 0) << err;
    // A script error is looked for in both streams as well, so that the check does not rest on the
    // exit status alone.
    EXPECT_EQ(err.find("Lua Error"), std::string::npos) << err;
    EXPECT_EQ(out.find("Lua Error"), std::string::npos) << out;
    std::vector<Frame> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Frame f;
        // Start of the current column. Cutting at each tab keeps empty columns in place: "spi2",
        // tab, tab, "10" gives "spi2", "" and "10".
        std::size_t at = 0;
        for (const auto& name : kFields) {
            const std::size_t tab = line.find('\t', at);
            f[name] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
            // After the last column this stays at the end of the line, where substr gives "" and
            // does not throw. A short line therefore still yields a Frame with every name of
            // kFields, and the at() calls in the tests find their keys.
            at = tab == std::string::npos ? line.size() : tab + 1;
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

// Lower-case hex of the first n bytes, or of all of them when there are fewer, two digits each
// without separators: {10, 65} with n = 2 gives "0a41". This is the form the tests compare with
// tshark's byte fields.
std::string hex(const std::vector<std::int64_t>& bytes, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n && i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(bytes[i]));
        s += b;
    }
    return s;
}

// Looks for a whole item in a comma-separated list. The commas put around both sides let the first
// and last items match, and keep "spi2" from matching inside "a/spi2".
bool has(const std::string& list, const std::string& item) {
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

// What a run's frames must show beside the trace: a frame by its sender and start.
struct Expect {
    // As the trace writes it: a radio such as "spi2", "board/radio" in a run with --board, or
    // "outside" and "carrier" for what the options inject.
    std::string sender;
    // Simulated seconds; a frame matches when it starts within 1 ms of this.
    double start_s;
    std::string payload, crc_status, whitened, info;  // "": not checked
};

struct RunCase {
    const char* name;
    // Added after the options common to all cases, so the image comes last where it is a plain
    // argument.
    std::vector<std::string> args;
    std::vector<Expect> frames;  // those the case is about, found among the run's
};

using Pcap = DirTest;

// Each run's frames against its own trace (the same air records), then the frames the
// case is about: the duoradio test packet, injected packets with a bad CRC, whitened, at
// a time no receiver listens, a carrier without data, and a bench of two boards.
TEST_F(Pcap, FramesOfRunsAreTheTracesAirRecordsDecoded) {
    require_program("tshark");
    const std::string image = duoradio_image();
    // The first byte, 0a, is the length byte. The payloads expected below leave it out and begin
    // at 41.
    const std::string packet = "0a41424344454647484950";  // length 10, "ABCDEFGHIP"
    const std::vector<RunCase> cases = {
        {"duoradio run", {"--seconds", "5", image},
         {{"spi2", 3.7237, "4142434445464748494a", "good", "0", "spi2: 10 bytes, CRC good; spi3 received"}}},
        {"injected",
         {"--seconds", "7", "--inject", "at=5,bytes=" + packet + ",crc=bad", "--inject",
          "at=6,bytes=" + packet + ",whiten=1", "--inject", "at=1.5,bytes=" + packet, "--channel-busy",
          "at=6.5,for=0.01", "--inject", "at=6.8,bytes=0161", image},
         {{"outside", 1.5, "41424344454647484950", "good", "0", "outside: 10 bytes, CRC good; spi2 not_rx, spi3 not_rx"},
          {"outside", 5, "41424344454647484950", "bad", "0", "outside: 10 bytes, CRC bad; spi2 crc, spi3 crc"},
          {"outside", 6, "41424344454647484950", "good", "1", ""},
          {"carrier", 6.5, "", "", "", "carrier: carrier without data"},
          {"outside", 6.8, "61", "good", "0", "outside: 1 byte, CRC good; spi2 received, spi3 received"}}},
        {"bench", {"--seconds", "4.8", "--board", "a=" + image, "--board", "b=" + image + ",start=1"},
         {{"a/spi2", 3.7237, "4142434445464748494a", "good", "0", ""},
          {"b/spi2", 4.7237, "4142434445464748494a", "good", "0", ""}}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same two files serve every case, so each run's results must be read before the next
        // run starts.
        const fs::path pcap = dir_ / "run.pcap", trace = dir_ / "run.trace";
        std::vector<std::string> argv = {sim_program(), "--pcap", pcap.string(), "--trace", trace.string()};
        // A run with --board is traced without this filter; the search for air records below picks
        // them out of the trace either way.
        if (std::find(c.args.begin(), c.args.end(), "--board") == c.args.end())
            argv.insert(argv.end(), {"--trace-kinds", "air,air_carrier"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        ASSERT_EQ(run_program(argv, out, &err), 0) << err;

        std::vector<TraceLine> air;
        std::ifstream in(trace);
        // The searched text has no closing quote on purpose: it matches both "air" and
        // "air_carrier" records, and each of them has a frame in the capture.
        for (std::string line; std::getline(in, line);)
            if (line.find("\"type\":\"air") != std::string::npos) air.push_back(parse_trace_line(line));
        const std::vector<Frame> frames = tshark(pcap);
        EXPECT_NE(err.find("duoradio-sim: " + std::to_string(air.size()) + " frames on the air in " + pcap.string()),
                  std::string::npos)
            << err;
        // Frames and records are paired by index from here on, so a different count has to end the
        // test.
        ASSERT_EQ(frames.size(), air.size());
        for (std::size_t i = 0; i < air.size(); ++i) {
            const TraceLine& a = air[i];
            const Frame& f = frames[i];
            SCOPED_TRACE(f.at("_ws.col.Info"));
            EXPECT_EQ(f.at("rfm69.sender"), a.str("sender"));
            // The capture counts picoseconds and the trace nanoseconds; the integer division drops
            // the last three digits.
            EXPECT_EQ(std::stoll(f.at("rfm69.start_ps")) / 1000, a.num("start_ns"));
            EXPECT_EQ(f.at("rfm69.data"), a.type == "air" ? "1" : "0");
            // Rebuilds the two receiver lists from the trace: a field rx_spi3 with the value
            // "received" adds "spi3" to the labels and "received" to the outcomes. rx_level_dbm
            // shares the prefix but is no receiver, and must be skipped. The order of a.fields has
            // to agree with the dissector's, since the joined strings are compared whole.
            std::string labels, outcomes;
            for (const auto& [key, value] : a.fields)
                if (key.rfind("rx_", 0) == 0 && key != "rx_level_dbm") {
                    labels += (labels.empty() ? "" : ",") + key.substr(3);
                    outcomes += (outcomes.empty() ? "" : ",") + std::get<std::string>(value);
                }
            EXPECT_EQ(f.at("rfm69.rx"), labels);
            EXPECT_EQ(f.at("rfm69.rx.outcome"), outcomes);
            // Only whole bytes are compared: 91 bits sent give 11 bytes, and the 3 bits left over
            // are not looked at.
            const auto bits = static_cast<std::size_t>(a.num("bits"));
            EXPECT_EQ(f.at("rfm69.stream"), hex(a.list("bytes"), bits / 8));
        }
        for (const Expect& x : c.frames) {
            SCOPED_TRACE(x.sender + " at " + std::to_string(x.start_s));
            // Searched by sender and time, not by position, because a run may hold frames the case
            // does not list.
            auto it = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
                return f.at("rfm69.sender") == x.sender &&
                       std::abs(std::stod(f.at("rfm69.start_ps")) / 1e12 - x.start_s) < 1e-3;
            });
            ASSERT_NE(it, frames.end());
            const Frame& f = *it;
            // Two hex digits stand for one byte, so a payload string of 20 characters expects the
            // length "10".
            if (!x.payload.empty()) {
                EXPECT_EQ(f.at("rfm69.payload"), x.payload);
                EXPECT_EQ(f.at("rfm69.length"), std::to_string(x.payload.size() / 2));
            }
            // Each comparison is checked both ways: the sent and computed CRC agree exactly when
            // the status is "good", and the expert message appears exactly when it is "bad".
            if (!x.crc_status.empty()) {
                EXPECT_EQ(f.at("rfm69.crc.status"), x.crc_status);
                EXPECT_EQ(f.at("rfm69.crc") == f.at("rfm69.crc.computed"), x.crc_status == "good");
                EXPECT_EQ(has(f.at("_ws.expert.message"), "CRC bad"), x.crc_status == "bad");
            }
            if (!x.whitened.empty()) {
                EXPECT_EQ(f.at("rfm69.whitened"), x.whitened);
            }
            if (!x.info.empty()) {
                EXPECT_EQ(f.at("_ws.col.Info"), x.info);
            }
            // The board is the part before the slash: "a/spi2" gives "a".
            if (x.sender.find('/') != std::string::npos) {
                EXPECT_EQ(f.at("rfm69.sender.board"), x.sender.substr(0, x.sender.find('/')));
            }
        }
    }
}

// Records made up for the codings the duoradio images never send (fixed length, address
// filtering, whitening with an address, a transmission cut short, a raw stream) and a
// receiver for every outcome: written by the pcap writer, taken apart by the dissector.
TEST_F(Pcap, DissectorDecodesEveryCodingAndNamesEveryOutcome) {
    require_program("tshark");
    using sim::rfm::CrcMode;
    using sim::rfm::RxOutcome;
    // One made-up record and the fields the dissector must show for it. Unlike in Expect, an empty
    // string here is compared too: the field must be absent or empty.
    struct Case {
        const char* name;
        sim::rfm::PacketFormat format;
        std::vector<std::uint8_t> message;  // as the engine takes it: length byte (variable), payload
        CrcMode crc;
        std::size_t cut_bits;  // 0: the whole stream was sent
        // The message goes on the air as it stands, without preamble, sync word, length or CRC
        // added.
        bool raw;
        // Expected fields.
        std::string length, address, payload, crc_status, cut;
    };
    // The three formats are copied one from the next, so a change here reaches the later ones
    // unless they set the member again. With a fixed length there is no length byte, and the
    // address counts as payload: {0x42, 1, 2, 3} makes up the 4 bytes.
    sim::rfm::PacketFormat fixed;
    fixed.variable_length = false;
    fixed.payload_length = 4;
    fixed.address_filtering = 1;
    fixed.node_address = 0x42;
    fixed.sync = {0x2D, 0xD4};
    // Keeps the sync word and node address of the fixed format. The length byte now counts the
    // address too: 3 covers FF AB CD.
    sim::rfm::PacketFormat whitened = fixed;
    whitened.variable_length = true;
    whitened.whitening = true;
    whitened.address_filtering = 2;
    whitened.payload_length = 0x40;
    sim::rfm::PacketFormat plain = whitened;
    plain.whitening = false;
    plain.address_filtering = 0;
    plain.preamble = 5;
    plain.sync = {0x12, 0x34, 0x56, 0x78};
    const std::vector<Case> cases = {
        {"fixed length with an address", fixed, {0x42, 1, 2, 3}, CrcMode::Good, 0, false, "", "0x42", "42010203", "good", "0"},
        {"whitened with an address", whitened, {3, 0xFF, 0xAB, 0xCD}, CrcMode::Good, 0, false, "3", "0xff", "ffabcd", "good", "0"},
        {"whitened, CRC bad", whitened, {2, 0x07, 0x09}, CrcMode::Bad, 0, false, "2", "0x07", "0709", "bad", "0"},
        {"five preamble bytes, a 4-byte sync word", plain, {1, 0x5A}, CrcMode::Good, 0, false, "1", "", "5a", "good", "0"},
        {"no CRC", [&] { auto f = plain; f.crc_on = false; return f; }(), {2, 0x11, 0x22}, CrcMode::None, 0, false,
         "2", "", "1122", "", "0"},
        // Preamble 5, sync 4, the length byte, one byte of payload and 3 bits of the next.
        {"cut short in the payload", plain, {6, 1, 2, 3, 4, 5, 6}, CrcMode::Good, 11 * 8 + 3, false, "6", "", "01", "", "1"},
        {"raw stream", plain, {0xDE, 0xAD}, CrcMode::None, 0, true, "", "", "", "", "0"},
    };
    const fs::path pcap = dir_ / "made.pcap";
    {
        // The inner block ends the life of the writer and its file before tshark reads the
        // capture.
        sim::OutputFile out;
        ASSERT_NO_THROW(out.open(pcap.string(), "pcap"));
        sim::PcapWriter w(out);
        sim::Picos t = 0;
        for (const Case& c : cases) {
            sim::AirRecord r;
            r.sender = "x/spi2";
            // Advances t first and then takes it as the start, so the records begin at 1 s, 2 s
            // and so on.
            r.start = t += sim::kPicosPerSecond;
            r.end = r.start + sim::kPicosPerSecond / 100;
            r.carrier_hz = 868e6, r.bitrate = 9600, r.fdev_hz = 45000, r.level_dbm = -40;
            r.format = c.format;
            r.raw = c.raw;
            r.bytes = c.raw ? c.message
                            : sim::rfm::air_bytes(c.format.preamble, c.format.sync, c.message, c.crc, c.format.whitening);
            // For a cut frame r.bytes still holds the full stream, and only the bit count says
            // where sending stopped.
            r.nbits = c.cut_bits ? c.cut_bits : r.bytes.size() * 8;
            r.rx = {{"y/spi3", RxOutcome::Received}};
            r.rx_level_dbm = {-72.5};
            w.on_event(sim::Event{r.end, r});
        }
        // A receiver for every outcome, and a carrier without data.
        sim::AirRecord all;
        all.sender = "spi2";
        all.start = t += sim::kPicosPerSecond;
        all.format = plain;
        all.bytes = sim::rfm::air_bytes(plain.preamble, plain.sync, std::vector<std::uint8_t>{1, 9}, CrcMode::Good, false);
        all.nbits = all.bytes.size() * 8;
        // Relies on the outcomes being numbered from 0 without gaps and on Cut being the last; one
        // added after Cut would not be tested. Outcome 2 goes to "b2/spi3" at -52 dBm, with one
        // level for each receiver.
        for (unsigned o = 0; o <= static_cast<unsigned>(RxOutcome::Cut); ++o) {
            all.rx.emplace_back("b" + std::to_string(o) + "/spi3", static_cast<RxOutcome>(o));
            all.rx_level_dbm.push_back(-50.0 - o);
        }
        w.on_event(sim::Event{all.end, all});
        EXPECT_EQ(w.frames(), cases.size() + 1);
        // Closed explicitly so that a write error shows here and not as a puzzling result from
        // tshark.
        ASSERT_TRUE(out.close()) << out.error();
    }
    const std::vector<Frame> frames = tshark(pcap);
    ASSERT_EQ(frames.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Frame& f = frames[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.at("rfm69.sender.board"), "x");
        EXPECT_EQ(f.at("rfm69.rx.board"), "y");
        EXPECT_EQ(f.at("rfm69.rx.radio"), "spi3");
        EXPECT_EQ(f.at("rfm69.raw"), c.raw ? "1" : "0");
        EXPECT_EQ(f.at("rfm69.cut"), c.cut);
        EXPECT_EQ(f.at("rfm69.length"), c.length);
        EXPECT_EQ(f.at("rfm69.address"), c.address);
        EXPECT_EQ(f.at("rfm69.payload"), c.payload);
        EXPECT_EQ(f.at("rfm69.crc.status"), c.crc_status);
        // A raw stream has no packet coding to report, so the field is empty there, not "0".
        EXPECT_EQ(f.at("rfm69.whitened"), c.raw ? "" : c.format.whitening ? "1" : "0");
        EXPECT_EQ(has(f.at("_ws.expert.message"), "The frame ends before the packet does"), c.cut == "1");
    }
    const Frame& f = frames.back();
    // Built in the same order as the receivers were added: "b0,b1,b2" and so on.
    std::string boards, names;
    for (unsigned o = 0; o <= static_cast<unsigned>(RxOutcome::Cut); ++o) {
        boards += (o ? "," : "") + std::string("b") + std::to_string(o);
        names += (o ? "," : "") + std::string(sim::rfm::to_string(static_cast<RxOutcome>(o)));
    }
    EXPECT_EQ(f.at("rfm69.rx.board"), boards);
    EXPECT_EQ(f.at("rfm69.rx.outcome"), names) << "the dissector names each outcome as the trace does";
    // This sender is plain "spi2", with no board before a slash.
    EXPECT_EQ(f.at("rfm69.sender.board"), "");
}

}  // namespace
