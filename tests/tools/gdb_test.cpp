// The GDB server with Debian's gdb-multiarch in batch mode against the duoradio image:
// breakpoints, steps, registers and memory, Ctrl-C while running and while stepping, kill;
// peripheral and system registers, watchpoints, monitor commands, reset; the run under
// the debugger gives the same console and trace as without it; and the server takes
// connections on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>

#include "sim/board/board.h"
#include "sim/periph/spi.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"
#include "sim/board/board_radios.h"
#include "tools_support.h"

namespace {

using namespace tools_test;

// The simulator waiting for a debugger on a free port, and gdb-multiarch talking to it.
class GdbSession : public DirTest {
protected:
    void SetUp() override {
        require_program("gdb-multiarch");
        DirTest::SetUp();
    }

    // Starts the simulator with --gdb 0; returns the port it listens on (0 on failure).
    // No seconds: the run has no end.
    int start_sim(const std::string& seconds, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {sim_program(), "--gdb", "0"};
        if (!seconds.empty()) argv.insert(argv.begin() + 1, {"--seconds", seconds});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(duoradio_image());
        sim_ = std::make_unique<Child>(argv, dir_ / "console");
        const auto m = sim_->wait_for_err(std::regex("127\\.0\\.0\\.1:([0-9]+)"), 20s);
        return m ? std::stoi((*m)[1]) : 0;
    }
    std::unique_ptr<Child> gdb(int port, const std::vector<std::string>& commands) {
        std::vector<std::string> argv = {"gdb-multiarch", "-batch", "-nx", "-ex", "target remote :" + std::to_string(port)};
        for (const auto& c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        argv.push_back(duoradio_image());
        return std::make_unique<Child>(argv, dir_ / "gdb");
    }
    std::string gdb_output() { return slurp(dir_ / "gdb"); }
    // The same run (started with --trace dir_/trace) without the debugger gives the same
    // console and trace, byte for byte; returns its console.
    std::string expect_run_as_without_debugger(const std::string& seconds) {
        std::string console, err;
        EXPECT_EQ(run_program({sim_program(), "--seconds", seconds, "--trace", (dir_ / "free_trace").string(),
                               duoradio_image()},
                              console, &err),
                  0)
            << err;
        EXPECT_TRUE(slurp(dir_ / "console") == console) << "the console differs under the debugger";
        EXPECT_TRUE(slurp(dir_ / "trace") == slurp(dir_ / "free_trace")) << "the trace differs under the debugger";
        return console;
    }
    // Waits until gdb has printed `text`, then until the simulator has used `cpu` more
    // seconds of CPU time (the board runs), and sends gdb the SIGINT of a Ctrl-C.
    void interrupt_after(Child& g, const std::string& text, double cpu = 0.3) {
        const auto until = Clock::now() + 60s;
        while (gdb_output().find(text) == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_NE(gdb_output().find(text), std::string::npos) << gdb_output();
        const double start = sim_->cpu_seconds();
        while (sim_->cpu_seconds() < start + cpu && Clock::now() < until) std::this_thread::sleep_for(20ms);
        g.signal(SIGINT);
    }

    std::unique_ptr<Child> sim_;
};

std::uint32_t hex_after(const std::string& text, const std::string& re) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(re))) return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
}

