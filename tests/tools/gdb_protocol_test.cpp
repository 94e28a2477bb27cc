// The GDB server against a client that does not play by the rules: the packet reader
// on its own (one pass, bounded, split anywhere), and the simulator's server over a raw
// socket with malformed, over-long and endless packets, huge reads, writes to flash,
// junk while the board runs, and a client that leaves in the middle of a packet. Each
// gets a protocol error or a clean end, never a crash, a hang or unbounded memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "sim/core/elf_image.h"
#include "sim/tools/gdb_server.h"
#include "tools_support.h"

namespace {

using namespace tools_test;
using sim::RspReader;

std::string framed(const std::string& data) {
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + data + "#" + cs;
}

struct Seen {
    std::vector<std::pair<RspReader::Status, std::string>> packets;
    bool interrupt = false;
    char ack = '\0';
};

Seen read_all(const std::string& input, std::size_t max_packet, std::size_t split) {
    RspReader r(max_packet);
    Seen seen;
    for (std::size_t at = 0; at < input.size(); at += split) {
        r.feed(input.data() + at, std::min(split, input.size() - at));
        seen.interrupt |= r.take_interrupt();
        if (const char a = r.take_ack()) seen.ack = a;
        while (r.has_packet()) {
            auto p = r.take();
            seen.packets.emplace_back(p.status, p.data);
        }
    }
    return seen;
}

// Each input, fed whole and split at every size from 1 byte, gives the same packets.
TEST(RspReader, PacketsAcksAndInterruptsHoweverTheBytesArrive) {
    using S = RspReader::Status;
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::pair<S, std::string>> packets;
        bool interrupt;
        char ack;
    };
    const std::string binary = std::string("X20000000,4:") + "}\x03" + "}\x04" + "\x03" + "}]";  // #, $, 0x03, }
    const Case cases[] = {
        {"two packets and an ack", "+" + framed("g") + framed("m0,4"), {{S::Ok, "g"}, {S::Ok, "m0,4"}}, false, '+'},
        {"bad checksum", "$g#00", {{S::BadChecksum, ""}}, false, '\0'},
        {"checksum not hex", "$g#zz", {{S::BadChecksum, ""}}, false, '\0'},
        {"binary data unescaped; its 0x03 is data", framed(binary),
         {{S::Ok, std::string("X20000000,4:#$\x03}")}}, false, '\0'},
        {"0x03 between packets", framed("c") + "\x03", {{S::Ok, "c"}}, true, '\0'},
        {"noise between packets", "hello" + framed("?") + "-", {{S::Ok, "?"}}, false, '-'},
        {"a packet restarted by '$'", "$m0,4$" + framed("g").substr(1), {{S::Ok, "g"}}, false, '\0'},
        {"over-long", framed(std::string(17, 'a')) + framed("g"), {{S::TooLong, ""}, {S::Ok, "g"}}, false, '\0'},
        {"exactly the limit", framed(std::string(16, 'a')), {{S::Ok, std::string(16, 'a')}}, false, '\0'},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 1; split <= c.input.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(split));
            const Seen seen = read_all(c.input, 16, split);
            EXPECT_EQ(seen.packets, c.packets);
            EXPECT_EQ(seen.interrupt, c.interrupt);
            EXPECT_EQ(seen.ack, c.ack);
        }
    }
}

// An endless packet keeps no more than the limit; a flood of packets no one reads keeps
// kMaxQueued of them.
TEST(RspReader, MemoryStaysBounded) {
    RspReader r(0x4000);
    const std::string chunk(1 << 20, 'a');
    r.feed("$", 1);
    for (int i = 0; i < 64; ++i) r.feed(chunk.data(), chunk.size());
    EXPECT_FALSE(r.has_packet());
    EXPECT_TRUE(r.in_packet());
    r.feed("#00", 3);
    ASSERT_TRUE(r.has_packet());
    EXPECT_EQ(r.take().status, RspReader::Status::TooLong);

    const std::string many = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += framed("?");
        return s;
    }();
    r.feed(many.data(), many.size());
    std::size_t n = 0;
    while (r.has_packet()) {
        r.take();
        ++n;
    }
    EXPECT_EQ(n, RspReader::kMaxQueued);
    EXPECT_EQ(r.dropped(), 1000 - RspReader::kMaxQueued);
}

