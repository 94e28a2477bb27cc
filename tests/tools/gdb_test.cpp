// The GDB server with Debian's gdb-multiarch in batch mode against the duoradio image:
// breakpoints, steps, registers and memory, Ctrl-C while running, kill; the run under
// the debugger gives the same console and trace as without it; and the server takes
// connections on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sim/board/board.h"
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
    int start_sim(const std::string& seconds, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {sim_program(), "--seconds", seconds, "--gdb", "0"};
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

    // The same run without the debugger.
    std::string console, err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "4.31", "--trace", (dir_ / "free_trace").string(),
                           duoradio_image()},
                          console, &err),
              0)
        << err;
    EXPECT_NE(console.find("sendzarvo1() endet"), std::string::npos);
    EXPECT_TRUE(slurp(dir_ / "console") == console) << "the console differs under the debugger";
    EXPECT_TRUE(slurp(dir_ / "trace") == slurp(dir_ / "free_trace")) << "the trace differs under the debugger";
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