// Break at send_testdata, look at the PC and currentTime, step two instructions, break
// again in a function it calls, finish that and continue to the end of the run. What the
// firmware did is the same as in a run without the debugger: console and trace, byte
// for byte.
TEST_F(GdbSession, BreakStepContinueLeaveTheRunAsWithoutDebugger) {
    const int port = start_sim("4.31", {"--trace", (dir_ / "trace").string()});
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break send_testdata", "continue", "info registers pc", "print currentTime", "stepi",
                        "stepi", "info registers pc", "tbreak uart_printf", "continue", "finish", "continue"});
    EXPECT_EQ(g->wait(120s), 0);
    EXPECT_EQ(sim_->wait(120s), 0) << sim_->err();
    const std::string out = gdb_output();

    // Stopped where gdb put the breakpoint, in send_testdata after its prologue.
    sim::Board reference;
    reference.load(duoradio_image());
    const std::uint32_t fn = reference.address_of("send_testdata") & ~1u;
    const std::uint32_t bp = hex_after(out, "Breakpoint 1 at 0x([0-9a-f]+)");
    EXPECT_GE(bp, fn);
    EXPECT_LT(bp, fn + 16);
    EXPECT_TRUE(std::regex_search(out, std::regex("Breakpoint 1(\\.1)?, send_testdata"))) << out;
    EXPECT_EQ(hex_after(out, "pc +0x([0-9a-f]+)"), bp) << out;

    // currentTime as the simulator has it when send_testdata is entered.
    ASSERT_EQ(reference.run_until_symbol("send_testdata", 10 * sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = ([0-9]+)"))) << out;
    EXPECT_EQ(std::stoul(m[1]), reference.read32("currentTime"));
    EXPECT_GT(std::stoul(m[1]), 3000u);  // the radio sides' set-up took over 3 s

    // Two instructions on: the PC moved forward within the function.
    std::vector<std::uint32_t> pcs;
    const std::regex pc_re("pc +0x([0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc_re); it != std::sregex_iterator(); ++it)
        pcs.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    ASSERT_EQ(pcs.size(), 2u) << out;
    EXPECT_GT(pcs[1], pcs[0]);
    EXPECT_LT(pcs[1], pcs[0] + 16);
    // The breakpoint set on the way, and finish back in the caller.
    const auto tmp = out.find("Temporary breakpoint 2, uart_printf");
    ASSERT_NE(tmp, std::string::npos) << out;
    EXPECT_NE(out.find("send_testdata () at", tmp), std::string::npos) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;

    EXPECT_NE(expect_run_as_without_debugger("4.31").find("sendzarvo1() endet"), std::string::npos);
}

// Registers and memory both ways, with bytes the protocol must escape in binary writes
// ('#', '$', '}', '*'); the target description's register names; kill ends the run.
TEST_F(GdbSession, RegistersAndMemoryReadAndWrite) {
    const int port = start_sim("10");
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break send_testdata", "continue", "set {unsigned char[4]}&currentTime = {0x23, 0x24, 0x7d, 0x2a}",
                        "x/4xb &currentTime", "set $r5 = 0x1234abcd", "set $lr = 0x0800fff1", "info registers",
                        "print/x currentTime", "kill"});
    EXPECT_EQ(g->wait(120s), 0);
    sim_->wait(60s);
    const std::string out = gdb_output();
    EXPECT_NE(out.find("0x23\t0x24\t0x7d\t0x2a"), std::string::npos) << out;
    EXPECT_NE(out.find("= 0x2a7d2423"), std::string::npos) << out;  // little-endian word
    EXPECT_EQ(hex_after(out, "\nr5 +0x([0-9a-f]+)"), 0x1234abcdu) << out;
    EXPECT_EQ(hex_after(out, "\nlr +0x([0-9a-f]+)"), 0x0800fff1u) << out;
    for (const char* reg : {"r0", "r7", "r12", "sp", "lr", "pc", "xpsr"})
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + reg + " +0x"))) << reg << "\n" << out;
    EXPECT_NE(sim_->err().find("killed by the debugger"), std::string::npos) << sim_->err();
}