// A raw client of the simulator's server.
class RawClient : public DirTest {
protected:
    // `boards`: the image alone, or --board options for a bench (the debugger on its first).
    void start(const std::string& seconds, std::vector<std::string> boards = {}) {
        std::vector<std::string> argv = {sim_program(), "--seconds", seconds, "--gdb", "0"};
        if (boards.empty()) boards = {duoradio_image()};
        argv.insert(argv.end(), boards.begin(), boards.end());
        sim_ = std::make_unique<Child>(argv, dir_ / "console");
        const auto m = sim_->wait_for_err(std::regex("127\\.0\\.0\\.1:([0-9]+)"), 20s);
        ASSERT_TRUE(m) << sim_->err();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi((*m)[1])));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        DirTest::TearDown();
    }
    void send_raw(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }
    // The next reply's data (acks skipped), or "<timeout>" / "<closed>".
    std::string reply(std::chrono::milliseconds timeout = 20s) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            const auto dollar = in_.find('$');
            if (dollar != std::string::npos) {
                const auto hash = in_.find('#', dollar);
                if (hash != std::string::npos && hash + 2 < in_.size()) {
                    std::string data = in_.substr(dollar + 1, hash - dollar - 1);
                    in_.erase(0, hash + 3);
                    return data;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return "<timeout>";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void kill_ends_the_run() {
        send_raw(framed("k"));
        EXPECT_EQ(sim_->wait(30s), 0) << sim_->err();
        EXPECT_NE(sim_->err().find("the debugger ended the run"), std::string::npos) << sim_->err();
    }
    std::string ask(const std::string& data) {
        send_raw(framed(data));
        return reply();
    }
    long rss_kb() {
        std::ifstream f("/proc/" + std::to_string(sim_->pid()) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    std::unique_ptr<Child> sim_;
    int fd_ = -1;
    std::string in_;
};

// Malformed packets, reads beyond what a reply holds or past the address space, and
// writes to flash (a probe programs flash through vFlash, not by plain stores) each get
// an error reply; the session goes on and answers normally afterwards.
TEST_F(RawClient, MalformedPacketsHugeReadsAndFlashWritesGetErrors) {
    start("1");
    struct Case {
        std::string packet, reply;  // reply "" in the table: a regex follows
        const char* pattern;
    };
    const Case cases[] = {
        {"m", "E01", nullptr},
        {"m20000000", "E01", nullptr},
        {"m20000000,", "E01", nullptr},
        {"m20000000,4,", "E01", nullptr},
        {"m123456789abcdef01,4", "E01", nullptr},       // 17 digits
        {"m100000000,4", "E01", nullptr},               // past 32 bits
        {"m50000000,4", "E01", nullptr},                // unmapped
        {"m20000000,ffffffffffffffff", "", "[0-9a-f]{8192}"},  // at most 4 KB
        {"m20003ffc,100", "", "[0-9a-f]{8}"},           // up to SRAM's end
        {"mfffffffc,ffffffff", "E01", nullptr},
        {"M08000000,4:00000000", "E01", nullptr},       // flash
        {"M00000000,4:00000000", "E01", nullptr},       // its boot alias
        {"M20000000,4:0000", "E01", nullptr},           // short data
        {"M20000000,ffffffffffff:00", "E01", nullptr},
        {"X08000000,1:\x01", "E01", nullptr},
        {"Z2,20000000", "E01", nullptr},
        {"Z2,08000000,4", "E01", nullptr},              // not SRAM
        {"Z2,20000000,0", "E01", nullptr},
        {"p17", "E01", nullptr},                        // register 23 does not exist
        {"P0=1234", "E01", nullptr},
        {"G00", "E01", nullptr},
        {"qRcmd,7", "E01", nullptr},
        {"qRcmd,zz", "E01", nullptr},
        {"vFlashErase:08000100,800", "E01", nullptr},   // not at a page
        {"vFlashErase:08010000,800", "E01", nullptr},   // past the end
        {"qXfer:features:read:target.xml:zz", "E01", nullptr},
        {"?", "S05", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        const std::string r = ask(c.packet);
        if (c.pattern) EXPECT_TRUE(std::regex_match(r, std::regex(c.pattern))) << r.substr(0, 80) << " (" << r.size() << ")";
        else EXPECT_EQ(r, c.reply);
    }
    // A bad checksum asks for the packet again; an over-long one is an error.
    send_raw("$g#00");
    EXPECT_EQ(reply(1s), "<timeout>");
    EXPECT_NE(in_.find('-'), std::string::npos);
    in_.clear();
    EXPECT_EQ(ask(std::string(0x4001, 'q')), "E01");
    EXPECT_EQ(ask("m20000000,4").size(), 8u);
    kill_ends_the_run();
}

// A packet that never ends (64 MB without '#') costs no memory; once it ends, the server
// answers the next packet.
TEST_F(RawClient, EndlessPacketKeepsMemoryBounded) {
    start("1");
    ASSERT_EQ(ask("?"), "S05");
    const long before = rss_kb();
    send_raw("$");
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 64; ++i) send_raw(chunk);
    send_raw("#00");  // 64 Mi times 0x61 sums to 0x00
    EXPECT_EQ(reply(), "E01");
    EXPECT_EQ(ask("?"), "S05");
    const long after = rss_kb();
    EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after";
    kill_ends_the_run();
}

// Every kind of packet the server answers leaves its memory where it was (within 16 MB, 64 MB
// under AddressSanitizer):
// each is sent once, in a session gdb could hold, with the resident set read before and
// after. A first single step once flushed the engine's whole code cache, which made the
// server hold a gigabyte from then on.
TEST_F(RawClient, EveryPacketKindKeepsMemoryBounded) {
    start("5");  // the breakpoint at send_testdata (3.7 s) is reached
    ASSERT_EQ(ask("QStartNoAckMode"), "OK");  // the monitor's output packets wait for no ack
    const std::string regs = ask("g"), word = ask("m20000000,4");
    ASSERT_EQ(word.size(), 8u);
    const std::uint32_t fn = sim::ElfImage::load(duoradio_image()).symbol("send_testdata").address;
    char at[16];
    std::snprintf(at, sizeof at, "%x", fn);
    auto hex = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    const std::string bp = std::string(at) + ",2";
    const struct {
        std::string packet;
        const char* reply;  // a regex; monitor commands' console output ("O...") comes before it
    } cases[] = {
        {"?", "S05"}, {"g", "[0-9a-f]{184}"}, {"G" + regs, "OK"}, {"pf", "[0-9a-f]{8}"}, {"P0=" + regs.substr(0, 8), "OK"},
        {"m08000000,1000", "[0-9a-f]{8192}"}, {"M20000000,4:" + word, "OK"}, {"X20000000,0:", "OK"}, {"Hg0", "OK"},
        {"T0", "OK"}, {"qSupported:multiprocess+", "PacketSize=.*"}, {"qAttached", "1"}, {"qSymbol::", "OK"},
        {"qXfer:features:read:target.xml:0,fff", "l<\\?xml[^]*"}, {"qXfer:memory-map:read::0,fff", "l<\\?xml[^]*"},
        {"qRcmd," + hex("help"), "OK"}, {"qRcmd," + hex("time"), "OK"}, {"qRcmd," + hex("radio spi3"), "OK"},
        {"Z2,20000000,4", "OK"}, {"z2,20000000,4", "OK"}, {"Z3,20000000,4", "OK"}, {"z3,20000000,4", "OK"},
        {"Z4,20000000,4", "OK"}, {"z4,20000000,4", "OK"},
        {"s", "S05"}, {"s", "S05"}, {"S05", "S05"}, {"vCont?", ""}, {"vCont;s", ""}, {"vMustReplyEmpty", ""},
        {"Z0," + bp, "OK"}, {"c", "S05"}, {"z0," + bp, "OK"}, {"Z1," + bp, "OK"}, {"s", "S05"}, {"z1," + bp, "OK"},
        {"qRcmd," + hex("reset halt"), "OK"}, {"s", "S05"},
        {"vFlashErase:08008000,800", "OK"}, {"vFlashWrite:08008000:abcd", "OK"}, {"vFlashDone", "OK"},
        {"c", "W00"},
    };
#if defined(__SANITIZE_ADDRESS__)
    // A run under AddressSanitizer holds its quarantine of freed blocks (the engine's SRAM
    // stores allocate): tens of megabytes, still far below the gigabyte this guards against.
    constexpr long kBoundKb = 64 * 1024;
#else
    constexpr long kBoundKb = 16 * 1024;
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet.substr(0, 40));
        const long before = rss_kb();
        std::string r = ask(c.packet);
        while (r.size() > 1 && r[0] == 'O' && r != "OK") r = reply();
        EXPECT_TRUE(std::regex_match(r, std::regex(c.reply))) << r.substr(0, 80);
        const long after = rss_kb();
        EXPECT_LT(after - before, kBoundKb) << before << " kB before, " << after << " kB after";
    }
    kill_ends_the_run();
}

// A board that halted (its PC set where no code is, then a step) stays halted when resumed,
// alone and on a bench: each continue says so at once ("X0b": it is gone); a reset brings
// it back and the run goes to its end. On a bench it once stood while the others ran, and
// the continue never came back.
TEST_F(RawClient, AHaltedBoardStaysHaltedUntilAReset) {
    const std::string image = duoradio_image();
    const struct {
        const char* name;
        std::vector<std::string> boards;
    } setups[] = {{"one board", {image}}, {"a bench", {"--board", "a=" + image, "--board", "b=" + image}}};
    const std::string reset = "qRcmd,72657365742068616c74";  // "reset halt"
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        start("0.5", setup.boards);
        ASSERT_EQ(ask("QStartNoAckMode"), "OK");
        // The reply after the console output the server sends first ("O...": "board halted: ...").
        const auto answer = [this](const std::string& packet) {
            std::string r = ask(packet);
            while (r.size() > 1 && r[0] == 'O' && r != "OK") r = reply();
            return r;
        };
        ASSERT_EQ(answer("se000ed00"), "S0b");  // the step from 0xe000ed00 (SCB) faults
        for (const char* packet : {"c", "c", "s"}) EXPECT_EQ(answer(packet), "X0b") << packet;
        EXPECT_EQ(answer(reset), "OK");
        EXPECT_EQ(ask("c"), "W00");
        kill_ends_the_run();
        ::close(fd_);
        fd_ = -1;
        in_.clear();
    }
}

