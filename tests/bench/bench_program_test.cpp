// duoradio-sim with several --board options: prefixed console lines in time order, one
// board's console unchanged in a file, a trace with a board field, radio options naming a
// board's radio, and the errors of the new options.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/child.h"

namespace {

namespace fs = std::filesystem;
using tools_test::slurp;

// Goes into the argument strings between single quotes, so that a directory with a space in its
// path stays one argument when the string is split into words.
const std::string kImage = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";

using Result = tools_test::ProgramResult;

class BenchProgram : public tools_test::ProgramTest {
protected:
    BenchProgram() : ProgramTest("bench") {}
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // The program with the shell-quoted args.
    static Result run(const std::string& args) { return ProgramTest::run(tools_test::words(args)); }
};

// Lines of `out` that start with "NAME: ", without it; and whether every line has a prefix.
std::string lines_of(const std::string& out, const std::string& name, bool* all_prefixed = nullptr) {
    std::istringstream in(out);
    std::string line, mine;
    bool ok = true;
    while (std::getline(in, line)) {
        // The accepted prefixes are fixed: a bench whose boards have names other than a and b
        // reports false here. Output without any line leaves the flag true, so a test that uses it
        // must also check that lines came.
        ok = ok && (line.rfind("a: ", 0) == 0 || line.rfind("b: ", 0) == 0);
        // For board b the prefix "b: " is size 1 + 2 = 3 characters. getline takes off the LF but
        // leaves a CR in place, so with the LF put back the result can be compared byte for byte
        // with the console of an unprefixed run.
        if (line.rfind(name + ": ", 0) == 0) mine += line.substr(name.size() + 2) + "\n";
    }
    if (all_prefixed) *all_prefixed = ok;
    return mine;
}

TEST_F(BenchProgram, PrefixedLinesInTimeOrderAndOneConsoleUnchanged) {
    // The bench below is given no --seconds and stops at 10 s, as its last check shows. Board b is
    // powered at 1 s and so runs for 10 - 1 = 9 s, which is the length this lone run needs for the
    // two consoles to be equal.
    const Result alone = run("--seconds 9 '" + kImage + "'");
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Result r = run("--board a='" + kImage + "' --board b='" + kImage + "',start=1 --console b='" +
                         path("b.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    bool prefixed = false;
    const std::string b_lines = lines_of(r.out, "b", &prefixed);
    EXPECT_TRUE(prefixed);
    EXPECT_EQ(slurp(dir_ / "b.txt"), alone.out);  // bytes unchanged, CR LF kept
    EXPECT_EQ(b_lines, alone.out);  // whole lines, each after its prefix
    // a sends at 3.72 s, b (powered at 1 s) at 4.72 s: the lines go out in that order.
    EXPECT_LT(r.out.find("a: sendzarvo1() startet"), r.out.find("b: sendzarvo1() startet"));
    EXPECT_LT(r.out.find("b: sendzarvo1() startet"), r.out.find("b:                     recv(): Starte Endlosschleife"));
    EXPECT_NE(r.err.find("a: stopped at 10.000000 s: time reached"), std::string::npos) << r.err;
}

TEST_F(BenchProgram, TraceEventsCarryTheBoard) {
    const Result r = run("--seconds 0.3 --board a='" + kImage + "' --board b='" + kImage + "',start=0.1 --trace '" +
                         path("t.jsonl") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(slurp(dir_ / "t.jsonl"));
    std::string line;
    // Starts below zero so that an event at time 0 passes the first comparison.
    long long last = -1;
    std::size_t a = 0, b = 0;
    while (std::getline(in, line)) {
        // Finds the end of the type's value, then steps over its closing quote and comma to where
        // the next field begins. The board must be the field right after the type, or neither
        // count below rises.
        const std::size_t type_end = line.find("\",", line.find("\"type\":\"")) + 2;
        // The 2 is already added when a search has failed, so the failure value to compare with is
        // npos + 2, which wraps round to 1.
        ASSERT_NE(type_end, std::string::npos + 2) << line;
        // The pattern "board":"a" with its quotes is 11 characters long: 7 for the quoted key, 1
        // for the colon, 3 for the quoted name.
        a += line.compare(type_end, 11, "\"board\":\"a\"") == 0;
        b += line.compare(type_end, 11, "\"board\":\"b\"") == 0;
        // The time has to be the line's first field, with its digits starting after 8 characters;
        // stoll stops at the first character that is no digit. Events of two boards may share a
        // time, so the check below allows equal neighbours.
        const long long t = std::stoll(line.substr(8));
        EXPECT_GE(t, last) << line;
        last = t;
    }
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, 0u);
    // Times are in nanoseconds: start=0.1 is 100'000'000. Since they never go down in a trace that
    // passed the loop, the last one is also the largest.
    EXPECT_GE(last, 100'000'000) << "b's events start at its power-on";
}

TEST_F(BenchProgram, RadioOptionNamesOneBoardsRadio) {
    const std::string two = "--seconds 4 --board a='" + kImage + "' --board b='" + kImage + "'";
    const Result named = run(two + " --radio b/spi3:absent-high");
    const Result joined = run(two + " --radio=b/spi3:absent-high");
    const Result in_board = run("--seconds 4 --board a='" + kImage + "' --board b='" + kImage + "',radio=spi3:absent-high");
    // The same bench without the radio setting. The three spellings would also agree with one
    // another if the option had no effect, so the last check asks that b's lines differ from this
    // run's.
    const Result plain = run(two);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, in_board.out);
    EXPECT_EQ(joined.out, in_board.out);
    EXPECT_NE(lines_of(named.out, "b"), lines_of(plain.out, "b"));
}

// A command line the program must refuse and a part of what it then says on stderr. In args, a
// capital X or the word IMAGE stands for the quoted path of the firmware image.
struct BadArgs {
    const char* args;
    const char* message;
};

TEST_F(BenchProgram, BadOptionsSayWhat) {
    const std::string i = "'" + kImage + "'";
    const BadArgs cases[] = {
        {"--board a", "--board: not NAME=IMAGE.elf"},
        {"--board 'a b'=x.elf", "--board: not NAME=IMAGE.elf"},
        {"--board a=X --board a=X", "the name a is given twice"},
        {"--board a=X,fast", "unknown setting 'fast'"},
        {"--board a=X,start=soon", "start: not a time"},
        {"--board a=X --board b=X --radio c/spi3:absent", "no board named c"},
        {"--board a=X --board b=X --console c=f", "no board named c"},
        {"--board a=X --board b=X --coverage c=f", "--coverage c=f: no board named c"},
        {"--board a=X --board b=X --profile a=f --profile a=g", "--profile: board a is given twice"},
        {"--board a=X --board b=X --coverage f", "--coverage and --profile name a board of the bench"},
        {"--coverage a=f IMAGE", "name boards given with --board"},
        {"--board a=X --board b=X --pair-loss a=3", "--pair-loss: not A,B=DB"},
        {"--board a=X --board b=X --pair-loss a,c=70", "path loss for an unknown board"},
        {"--board a=X --board b=X --tool-board c --vcd v", "--tool-board c: no board of that name"},
        {"--board a=X IMAGE", "either alone or in --board"},
        {"--console a=f IMAGE", "name boards given with --board"},
        {"--board a=X --radio b/spi3:absent", "no board named b"},
        {"--board a=X --pair-loss a,b=3", "needs two boards"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        // The search is case-sensitive, so x.elf in the table is left as written. "--board
        // a=X,fast" becomes --board a='PATH',fast with the real path, which leaves the setting as
        // the part to be refused.
        for (std::size_t p; (p = args.find('X')) != std::string::npos;) args.replace(p, 1, i);
        for (std::size_t p; (p = args.find("IMAGE")) != std::string::npos;) args.replace(p, 5, i);
        const Result r = run(args);
        // Status 2 is a refused command line; a run whose output cannot be written ends with 3, as
        // the /dev/full test expects.
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// A VCD's changes per wire, "SCOPE.WIRE": [(time, level)...].
std::map<std::string, std::vector<std::pair<long long, char>>> vcd_changes(const std::string& text) {
    // Value changes in a VCD carry just the short id from the wire's $var line, so the
    // declarations are collected here first and looked up at each change.
    std::map<std::string, std::string> names;  // id: SCOPE.WIRE
    std::map<std::string, std::vector<std::pair<long long, char>>> out;
    std::istringstream in(text);
    std::string line, scope;
    long long t = 0;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string word;
        w >> word;
        if (word == "$scope") {
            // In "$scope module a $end" the first word read is the scope's kind, which is dropped,
            // and the second its name. The name holds until the next $scope; nested scopes are not
            // joined into a path.
            w >> word >> scope;
        } else if (word == "$var") {
            std::string type, id, name;
            // The fields of "$var wire 1 ! NAME $end" in order: the type, the width (read into
            // word and dropped), the id and the name.
            w >> type >> word >> id >> name;
            names[id] = scope + "." + name;
        } else if (!word.empty() && word[0] == '#') {
            t = std::stoll(word.substr(1));
        } else if (!word.empty() && (word[0] == '0' || word[0] == '1') && names.count(word.substr(1))) {
            // "1!" is level 1 on the wire with id "!", stamped with the last "#" time, or 0 before
            // the first one. Other values, such as x or a vector, are skipped. A wire without a 0
            // or 1 change gets no entry in the result.
            out[names[word.substr(1)]].emplace_back(t, word[0]);
        }
    }
    return out;
}

// The VCD has a scope of wires per board, each board's the wires a board alone gives; the
// timeline has lanes per board and each board's console lines.
TEST_F(BenchProgram, VcdWiresAndTimelineLanesPerBoard) {
    const Result alone = run("--seconds 1.5 --vcd '" + path("alone.vcd") + "' --timeline '" + path("alone.svg") + "' '" +
                             kImage + "'");
    ASSERT_EQ(alone.status, 0) << alone.err;
    // Board b has the lone run's settings and also starts at 0, so its changes can be compared
    // without shifting their times. Board a runs without HSE and may differ, so its changes are
    // merely counted.
    const Result r = run("--seconds 1.5 --board a='" + kImage + "',no-hse --board b='" + kImage +
                         "' --vcd '" + path("ab.vcd") + "' --timeline '" + path("ab.svg") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = slurp(dir_ / "ab.svg");
    // The angle brackets make the match cover an element's whole text, so a longer text that
    // contains a lane's name does not count.
    for (const char* lane : {">a console<", ">b console<", ">a/spi3<", ">b/spi3<"})
        EXPECT_NE(svg.find(lane), std::string::npos) << lane;
    EXPECT_NE(svg.find(">b: Initialisieren GPIOB...fertig<"), std::string::npos);
    EXPECT_NE(svg.find(">a: Initialisieren GPIOB...fertig<"), std::string::npos);
    const auto one = vcd_changes(slurp(dir_ / "alone.vcd"));
    const auto two = vcd_changes(slurp(dir_ / "ab.vcd"));
    ASSERT_FALSE(one.empty());
    std::size_t a_changes = 0;
    for (const auto& [name, changes] : one) {
        ASSERT_EQ(name.rfind("board.", 0), 0u) << name;
        const std::string wire = name.substr(6);
        // A wire that b lacks is compared as an empty list. That is a failure and not an exception
        // from at(), because a wire in the lone run's map has at least one change.
        EXPECT_EQ(two.count("b." + wire) ? two.at("b." + wire) : decltype(changes){}, changes) << wire;
        a_changes += two.count("a." + wire) ? two.at("a." + wire).size() : 0;
    }
    EXPECT_GT(a_changes, 10u) << "a's wires (a board without HSE) are there too";
}

// One --board is the program on one image: unprefixed lines, its console file, its radio by name.
TEST_F(BenchProgram, OneBoardIsTheProgramOnOneImage) {
    const Result alone = run("--seconds 2 --radio spi3:absent-high '" + kImage + "'");
    const Result one = run("--seconds 2 --board a='" + kImage + "' --radio a/spi3:absent-high --console a='" +
                           path("a.txt") + "'");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, alone.out);
    EXPECT_EQ(slurp(dir_ / "a.txt"), alone.out);
}

TEST_F(BenchProgram, AFailedConsoleWriteIsAnOutputError) {
    // /dev/full can be opened, but writes to it fail with "No space left on device", so this
    // reaches the error of the write and not that of opening the file.
    for (const char* output : {"--console a=/dev/full", "--pcap /dev/full"}) {
        SCOPED_TRACE(output);
        const Result r =
            run("--seconds 0.2 --board a='" + kImage + "' --board b='" + kImage + "' " + std::string(output));
        EXPECT_EQ(r.status, 3) << r.err;
        // The third character tells the two options apart: 'c' in --console, 'p' in --pcap.
        EXPECT_NE(r.err.find("duoradio-sim: cannot write the " + std::string(output[2] == 'c' ? "console" : "pcap") +
                                " file /dev/full: No space left on device\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("frames on the air in"), std::string::npos) << "no claim of a file written: " << r.err;
    }
    const Result one = run("--seconds 0.2 --board a='" + kImage + "' --console a=/dev/full");
    EXPECT_EQ(one.status, 3) << one.err;
}

}  // namespace

namespace {

using tools_test::slurp;

// A bench takes the single board's trace options: --trace - puts the chosen kinds on stdout
// (each with its board), the prefixed console goes to stderr, and the summary lists each
// board's warnings with its own first time (b, powered 0.5 s later, warns 0.5 s later).
TEST_F(BenchProgram, TraceToStdoutWithKindsAndEachBoardsWarnings) {
    const Result r = run("--seconds 2 --board a='" + kImage + "' --board b='" + kImage +
                         "',start=0.5 --trace - --trace-kinds console,radio_note");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::map<std::string, std::size_t> per_type_board;
    for (std::string line; std::getline(in, line);) {
        const std::size_t t = line.find("\"type\":\"");
        ASSERT_NE(t, std::string::npos) << line;
        // The key with its quotes and colon is 8 characters, so the value starts at t + 8 and runs
        // to the next quote. The board's key below takes 9, and one character is enough for the
        // names a and b.
        const std::string type = line.substr(t + 8, line.find('"', t + 8) - t - 8);
        const std::size_t b = line.find("\"board\":\"");
        ASSERT_NE(b, std::string::npos) << line;
        ++per_type_board[type + " " + line.substr(b + 9, 1)];
    }
    EXPECT_GT(per_type_board["console a"], 100u);
    EXPECT_GT(per_type_board["console b"], 100u);
    EXPECT_GT(per_type_board["radio_note a"], 0u);
    EXPECT_GT(per_type_board["radio_note b"], 0u);
    // Two kinds on two boards make 4 keys. The lookups above would add a missing key with count 0,
    // which their own checks catch, so a size of 4 here means that no other kind or board was
    // traced.
    EXPECT_EQ(per_type_board.size(), 4u) << "only the kinds asked for";
    EXPECT_NE(r.err.find("a: Welcome to Nucleo F302R8"), std::string::npos) << "the console on stderr";
    std::smatch a, b;
    // The group in parentheses at the end captures the seconds; the escaped parentheses around
    // spi3 are literal text.
    const std::string sck = ": warning: SCK 18000000 Hz is above the radio's 10 MHz rating \\(spi3\\), first at ([0-9.]+) s";
    ASSERT_TRUE(std::regex_search(r.err, a, std::regex("duoradio-sim: a" + sck))) << r.err;
    ASSERT_TRUE(std::regex_search(r.err, b, std::regex("duoradio-sim: b" + sck))) << r.err;
    // Both boards run the same image, so the warning comes equally long after power-on and the two
    // times differ by b's start, 0.5 s, within a microsecond.
    EXPECT_NEAR(std::stod(b[1]) - std::stod(a[1]), 0.5, 1e-6);
}

}  // namespace