// A fault stops the debugger with SIGSEGV and the board's own reason; continuing after
// it ends the program (gdb resumes with the signal: C0b), and the run reports the fault.
TEST_F(GdbSession, FaultStopsWithSigsegvAndTheBoardsReason) {
    const int port = start_sim("1");
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break gpiob_init", "continue", "set $pc = 0x30000000", "continue", "info registers pc",
                        "continue"});
    EXPECT_EQ(g->wait(60s), 0);
    EXPECT_EQ(sim_->wait(60s), 1) << sim_->err();  // the program's status for a fault
    const std::string out = gdb_output() + g->err();
    EXPECT_NE(out.find("Program received signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("board halted: fault at PC 0x30000000"), std::string::npos) << out;
    EXPECT_NE(out.find("Program terminated with signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(sim_->err().find("execution from unmapped address 0x30000000"), std::string::npos) << sim_->err();
}

// Ctrl-C in gdb while the board runs (the receive loop polls for ever): gdb sends 0x03,
// the server stops between two slices of simulated time and says SIGINT.
TEST_F(GdbSession, CtrlCStopsARunningBoard) {
    const int port = start_sim("1000");
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"continue", "print currentTime", "monitor time", "kill"});
    // Once gdb shows where the board sits it has attached. The simulator idles while the
    // board is halted, so its CPU time growing tells that gdb has let the board run.
    const auto until = Clock::now() + 60s;
    while (gdb_output().find("Reset_Handler") == std::string::npos && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const double halted_cpu = sim_->cpu_seconds();
    while (sim_->cpu_seconds() < halted_cpu + 0.2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    g->signal(SIGINT);
    EXPECT_EQ(g->wait(60s), 0);
    EXPECT_GE(sim_->wait(60s), 0);
    const std::string out = gdb_output();
    EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = ([0-9]+)"))) << out;
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_NE(g->err().find("simulated time "), std::string::npos) << g->err();  // monitor output
}

// Ctrl-C while gdb steps: `next` on the receive loop's polling line steps it for ever
// (the line jumps back to its own start), and so do `step` on delay_ms's loop, a long
// `stepi N` in it, and `finish` out of a delay of 100000 s (a wait the fast-forward skips
// in slices). Ctrl-C stops each with SIGINT and gdb goes on with the next command.
TEST_F(GdbSession, CtrlCStopsNextStepStepiAndFinish) {
    struct Case {
        const char* name;
        std::vector<std::string> commands;  // the last one runs until the Ctrl-C
        const char* ready;                  // printed once the commands before it are done
    };
    const std::vector<std::string> in_delay = {"break delay_ms", "continue", "delete"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> c = in_delay;
        c.insert(c.end(), more.begin(), more.end());
        return c;
    };
    // The receive loop's lines, found by their text so that the test follows the source.
    const auto line_of = [](const std::string& text) {
        std::ifstream in(std::string(DUORADIO_SOURCE_DIR) + "/src/rfm_link.h");
        int n = 0;
        for (std::string l; std::getline(in, l);)
            if (++n, l.find(text) != std::string::npos) return n;
        ADD_FAILURE() << "no line with " << text << " in rfm_link.h";
        return 0;
    };
    const std::string poll = std::to_string(line_of("if (rfm_receiving() == 0) continue;"));
    const std::string bytes = std::to_string(line_of("for (unsigned i = 0; i < rx_length; ++i)"));
    const std::string poll_shown = "\n" + poll + "\t";
    const Case cases[] = {
        {"next", {"break rfm_link.h:" + bytes, "continue", "delete", "next", "next"}, poll_shown.c_str()},
        {"step", with({"set var $r0 = 100000000", "step", "step"}), "\n29\t"},
        {"stepi", with({"stepi 100000000"}), "Breakpoint 1, delay_ms"},
        {"finish", with({"set var $r0 = 100000000", "finish"}), "Breakpoint 1, delay_ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = start_sim("");
        ASSERT_NE(port, 0) << sim_->err();
        std::vector<std::string> commands = c.commands;
        commands.insert(commands.end(), {"print currentTime", "kill"});
        auto g = gdb(port, commands);
        interrupt_after(*g, c.ready);
        const auto sent = Clock::now();
        EXPECT_EQ(g->wait(60s), 0);
        EXPECT_LT(Clock::now() - sent, 10s);
        EXPECT_GE(sim_->wait(60s), 0);
        const std::string out = gdb_output();
        EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("\\$1 = [0-9]+"))) << out;  // the prompt came back
        EXPECT_NE(sim_->err().find("killed by the debugger"), std::string::npos) << sim_->err();
    }
}

// What a developer reads at send_testdata: USART2, SPI3 and SysTick registers as the
// firmware wrote them (read without side effects: SysTick's COUNTFLAG stays for the
// firmware), unmapped addresses refused, the system registers, and the receiving radio's
// register file through `monitor radio spi3`.
TEST_F(GdbSession, PeripheralSystemAndRadioRegisters) {
    const int port = start_sim("10");
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break send_testdata", "continue", "x/4xw 0x40004400", "x/3xw 0x40003c00", "x/4xw 0xe000e010",
                        "x/4xw 0xe000e010", "x/xw 0x40003000", "x/xw 0x50000000", "info registers msp psp primask basepri faultmask control",
                        "set $primask = 1", "set $basepri = 0x35", "info registers primask basepri", "set $primask = 0",
                        "set $basepri = 0", "monitor radio spi3", "monitor help", "kill"});
    EXPECT_EQ(g->wait(120s), 0);
    sim_->wait(60s);
    const std::string out = gdb_output() + g->err();

    sim::Board ref;
    ref.load(duoradio_image());
    ASSERT_EQ(ref.run_until_symbol("send_testdata", 10 * sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    auto words = [&](const std::string& addr) {
        std::smatch m;
        std::vector<std::uint32_t> w;
        if (!std::regex_search(out, m, std::regex(addr + ":(([ \\t]+0x[0-9a-f]+)+)"))) return w;
        std::istringstream s(m[1].str());
        for (std::string t; s >> t;) w.push_back(static_cast<std::uint32_t>(std::stoul(t, nullptr, 16)));
        return w;
    };
    const auto usart = words("0x40004400"), spi3 = words("0x40003c00"), systick = words("0xe000e010");
    ASSERT_EQ(usart.size(), 4u) << out;
    EXPECT_EQ(usart[0], ref.bus_read(0x40004400));  // CR1: UE, RE, TE
    EXPECT_EQ(usart[0] & 0xD, 0xDu);
    EXPECT_EQ(usart[3], 3750u);  // BRR: 9600 baud from 36 MHz
    ASSERT_EQ(spi3.size(), 3u) << out;
    EXPECT_EQ(spi3[0], ref.bus_read(0x40003c00));  // CR1
    EXPECT_EQ(spi3[1], ref.bus_read(0x40003c04));  // CR2
    EXPECT_EQ(spi3[0] & (sim::spi_reg::SPE | sim::spi_reg::MSTR), sim::spi_reg::SPE | sim::spi_reg::MSTR);
    ASSERT_EQ(systick.size(), 4u) << out;
    EXPECT_EQ(systick[1], 71999u);  // LOAD: 1 ms at 72 MHz
    EXPECT_EQ(systick[0] & 7, 7u);  // ENABLE, TICKINT, CLKSOURCE
    EXPECT_EQ(systick[3], sim::SysTick::kCalib);
    // The second read of CTRL shows the same COUNTFLAG: the first did not clear it.
    std::vector<std::string> ctrl;
    const std::regex ctrl_re("0xe000e010:\\s+(0x[0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), ctrl_re); it != std::sregex_iterator(); ++it)
        ctrl.push_back((*it)[1]);
    ASSERT_EQ(ctrl.size(), 2u) << out;
    EXPECT_EQ(ctrl[0], ctrl[1]);
    // TIM2's block is not modelled (reads fail as on an unmapped region); 0x50000000 is nothing.
    EXPECT_NE(out.find("Cannot access memory at address 0x40003000"), std::string::npos) << out;
    EXPECT_NE(out.find("Cannot access memory at address 0x50000000"), std::string::npos) << out;

    EXPECT_EQ(hex_after(out, "msp +0x([0-9a-f]+)"), ref.cpu().reg(UC_ARM_REG_SP)) << out;  // the active stack
    for (const char* reg : {"psp", "primask", "basepri", "faultmask", "control"})
        EXPECT_TRUE(std::regex_search(out, std::regex(std::string("\n") + reg + " +0x0 "))) << reg << "\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nprimask +0x1 "))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nbasepri +0x30 "))) << out;  // 4 priority bits

    const sim::Rfm69& radio = ref.radios().radio(3);
    char line[64];
    std::snprintf(line, sizeof line, "0x01 RegOpMode         0x%02x", radio.peek(sim::rfm::RegOpMode));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(radio.peek(sim::rfm::RegOpMode) & 0x1C, 0x10);  // receive mode
    EXPECT_NE(out.find("0x2f RegSyncValue1     0x2d"), std::string::npos) << out;
    EXPECT_NE(out.find("0x30 RegSyncValue2     0xd4"), std::string::npos) << out;
    EXPECT_NE(out.find("radio on SPI3: mode rx, FIFO 0 of 66 bytes"), std::string::npos) << out;
    for (const char* cmd : {"reset halt", "reset run", "halt", "time", "radio spi2, radio spi3"})
        EXPECT_NE(out.find(std::string(cmd) + ":"), std::string::npos) << cmd << "\n" << out;
}

// watch, rwatch and awatch on currentTime: the write stops in SysTick_Handler right after
// its store, with the old and the new value; the read stops before the load runs (gdb
// steps it), and the run goes on as without the debugger.
TEST_F(GdbSession, WatchpointsStopAtTheAccess) {
    const int port = start_sim("4.31", {"--trace", (dir_ / "trace").string()});
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break send_testdata", "continue", "delete", "watch currentTime", "continue", "continue",
                        "delete", "rwatch currentTime", "continue", "delete", "awatch currentTime", "continue",
                        "delete", "watch currentTime", "watch *(int*)0x20000100", "watch *(int*)0x20000104",
                        "watch *(int*)0x20000108", "watch *(int*)0x2000010c", "continue", "delete", "continue"});
    EXPECT_EQ(g->wait(120s), 0);
    EXPECT_EQ(sim_->wait(120s), 0) << sim_->err();
    const std::string out = gdb_output() + g->err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Old value = ([0-9]+)\nNew value = ([0-9]+)\n0x([0-9a-f]+) in "
                                                     "SysTick_Handler \\(\\) at ./src/timer.cpp"))) << out;
    EXPECT_EQ(std::stoul(m[2]), std::stoul(m[1]) + 1);
    sim::Board ref;
    ref.load(duoradio_image());
    const std::uint32_t handler = ref.address_of("SysTick_Handler") & ~1u;
    const std::uint32_t after_store = static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16));
    EXPECT_GT(after_store, handler);
    EXPECT_LT(after_store, handler + 16);
    EXPECT_EQ(ref.read16(after_store - 2) & 0xF800, 0x6000u) << "the instruction before is not STR (immediate)";
    // The next tick: exactly one more.
    std::vector<unsigned long> news;
    const std::regex new_re("New value = ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), new_re); it != std::sregex_iterator(); ++it)
        news.push_back(std::stoul((*it)[1]));
    ASSERT_GE(news.size(), 2u) << out;
    EXPECT_EQ(news[1], news[0] + 1);
    EXPECT_TRUE(std::regex_search(out, std::regex("Hardware read watchpoint [0-9]+: currentTime\n\nValue = [0-9]+\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Hardware access \\(read/write\\) watchpoint [0-9]+: currentTime\n\n"
                                                  "(Old value|Value) = [0-9]+\n")))
        << out;
    // A fifth watchpoint finds no comparator left.
    EXPECT_NE(out.find("Could not insert hardware watchpoint"), std::string::npos) << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << out;

    expect_run_as_without_debugger("4.31");
}

