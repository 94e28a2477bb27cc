// The values of the radio scenario options as the program and the Python module take them.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/radio/radio_scenario.h"

namespace {

using sim::OutsidePacket;
using sim::RadioFaults;
using sim::RadioScenario;

// Table-driven checks of the option parsers: the argument list of each row goes through parse_all
// into a fresh RadioScenario. A Good row must parse without a message and then pass its own check
// of the fields filled in; a Bad row must end in a message that starts with its option. The
// options of a row share one scenario and are applied left to right, so a row can show how
// repeated options add up. Row names become test names, so they must be unique in their table and
// hold only letters, digits and underscores.
struct Good {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(const RadioScenario&)> check;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Good.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

// Option names and values in turn, each value parsed as its option's is; "" when all are
// good, else the message of the first that is not.
std::string parse_all(const std::vector<std::string>& argv, RadioScenario& sc) {
    // A name must match as a whole; an option new to the rows needs its entry here first.
    const std::pair<const char*, sim::ScenarioParser> parsers[] = {{"--radio", sim::parse_radio},
                                                     {"--inject", sim::parse_inject},
                                                     {"--channel-busy", sim::parse_channel_busy},
                                                     {"--spi-idle", sim::parse_spi_idle},
                                                     {"--path-loss", sim::parse_path_loss}};
    // Takes the strings in pairs: with four of them i is 0, then 2. Adding 1 to i, rather than
    // taking 1 from the unsigned size, keeps an empty list from wrapping round; it gives no turns
    // and the empty result.
    for (std::size_t i = 0; i + 1 < argv.size(); i += 2) {
        sim::ScenarioParser parse = nullptr;
        for (auto [name, p] : parsers)
            if (argv[i] == name) parse = p;
        // An unknown name is an error rather than skipped, so a misspelt option in a row fails its
        // test.
        if (!parse) return "no parser for " + argv[i];
        try {
            // What earlier options stored stays in sc when a later one throws. Only
            // std::invalid_argument counts as a refusal; another exception type leaves parse_all
            // and fails the test.
            parse(argv[i + 1], sc);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    }
    return {};
}

class RadioOptionsGood : public ::testing::TestWithParam<Good> {};

TEST_P(RadioOptionsGood, Parses) {
    RadioScenario sc;
    const std::string error = parse_all(GetParam().argv, sc);
    // Stops here on a refusal, as check would otherwise look at a scenario filled only in part.
    ASSERT_TRUE(error.empty()) << error;
    GetParam().check(sc);
}

using P = RadioFaults::Presence;

INSTANTIATE_TEST_SUITE_P(
    Options, RadioOptionsGood,
    ::testing::Values(
        Good{"absent", {"--radio", "spi2:absent"},
             [](const RadioScenario& s) {
                 // The bare word gives AbsentLow, and absent-high in the next row gives
                 // AbsentHigh. Both rows also look at the other port, which must stay present.
                 EXPECT_EQ(s.spi2.presence, P::AbsentLow);
                 EXPECT_FALSE(s.spi3.absent());
             }},
        Good{"absent_high", {"--radio", "spi3:absent-high"},
             [](const RadioScenario& s) {
                 EXPECT_EQ(s.spi3.presence, P::AbsentHigh);
                 EXPECT_FALSE(s.spi2.absent());
             }},
        Good{"faults_in_one_and_in_several_options",
             {"--radio", "spi3:no-mode-ready,no-afc", "--radio", "spi2:no-packet-sent", "--radio", "spi2:no-rc-cal"},
             [](const RadioScenario& s) {
                 // Commas separate settings within one value, and a second --radio for the same
                 // port adds to the first: spi2 ends with both no_packet_sent and no_rc_cal. The
                 // false checks show that a setting does not leak to the other port.
                 EXPECT_TRUE(s.spi3.no_mode_ready);
                 EXPECT_TRUE(s.spi3.no_afc);
                 EXPECT_FALSE(s.spi3.no_packet_sent);
                 EXPECT_TRUE(s.spi2.no_packet_sent);
                 EXPECT_TRUE(s.spi2.no_rc_cal);
                 EXPECT_FALSE(s.spi2.no_mode_ready);
             }},
        Good{"register_read_back", {"--radio", "spi2:reg=0x18:0x00", "--radio", "spi2:reg=16:0x23"},
             [](const RadioScenario& s) {
                 using R = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
                 // Pairs are kept in option order, and numbers may be hexadecimal or decimal:
                 // reg=16 is address 0x10.
                 EXPECT_EQ(s.spi2.reg_reads, (R{{0x18, 0x00}, {0x10, 0x23}}));
             }},
        Good{"inject_every_key",
             {"--inject", "at=1.5,carrier=868150000,bitrate=4800,fdev=5000,sync=4148,bytes=0a41424344,crc=bad,"
                          "whiten=1,preamble=5,rssi=-80.5,mod=ook,raw=1,name=jammer"},
             [](const RadioScenario& s) {
                 // Must hold before injections[0] is used, since indexing an empty vector is
                 // undefined.
                 ASSERT_EQ(s.injections.size(), 1u);
                 const OutsidePacket& p = s.injections[0];
                 // A time without a unit is in seconds and is stored in picoseconds: 1.5 s is 1.5
                 // * 10^12.
                 EXPECT_EQ(p.at, 1'500'000'000'000u);
                 EXPECT_EQ(p.carrier_hz, 868'150'000.0);
                 EXPECT_EQ(p.bitrate, 4800.0);
                 EXPECT_EQ(p.fdev_hz, 5000.0);
                 // Two hex digits make one byte, first pair first: 4148 gives 0x41, 0x48.
                 EXPECT_EQ(p.sync, (std::vector<std::uint8_t>{0x41, 0x48}));
                 EXPECT_EQ(p.bytes, (std::vector<std::uint8_t>{0x0a, 0x41, 0x42, 0x43, 0x44}));
                 EXPECT_EQ(p.crc, sim::rfm::CrcMode::Bad);
                 EXPECT_TRUE(p.whitening);
                 EXPECT_EQ(p.preamble, 5u);
                 // Exact comparison is fair here, as -80.5 has an exact binary form.
                 EXPECT_EQ(p.level_dbm, -80.5);
                 EXPECT_EQ(p.modulation, 1u);
                 EXPECT_TRUE(p.raw);
                 EXPECT_EQ(p.name, "jammer");
             }},
        Good{"inject_defaults_are_the_link_settings", {"--inject", "at=20ms,bytes=ff"},
             [](const RadioScenario& s) {
                 ASSERT_EQ(s.injections.size(), 1u);
                 const OutsidePacket& p = s.injections[0];
                 // The ms suffix scales the number: 20 ms, not 20 s.
                 EXPECT_EQ(p.at, 20 * sim::kPicosPerMs);
                 EXPECT_EQ(p.carrier_hz, 868'000'000.0);
                 // RegBitrate 0x0D0D and RegFdev 737 steps, as the firmware sets them.
                 EXPECT_EQ(p.bitrate, 32e6 / 3341);
                 // A step is 32e6 / 2^19, about 61.04 Hz, so 737 steps are about 44.98 kHz. The
                 // expression has to give the same double as the default, as the comparison is
                 // exact.
                 EXPECT_EQ(p.fdev_hz, 737 * 32e6 / (1 << 19));
                 EXPECT_EQ(p.sync, (std::vector<std::uint8_t>{0x2D, 0xD4}));
                 EXPECT_EQ(p.bytes, (std::vector<std::uint8_t>{0xFF}));
                 EXPECT_EQ(p.crc, sim::rfm::CrcMode::Good);
                 EXPECT_FALSE(p.whitening);
                 EXPECT_EQ(p.preamble, 3u);
             }},
        // A decimal rate, and the shortest text of the default (as --help shows it) reads back
        // to the last bit.
        Good{"inject_decimal_bitrate",
             {"--inject", "at=1,bytes=00,bitrate=4800.5", "--inject",
              "at=1,bytes=00,bitrate=" + sim::decimal_text(32e6 / 3341), "--inject",
              "at=1,bytes=00,bitrate=9577.970667464831"},
             [](const RadioScenario& s) {
                 // Each --inject appends an entry, so the indices below follow the order of the
                 // options.
                 ASSERT_EQ(s.injections.size(), 3u);
                 EXPECT_EQ(s.injections[0].bitrate, 4800.5);
                 // Equality is meant: a tolerance would hide a last bit lost on the way through
                 // text.
                 EXPECT_EQ(s.injections[1].bitrate, 32e6 / 3341);
                 EXPECT_EQ(s.injections[2].bitrate, 32e6 / 3341);
             }},
        Good{"time_units_are_exact", {"--inject", "at=0.000000000001,bytes=00", "--inject", "at=.25us,bytes=00"},
             [](const RadioScenario& s) {
                 ASSERT_EQ(s.injections.size(), 2u);
                 // 10^-12 s is one picosecond, the smallest non-zero time the field can hold.
                 EXPECT_EQ(s.injections[0].at, 1u);
                 // A number may begin with its decimal point: .25 us is 250,000 ps.
                 EXPECT_EQ(s.injections[1].at, 250'000u);
             }},
        Good{"channel_busy", {"--channel-busy", "at=0.5,for=0.6,rssi=-70,carrier=868100000"},
             [](const RadioScenario& s) {
                 ASSERT_EQ(s.busy.size(), 1u);
                 EXPECT_EQ(s.busy[0].at, 500 * sim::kPicosPerMs);
                 // for= is a length and not an end time: this hold starts at 500 ms and lasts 600
                 // ms, to 1.1 s.
                 EXPECT_EQ(s.busy[0].duration, 600 * sim::kPicosPerMs);
                 EXPECT_EQ(s.busy[0].level_dbm, -70.0);
                 EXPECT_EQ(s.busy[0].carrier_hz, 868'100'000.0);
             }},
        Good{"idle_and_path_loss", {"--spi-idle", "0xffff", "--path-loss", "40"},
             [](const RadioScenario& s) {
                 EXPECT_TRUE(s.spi_idle_high);
                 // path_loss_db is optional and must hold a value before it is dereferenced below.
                 ASSERT_TRUE(s.path_loss_db.has_value());
                 EXPECT_EQ(*s.path_loss_db, 40.0);
             }}),
    [](const auto& info) { return std::string(info.param.name); });

// A row that has to be refused. Its first string names the option that the message must begin
// with, so the faulty option goes first.
struct Bad {
    const char* name;
    std::vector<std::string> argv;
    // Only a part of the message is compared, so the wording around it can change without touching
    // the table.
    const char* message_part;
};
void PrintTo(const Bad& c, std::ostream* os) { *os << c.name; }

class RadioOptionsBad : public ::testing::TestWithParam<Bad> {};

// Malformed values are refused with a message that names the option and what is wrong.
TEST_P(RadioOptionsBad, RefusedWithAMessage) {
    RadioScenario sc;
    const std::string error = parse_all(GetParam().argv, sc);
    // Also fails when the value is accepted: parse_all then returns an empty string, in which the
    // expected part is not found.
    EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
    // The message has to begin with the option's name, at position 0. Where argv[0] has no '=',
    // find gives npos and substr keeps the whole name.
    EXPECT_EQ(error.find(GetParam().argv[0].substr(0, GetParam().argv[0].find('='))), 0u) << error;
}

// Apart from the row without a time, the --inject rows give both at= and bytes=, so the refusal is
// about the key being tested and not about a missing one. The long sync has 18 hex digits, 9
// bytes, one over the limit of 8; 0a4 has three digits, which do not pair up into bytes.
INSTANTIATE_TEST_SUITE_P(
    Options, RadioOptionsBad,
    ::testing::Values(Bad{"no_port", {"--radio", "absent"}, "spi2: or spi3:"},
                      Bad{"other_port", {"--radio", "spi1:absent"}, "spi2: or spi3:"},
                      Bad{"unknown_setting", {"--radio", "spi2:deaf"}, "'deaf'"},
                      Bad{"register_out_of_range", {"--radio", "spi3:reg=0x80:0x00"}, "reg=ADDRESS:VALUE"},
                      Bad{"register_value_missing", {"--radio", "spi3:reg=0x18"}, "reg=ADDRESS:VALUE"},
                      Bad{"absent_and_faulty", {"--radio", "spi2:absent,no-afc"}, "absent"},
                      Bad{"inject_without_time", {"--inject", "bytes=0a"}, "needs at="},
                      Bad{"inject_unknown_key", {"--inject", "at=1,bytes=0a,power=3"}, "unknown key 'power'"},
                      Bad{"inject_odd_hex", {"--inject", "at=1,bytes=0a4"}, "bytes=0a4"},
                      Bad{"inject_long_sync", {"--inject", "at=1,bytes=00,sync=010203040506070809"}, "1 to 8 bytes"},
                      Bad{"inject_crc_word", {"--inject", "at=1,bytes=00,crc=ok"}, "good, bad or none"},
                      Bad{"inject_zero_bitrate", {"--inject", "at=1,bytes=00,bitrate=0"}, "bitrate=0"},
                      Bad{"inject_negative_bitrate", {"--inject", "at=1,bytes=00,bitrate=-4800"}, "a bit rate"},
                      Bad{"inject_bitrate_exponent", {"--inject", "at=1,bytes=00,bitrate=9.6e3"}, "bitrate=9.6e3"},
                      Bad{"inject_bitrate_unit", {"--inject", "at=1,bytes=00,bitrate=9600bps"}, "bitrate=9600bps"},
                      Bad{"inject_bitrate_hex", {"--inject", "at=1,bytes=00,bitrate=0x2580"}, "a bit rate"},
                      Bad{"inject_bitrate_nan", {"--inject", "at=1,bytes=00,bitrate=nan"}, "a bit rate"},
                      Bad{"inject_modulation", {"--inject", "at=1,bytes=00,mod=lora"}, "fsk or ook"},
                      Bad{"inject_bad_time", {"--inject", "at=1.5h,bytes=00"}, "a time"},
                      Bad{"inject_twice_a_key", {"--inject", "at=1,at=2,bytes=00"}, "twice"},
                      Bad{"busy_zero_length", {"--channel-busy", "at=1,for=0"}, "non-zero for="},
                      Bad{"busy_positive_rssi", {"--channel-busy", "at=1,for=1,rssi=10"}, "dBm"},
                      Bad{"idle_other_value", {"--spi-idle", "0x00ff"}, "0x0000 or 0xffff"},
                      Bad{"path_loss_word", {"--path-loss", "far"}, "dB"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