// Junk while the board runs (8 MB of bytes that are neither '$' nor 0x03) is read in
// blocks, and the Ctrl-C after it still stops the board at once.
TEST_F(RawClient, JunkWhileRunningThenInterrupt) {
    start("1000");
    ASSERT_EQ(ask("?"), "S05");
    send_raw(framed("c"));
    send_raw(std::string(8 << 20, 'j'));
    const auto sent = Clock::now();
    send_raw("\x03");
    EXPECT_EQ(reply(30s), "S02");
    EXPECT_LT(Clock::now() - sent, 5s);
    EXPECT_EQ(ask("m20000000,4").size(), 8u);
    kill_ends_the_run();
}

// A client that leaves in the middle of a packet: the run goes on to its end, exit 0.
TEST_F(RawClient, DisconnectInTheMiddleOfAPacketEndsCleanly) {
    start("0.5");
    ASSERT_EQ(ask("?"), "S05");
    send_raw("$m2000");
    ::close(fd_);
    fd_ = -1;
    EXPECT_EQ(sim_->wait(60s), 0) << sim_->err();
    EXPECT_NE(sim_->err().find("the debugger left; the run goes on"), std::string::npos) << sim_->err();
    EXPECT_NE(sim_->err().find("stopped: time reached"), std::string::npos) << sim_->err();
}