// monitor reset halt at send_testdata, then continue: from the reset on, the console is
// that of a fresh run (the radios keep their registers, the firmware sets them again).
TEST_F(GdbSession, ResetHaltThenContinueGivesAFreshRunsConsole) {
    const int port = start_sim("");
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break send_testdata", "continue", "monitor reset halt", "maintenance flush register-cache",
                        "info registers pc",
                        "continue", "monitor time", "kill"});
    EXPECT_EQ(g->wait(120s), 0);
    sim_->wait(60s);
    const std::string out = gdb_output() + g->err();
    sim::Board ref;
    ref.load(duoradio_image());
    const std::uint32_t reset_pc = ref.read32(4) & ~1u;
    EXPECT_EQ(hex_after(out, "\npc +0x([0-9a-f]+)"), reset_pc) << out;
    ASSERT_EQ(ref.run_until_symbol("send_testdata", 10 * sim::kPicosPerSecond).reason, sim::StopReason::PcReached);
    const std::string fresh = ref.console();
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(slurp(dir_ / "console"), fresh + fresh);
    EXPECT_NE(out.find("reset: PC 0x"), std::string::npos) << out;
    EXPECT_EQ(out.find("deprecated"), std::string::npos) << "the documented commands, as gdb takes them: " << out;
}

