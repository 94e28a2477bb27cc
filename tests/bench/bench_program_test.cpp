// duoradio-sim with several --board options: prefixed console lines in time order, one
// board's console unchanged in a file, a trace with a board field, radio options naming a
// board's radio, and the errors of the new options.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sim_program.h"

namespace {

using sim_program::Result;

const std::string kImage = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";

class BenchProgram : public sim_program::ProgramTest {
protected:
    BenchProgram() : ProgramTest("bench") {}
    std::string path(const char* name) const { return (dir_ / name).string(); }
};

// Lines of `out` that start with "NAME: ", without it; and whether every line has a prefix.
std::string lines_of(const std::string& out, const std::string& name, bool* all_prefixed = nullptr) {
    std::istringstream in(out);
    std::string line, mine;
    bool ok = true;
    while (std::getline(in, line)) {
        ok = ok && (line.rfind("a: ", 0) == 0 || line.rfind("b: ", 0) == 0);
        if (line.rfind(name + ": ", 0) == 0) mine += line.substr(name.size() + 2) + "\n";
    }
    if (all_prefixed) *all_prefixed = ok;
    return mine;
}

TEST_F(BenchProgram, PrefixedLinesInTimeOrderAndOneConsoleUnchanged) {
    const Result alone = run("--seconds 9 '" + kImage + "'");
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Result r = run("--board a='" + kImage + "' --board b='" + kImage + "',start=1 --console b='" +
                         path("b.txt") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    bool prefixed = false;
    const std::string b_lines = lines_of(r.out, "b", &prefixed);
    EXPECT_TRUE(prefixed);
    EXPECT_EQ(sim_program::slurp(dir_ / "b.txt"), alone.out);  // bytes unchanged, CR LF kept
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
    std::istringstream in(sim_program::slurp(dir_ / "t.jsonl"));
    std::string line;
    long long last = -1;
    std::size_t a = 0, b = 0;
    while (std::getline(in, line)) {
        const std::size_t type_end = line.find("\",", line.find("\"type\":\"")) + 2;
        ASSERT_NE(type_end, std::string::npos + 2) << line;
        a += line.compare(type_end, 11, "\"board\":\"a\"") == 0;
        b += line.compare(type_end, 11, "\"board\":\"b\"") == 0;
        const long long t = std::stoll(line.substr(8));
        EXPECT_GE(t, last) << line;
        last = t;
    }
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, 0u);
    EXPECT_GE(last, 100'000'000) << "b's events start at its power-on";
}

TEST_F(BenchProgram, RadioOptionNamesOneBoardsRadio) {
    const std::string two = "--seconds 4 --board a='" + kImage + "' --board b='" + kImage + "'";
    const Result named = run(two + " --radio b/spi3:absent-high");
    const Result in_board = run("--seconds 4 --board a='" + kImage + "' --board b='" + kImage + "',radio=spi3:absent-high");
    const Result plain = run(two);
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, in_board.out);
    EXPECT_NE(lines_of(named.out, "b"), lines_of(plain.out, "b"));
}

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
        {"--board a=X --board b=X --pair-loss a=3", "--pair-loss: not A,B=DB"},
        {"--board a=X --board b=X --pair-loss a,c=70", "path loss for an unknown board"},
        {"--board a=X --board b=X --tool-board c --vcd v", "--tool-board c: no board of that name"},
        {"--board a=X IMAGE", "either alone or in --board"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        for (std::size_t p; (p = args.find('X')) != std::string::npos;) args.replace(p, 1, i);
        for (std::size_t p; (p = args.find("IMAGE")) != std::string::npos;) args.replace(p, 5, i);
        const Result r = run(args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// The tools look at the board --tool-board names; before any packet, a bench's board gives
// the picture and wires a board alone gives.
TEST_F(BenchProgram, ToolsOnTheNamedBoard) {
    const Result alone = run("--seconds 0.4 --vcd '" + path("alone.vcd") + "' --timeline '" + path("alone.svg") + "' '" +
                             kImage + "'");
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Result r = run("--seconds 0.4 --board a='" + kImage + "',no-hse --board b='" + kImage +
                         "' --tool-board b --vcd '" + path("b.vcd") + "' --timeline '" + path("b.svg") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim_program::slurp(dir_ / "b.vcd"), sim_program::slurp(dir_ / "alone.vcd"));
    EXPECT_EQ(sim_program::slurp(dir_ / "b.svg"), sim_program::slurp(dir_ / "alone.svg"));
    EXPECT_GT(sim_program::slurp(dir_ / "b.vcd").size(), 1000u);
}

TEST_F(BenchProgram, AFailedConsoleWriteIsAnOutputError) {
    const Result r = run("--seconds 0.2 --board a='" + kImage + "' --board b='" + kImage + "' --console a=/dev/full");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("could not be written"), std::string::npos);
}

}  // namespace