// gdb's load programs another image through the memory map's flash region (vFlashErase,
// vFlashWrite): compare-sections finds flash different before and as the image has it
// after; a plain store into flash is refused, as gdb forbids it for flash regions.
TEST_F(DirTest, GdbLoadProgramsFlash) {
    require_program("gdb-multiarch");
    Child sim({sim_program(), "--seconds", "1", "--gdb", "0", duoradio_image()}, dir_ / "console");
    const auto m = sim.wait_for_err(std::regex("127\\.0\\.0\\.1:([0-9]+)"), 20s);
    ASSERT_TRUE(m) << sim.err();
    const std::string zarvo = std::string(DUORADIO_FIRMWARE_DIR) + "/zarvo.elf";
    Child g({"gdb-multiarch", "-batch", "-nx", "-ex", "target remote :" + (*m)[1].str(), "-ex", "compare-sections", "-ex",
             "echo LOAD\\n", "-ex", "load", "-ex", "compare-sections", "-ex", "set {int}0x08000400 = 0", "-ex", "kill",
             zarvo},
            dir_ / "gdb");
    EXPECT_EQ(g.wait(120s), 0);
    sim.wait(60s);
    const std::string out = slurp(dir_ / "gdb") + g.err();
    const auto load = out.find("LOAD\n");
    ASSERT_NE(load, std::string::npos) << out;
    EXPECT_NE(out.substr(0, load).find("MIS-MATCHED"), std::string::npos) << out;
    EXPECT_NE(out.find("Transfer rate"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out.substr(load), std::regex("Section .text, range 0x[0-9a-f]+ -- 0x[0-9a-f]+: matched")))
        << out;
    EXPECT_EQ(out.find("MIS-MATCHED", load), std::string::npos) << out;
    EXPECT_NE(out.find("Writing to flash memory forbidden"), std::string::npos) << out;
}

}  // namespace