// Reverse execution: reverse-stepi undoes the steps one instruction at a time, reverse-finish
// goes back to the call, reverse-next over it and back, reverse-continue back to the last
// hit of a breakpoint and of a watchpoint (the old value as gdb shows it going backwards),
// and back to the start of the history; then forward to the end: the console and trace are
// those of a run without the debugger, nothing written twice.
TEST_F(GdbSession, ReverseStepFinishNextAndContinue) {
    const int port = start_sim("4.31", {"--trace", (dir_ / "trace").string()});
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break send_testdata", "continue", "info registers pc", "stepi", "info registers pc", "stepi",
                        "info registers pc", "reverse-stepi", "info registers pc", "reverse-stepi", "info registers pc",
                        "reverse-finish", "info registers pc", "next", "reverse-next", "info registers pc",
                        "delete", "tbreak uart_printf", "reverse-continue", "print fmt",
                        "watch currentTime", "continue", "reverse-continue", "delete",
                        "reverse-continue", "info registers pc", "continue"});
    EXPECT_EQ(g->wait(120s), 0);
    EXPECT_EQ(sim_->wait(120s), 0) << sim_->err();
    const std::string out = gdb_output();
    std::vector<std::uint32_t> pcs;
    const std::regex pc_re("\npc +0x([0-9a-f]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pc_re); it != std::sregex_iterator(); ++it)
        pcs.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1], nullptr, 16)));
    ASSERT_EQ(pcs.size(), 8u) << out;
    // The steps back retrace the steps forward.
    EXPECT_GT(pcs[1], pcs[0]);
    EXPECT_GT(pcs[2], pcs[1]);
    EXPECT_EQ(pcs[3], pcs[1]) << out;
    EXPECT_EQ(pcs[4], pcs[0]) << out;
    // reverse-finish: in main, at the call; next and reverse-next come back there.
    sim::Board ref;
    ref.load(duoradio_image());
    const std::uint32_t main_fn = ref.address_of("main") & ~1u;
    EXPECT_GE(pcs[5], main_fn);
    EXPECT_LT(pcs[5], main_fn + 0x100);
    EXPECT_EQ(pcs[6], pcs[5]) << out;
    // The last uart_printf before send_testdata printed beacon_init's end.
    EXPECT_NE(out.find("beacon_init() endet"), std::string::npos) << out;
    // The watchpoint going back: the tick's store, values the other way round.
    std::vector<std::pair<unsigned long, unsigned long>> values;
    const std::regex v_re("Old value = ([0-9]+)\\nNew value = ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), v_re); it != std::sregex_iterator(); ++it)
        values.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2]));
    ASSERT_EQ(values.size(), 2u) << out;
    EXPECT_EQ(values[0].second, values[0].first + 1);  // forward: one tick on
    EXPECT_EQ(values[1].first, values[0].second);      // backward: from there
    EXPECT_EQ(values[1].second, values[0].first);      // to the value before the store
    // Back to where the history starts: the reset vector at power-on.
    EXPECT_NE(out.find("No more reverse-execution history."), std::string::npos) << out;
    EXPECT_EQ(pcs[7], ref.read32(4) & ~1u) << out;
    expect_run_as_without_debugger("4.31");
}

