// The duoradio-sim program: its console on stdout, the trace file, the summary, and clear
// one-line errors with exit status 2 for bad input (never a crash).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "core_fixture.h"
#include "tests/tools/child.h"

namespace {

using namespace core_test;
namespace fs = std::filesystem;

using Result = tools_test::ProgramResult;

class Program : public tools_test::ProgramTest {
protected:
    Program() : ProgramTest("core") {}

    fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
};

// A minimal ELF executable with one PT_LOAD segment of `size` bytes at `addr`: a vector
// table (SP top of SRAM, reset at addr+8) and a branch to itself.
std::vector<std::uint8_t> elf(std::uint32_t addr, std::uint32_t size, std::uint16_t machine = 40, std::uint8_t cls = 1) {
    std::vector<std::uint8_t> f(84 + size, 0);
    auto put16 = [&](std::size_t o, std::uint16_t v) { std::memcpy(&f[o], &v, 2); };
    auto put32 = [&](std::size_t o, std::uint32_t v) { std::memcpy(&f[o], &v, 4); };
    std::memcpy(f.data(), "\x7f" "ELF", 4);
    f[4] = cls;
    f[5] = 1;
    f[6] = 1;
    put16(16, 2);
    put16(18, machine);
    put32(20, 1);
    put32(24, addr + 9);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52, 1);
    put32(56, 84);
    put32(60, addr);
    put32(64, addr);
    put32(68, size);
    put32(72, size);
    put32(76, 5);
    if (size >= 12) {
        put32(84, 0x2000'4000);
        put32(88, addr + 9);
        put16(92, 0xE7FE);  // b .
    }
    return f;
}

struct BadInput {
    const char* name;
    std::vector<std::uint8_t> bytes;  // empty name below: no file at all
    const char* message;
};

TEST_F(Program, BadInputGivesOneLineAndStatus2) {
    const auto good = elf(0x0800'0000, 64);
    const std::vector<BadInput> cases = {
        {"empty", {}, "not an ELF file"},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF file"},
        {"x86", elf(0x0800'0000, 64, 3), "not an ARM ELF (machine 3)"},
        {"elf64", elf(0x0800'0000, 64, 40, 2), "not a 32-bit ELF"},
        {"cut_in_header", std::vector<std::uint8_t>(good.begin(), good.begin() + 40), "truncated ELF"},
        {"cut_in_program_headers", std::vector<std::uint8_t>(good.begin(), good.begin() + 70), "truncated ELF"},
        {"cut_in_segment", std::vector<std::uint8_t>(good.begin(), good.end() - 10), "truncated ELF"},
        {"too_big_for_flash", elf(0x0800'0000, 64 * 1024 + 4), "does not fit"},
        {"past_the_end_of_sram", elf(0x2000'3FF0, 32), "does not fit"},
        {"outside_memory", elf(0x3000'0000, 16), "does not fit"},
    };
    for (const auto& c : cases) {
        const auto r = run({file(std::string(c.name) + ".elf", c.bytes).string()});
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << c.name;
    }
    const auto missing = run({(dir_ / "missing.elf").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;
}

// A FIFO no program writes, as the image alone, as a board's and as one of two boards'
// images: refused at once (a loader that waits in open() would hold the program for ever).
TEST_F(Program, FifoWithoutAWriterIsRefusedAtOnce) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string image = std::string(DUORADIO_FIRMWARE_DIR) + "/duoradio.elf";
    const std::vector<std::vector<std::string>> cases = {
        {fifo}, {"--board", "a=" + fifo}, {"--board", "a=" + image, "--board", "b=" + fifo}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> argv = {tools_test::sim_program(), "--seconds", "0.1"};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r;
        r.status = tools_test::run_program(argv, r.out, &r.err, std::chrono::seconds(20));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(fifo + ": a FIFO with nothing written to it"), std::string::npos) << r.err;
    }
}

TEST_F(Program, BadOptionsGiveStatus2) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"--seconds"}, {"--seconds", "-1", "x.elf"}, {"--seconds", "ten", "x.elf"}, {"--bogus", "x.elf"},
        {"a.elf", "b.elf"}};
    for (const auto& args : bad) {
        std::string shown;
        for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << "'" << shown << "': " << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    EXPECT_EQ(run({"--help"}).status, 0);
}

// Segments that overlap: the later one would overwrite the vector table.
TEST_F(Program, OverlappingSegmentsGiveStatus2) {
    // A second program header of 8 bytes at 0x08000000 after the first; the data moves on.
    auto f = elf(0x0800'0000, 64);
    const std::uint32_t ph2[8] = {1, 116, 0x0800'0000, 0x0800'0000, 8, 8, 5, 4};
    f.insert(f.begin() + 84, reinterpret_cast<const std::uint8_t*>(ph2), reinterpret_cast<const std::uint8_t*>(ph2 + 8));
    f[44] = 2;
    const std::uint32_t data = 116;
    std::memcpy(&f[56], &data, 4);
    const auto r = run({file("overlap.elf", f).string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("segments 0 (0x08000000-0x0800003f) and 1 (0x08000000-0x08000007) overlap"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

struct OptionCase {
    const char* args;  // IMAGE: the spinning image; DIR: the test's folder
    int status;
    const char* message;  // in stderr
};

// Options take `--name value` and `--name=value`; every refusal names the option; an
// option without its value does not take the image for it.
TEST_F(Program, OptionsAreParsedAsUsersExpect) {
    const std::string image = file("spin.elf", elf(0x0800'0000, 64)).string();
    const OptionCase cases[] = {
        {"--seconds=0.5 IMAGE", 0, "simulated 0.500000 s"},
        {"--seconds 0.5 IMAGE", 0, "simulated 0.500000 s"},
        {"--seconds= IMAGE", 2, "--seconds needs a value S\n"},
        {"--no-hse=1 IMAGE", 2, "--no-hse takes no value\n"},
        {"--one-cycle=1 IMAGE", 2, "--one-cycle takes no value\n"},
        {"--seconds=-1 IMAGE", 2, "--seconds: not a time in seconds"},
        {"--gdb -1 IMAGE", 2, "--gdb: not a TCP port (0-65535): -1\n"},
        {"--gdb=70000 IMAGE", 2, "--gdb: not a TCP port (0-65535): 70000\n"},
        {"--vcd-from -1 IMAGE", 2, "--vcd-from: not a time in seconds between 0 and 1000000: -1\n"},
        {"--vcd-to x IMAGE", 2, "--vcd-to: not a time in seconds"},
        {"--vcd-from 5 --vcd-to 1 IMAGE", 2, "--vcd-from needs --vcd\n"},
        {"--vcd-to 1 IMAGE", 2, "--vcd-to needs --vcd\n"},
        {"--trace IMAGE", 2, "--trace needs a value FILE before the image IMAGE\n"},
        {"IMAGE --trace", 2, "--trace needs a value FILE\n"},
        {"--seconds", 2, "--seconds needs a value S\n"},
        {"--radio=spi3:absent-high IMAGE", 0, "simulated 10.000000 s"},
        {"IMAGE --radio", 2, "--radio needs a value spiN:SETTING[,...]\n"},
        {"--inject= IMAGE", 2, "--inject needs a value KEY=VALUE,...\n"},
        {"--path-loss=far IMAGE", 2, "--path-loss: 'far' is not a loss in dB (0 to 200)\n"},
        {"DIR", 2, "DIR: is a directory, not an ELF file\n"},
        {"/dev/zero", 2, "/dev/zero: not an ELF file\n"},
        {"--trace '' IMAGE", 2, "--trace needs a value FILE\n"},
        {"--console '' IMAGE", 2, "--console needs a value [NAME=]FILE\n"},
        {"--vcd DIR/v.vcd --vcd-from 12 IMAGE", 2,
         "--vcd-from 12 s is not before the run's end at 10 s (--seconds): the VCD would hold no change\n"},
        {"--seconds 2 --vcd DIR/v.vcd --vcd-from 2 IMAGE", 2, "--vcd-from 2 s is not before the run's end at 2 s"},
        {"--board a=IMAGE --board b=IMAGE --pair-loss a,a=5", 2, "path loss between two boards, not a and itself"},
    };
    const auto expand = [&](std::string t) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"IMAGE", image}, {"DIR", dir_.string()}})
            for (std::size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), value);
        return t;
    };
    using tools_test::words;
    for (const auto& c : cases) {
        const auto r = run(words(expand(c.args)));
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << c.args << ": " << r.err;
        if (c.status == 2) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
        }
    }
}

// A value of 100,000 characters in any option, the image's path or an unknown option: one
// line, which shows the value's start and end and its length, never the whole of it.
TEST_F(Program, ErrorLinesShowAtMostAboutEightyCharactersOfAValue) {
    const std::string image = file("spin.elf", elf(0x0800'0000, 64)).string();
    const std::string x(100000, 'x');
    const std::vector<std::vector<std::string>> cases = {
        {"--seconds", x, image},
        {"--gdb", x, image},
        {"--trace", "t", "--trace-kinds", "spi," + x, image},
        {"--radio", "spi3:" + x, image},
        {"--inject", "at=1,bytes=" + x, image},
        {"--path-loss", x, image},
        {"--board", x},
        {"--board", "a=" + image + "," + x},
        {"--serial", x, image},
        {"--" + x, image},
        {(dir_ / x.substr(0, 200)).string()},
        {image, "second" + x},
        {"--trace", "/nonexistent/" + x.substr(0, 250), image},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0].substr(0, 20));
        const auto r = run(args);
        EXPECT_GE(r.status, 2) << r.err.substr(0, 200);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err.substr(0, 200);
        EXPECT_LT(r.err.size(), 400u) << r.err.substr(0, 400);
    }
}

// A bench's size: over 16 boards the program says the memory they take before it starts,
// over 256 it refuses them.
TEST_F(Program, LargeBenchesSayWhatTheyTakeOrAreRefused) {
    const std::string image = file("spin.elf", elf(0x0800'0000, 64)).string();
    const struct {
        int boards, status;
        const char* message;
    } cases[] = {{16, 0, nullptr}, {20, 0, "20 boards take about 36 MB of memory\n"},
                 {257, 2, "--board: at most 256 boards on a bench (each takes about 1.8 MB of memory), not 257\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boards);
        std::vector<std::string> args = {"--seconds", "0.001"};
        for (int i = 0; i < c.boards; ++i) args.insert(args.end(), {"--board", "b" + std::to_string(i) + "=" + image});
        const auto r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("boards take about") == std::string::npos, !c.message || c.status != 0) << r.err;
        if (c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}

// An ELF entry point that is not the vector table's reset vector: the run starts at the
// reset vector, as the chip does, and the summary warns once.
TEST_F(Program, EntryPointThatIsNotTheResetVectorIsWarnedOf) {
    const struct {
        const char* name;
        std::uint32_t entry;  // 0: as the reset vector
        const char* warning;
    } cases[] = {{"agrees", 0, nullptr},
                 {"without the Thumb bit", 0x0800'0008, nullptr},
                 {"two bytes on", 0x0800'000B,
                  "warning: the ELF entry point 0x0800000b is not the reset vector 0x08000009 (the core starts at the reset vector)"},
                 {"none", 0xFFFF'FFFF, "warning: the ELF entry point 0x00000000 is not the reset vector 0x08000009"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = elf(0x0800'0000, 64);
        if (c.entry) {
            const std::uint32_t e = c.entry == 0xFFFF'FFFF ? 0 : c.entry;
            std::memcpy(&bytes[24], &e, 4);
        }
        const auto r = run({"--seconds", "0.01", file(std::string(c.name) + ".elf", bytes).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("entry point") == std::string::npos, c.warning == nullptr) << r.err;
        if (c.warning) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
}

TEST_F(Program, SmallestImageRunsToItsEndlessLoop) {
    const auto r = run({file("spin.elf", elf(0x0800'0000, 64)).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing can ever happen: the clock moves straight to the end, and the summary says why.
    EXPECT_NE(r.err.find("simulated 10.000000 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("time reached: endless loop at PC 0x08000008"), std::string::npos) << r.err;
}

// A load where RCC has no register: one warning with the PC, the run goes on; with --strict
// the run ends there as a fault (status 1), for CI.
TEST_F(Program, StrictEndsTheRunAtTheFirstGuestError) {
    auto image = elf(0x0800'0000, 64);
    const std::uint16_t code[] = {0x4901, 0x6808, 0xE7FE, 0};  // ldr r1, =RCC+0x3C; ldr r0, [r1]; b .
    const std::uint32_t target = 0x4002'1000 + 0x3C;
    std::memcpy(&image[84 + 8], code, sizeof code);
    std::memcpy(&image[84 + 16], &target, 4);
    const std::string path = file("guest.elf", image).string();
    const std::string warning =
        "warning: guest error: load from RCC+0x3c (4 bytes) at PC 0x0800000a, where the block has no register: reads 0";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stop;
    };
    for (const Case& c : {Case{{path}, 0, "stopped: time reached"},
                          Case{{"--strict", path}, 1, "stopped: fault at PC 0x0800000a: guest error: load from RCC+0x3c"}}) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.stop), std::string::npos) << r.err;
    }
}

// The console bytes go to stdout unchanged and as the trace records them; trace lines
// are JSON objects that begin with the time in ns and the type.
TEST_F(Program, ConsoleOnStdoutMatchesTheTrace) {
    const fs::path trace = dir_ / "trace.jsonl";
    const auto r = run({"--seconds", "0.15", "--trace", trace.string(), firmware("duoradio")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kBootText);
    EXPECT_NE(r.err.find("simulated 0.150000 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("time reached"), std::string::npos) << r.err;

    std::ifstream in(trace);
    std::string line, from_trace;
    std::size_t lines = 0;
    const std::regex shape(R"(^\{"t_ns":[0-9]+,"type":"[a-z_]+"(,"[a-z_0-9]+":.*)?\}$)");
    const std::regex console(R"(^\{"t_ns":[0-9]+,"type":"console","byte":([0-9]+)\}$)");
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        std::smatch m;
        if (std::regex_match(line, m, console)) from_trace += static_cast<char>(std::stoi(m[1].str()));
    }
    EXPECT_GT(lines, kBootText.size());
    EXPECT_EQ(from_trace, r.out);
}

// The cycle model is the default; --one-cycle counts one cycle per instruction (the same
// console at other times), and a later --cycle-model turns the model back on.
TEST_F(Program, OneCycleChangesTimesNotTheConsole) {
    const auto traced = [&](std::vector<std::string> args, const std::string& name) {
        const fs::path trace = dir_ / name;
        for (const char* a : {"--seconds", "0.15", "--trace-kinds", "console,spi", "--trace"}) args.push_back(a);
        args.push_back(trace.string());
        args.push_back(firmware("duoradio"));
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kBootText);
        std::ifstream in(trace);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string model = traced({}, "model.jsonl"), one = traced({"--one-cycle"}, "one.jsonl"),
                      back = traced({"--one-cycle", "--cycle-model"}, "back.jsonl");
    EXPECT_FALSE(model.empty());
    EXPECT_NE(one, model) << "the times differ";
    EXPECT_TRUE(back == model);
}

}  // namespace