// Ctrl-C stops a reverse-continue that has far to go: gdb gets SIGINT and the board is at
// an earlier time than where the search began.
TEST_F(GdbSession, CtrlCStopsAReverseContinue) {
    const int port = start_sim("");
    ASSERT_NE(port, 0) << sim_->err();
    auto g = gdb(port, {"break recv", "continue", "monitor time", "delete", "reverse-continue", "monitor time", "kill"});
    interrupt_after(*g, "Breakpoint 1,", 0.3);
    EXPECT_EQ(g->wait(60s), 0);
    sim_->wait(60s);
    const std::string out = gdb_output() + g->err();
    EXPECT_NE(out.find("SIGINT"), std::string::npos) << out;
    std::vector<double> times;
    const std::regex t_re("simulated time ([0-9.]+) s");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), t_re); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1]));
    ASSERT_EQ(times.size(), 2u) << out;
    EXPECT_GT(times[0], 3.0);
    EXPECT_LT(times[1], times[0]);
    EXPECT_GT(times[1], 0.0) << "it went back to the start: the Ctrl-C came too late";
}

// detach lets the run go on alone: to --seconds, or without an end when none was given
// (the program then runs until it is stopped).
TEST_F(GdbSession, DetachLeavesTheRunGoingOn) {
    for (const std::string seconds : {"2", ""}) {
        SCOPED_TRACE(seconds.empty() ? "no --seconds" : "--seconds 2");
        const int port = start_sim(seconds);
        ASSERT_NE(port, 0) << sim_->err();
        auto g = gdb(port, {"break gpiob_init", "continue", "detach"});
        EXPECT_EQ(g->wait(60s), 0);
        if (seconds.empty()) {
            EXPECT_TRUE(sim_->wait_for_err(std::regex("the run goes on without an end"), 30s)) << sim_->err();
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(sim_->running());
            sim_->signal(SIGINT);
            EXPECT_EQ(sim_->wait(30s), -1);  // ended by the signal
        } else {
            EXPECT_EQ(sim_->wait(60s), 0) << sim_->err();
            EXPECT_NE(sim_->err().find("the debugger left; the run goes on\n"), std::string::npos) << sim_->err();
            EXPECT_NE(sim_->err().find("simulated 2.000000 s"), std::string::npos) << sim_->err();
        }
    }
}

// Bound to 127.0.0.1 alone: the same port on 127.0.0.2 (also loopback, so this machine's
// own) refuses, which a server bound to every address would not.
TEST_F(GdbSession, ListensOnLoopbackAddressOnly) {
    const int port = start_sim("0.01");
    ASSERT_NE(port, 0) << sim_->err();
    auto connects = [&](const char* ip) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    };
    EXPECT_FALSE(connects("127.0.0.2"));
    auto g = gdb(port, {"continue"});  // a debugger still gets in
    EXPECT_EQ(g->wait(60s), 0);
    EXPECT_EQ(sim_->wait(60s), 0) << sim_->err();
    EXPECT_NE(gdb_output().find("exited normally"), std::string::npos) << gdb_output();
}

}  // namespace
