// SIGINT (Ctrl-C), SIGTERM and SIGHUP end a run cleanly, on one board and on a bench, while
// it runs and while it waits for a terminal or a debugger: exit status 130, the summary
// with "interrupted", every output whole up to the time reached (the trace in whole lines,
// the VCD, the timeline and the pcap capture well-formed, the GTKWave view beside the VCD),
// the pty's link removed. A second signal ends the program at once, the link removed too.
#include <expat.h>
#include <signal.h>

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "tools_support.h"

namespace {

using namespace tools_test;

bool xml_well_formed(const std::string& text) {
    XML_Parser p = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// A pcap file read record by record to its end; false when a record runs past it.
bool pcap_whole(const std::string& f, std::size_t& records) {
    records = 0;
    if (f.size() < 24) return false;
    std::size_t at = 24;
    while (at < f.size()) {
        if (at + 16 > f.size()) return false;
        std::uint32_t incl = 0;
        std::memcpy(&incl, f.data() + at + 8, 4);
        at += 16 + incl;
        ++records;
    }
    return at == f.size();
}

class Interrupt : public DirTest {
protected:
    // Starts the program; once `ready` is on its stdout (a file) or stderr, sends `signals`
    // (between SIGSTOP and SIGCONT, so that all are pending at once).
    // `launcher`: what starts the program (a shell that ignores a signal first, say).
    ProgramResult interrupt(const std::vector<std::string>& args, const std::string& ready, bool ready_on_stderr,
                            const std::vector<int>& signals, const std::vector<std::string>& launcher = {}) {
        std::vector<std::string> argv = launcher;
        argv.push_back(sim_program());
        argv.insert(argv.end(), args.begin(), args.end());
        Child sim(argv, dir_ / "out");
        const auto until = Clock::now() + 30s;
        bool seen = false;
        while (!seen && Clock::now() < until && sim.running()) {
            if (ready_on_stderr)
                seen = sim.wait_for_err(std::regex(ready), 100ms).has_value();
            else if (slurp(dir_ / "out").find(ready) != std::string::npos)
                seen = true;
            else
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(seen) << "never saw: " << ready << "\n" << sim.err();
        if (signals.size() > 1) sim.signal(SIGSTOP);
        for (int sig : signals) sim.signal(sig);
        if (signals.size() > 1) sim.signal(SIGCONT);
        ProgramResult r;
        r.status = sim.wait(30s);
        r.err = sim.err();
        r.out = slurp(dir_ / "out");
        return r;
    }
};

TEST_F(Interrupt, EachStopSignalEndsTheRunWithItsOutputsWhole) {
    const std::string image = duoradio_image();
    const struct {
        const char* name;
        std::vector<std::string> boards;
        std::vector<std::string> stop_lines;  // on stderr, for each board
    } setups[] = {
        {"one board", {image}, {"; stopped: interrupted\n"}},
        {"a bench", {"--board", "a=" + image, "--board", "b=" + image + ",start=0.2"},
         {"\nduoradio-sim: a: stopped at [0-9.]+ s: interrupted\n", "\nduoradio-sim: b: stopped at [0-9.]+ s: interrupted\n"}},
    };
    const struct {
        const char* name;
        int sig;
    } signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& setup : setups) {
        for (const auto& sig : signals) {
            SCOPED_TRACE(std::string(setup.name) + ", " + sig.name);
            for (const char* f : {"t.jsonl", "v.vcd", "v.gtkw", "t.svg", "air.pcap", "r.log"}) fs::remove(dir_ / f);
            // Every event written: the run goes at about 10x real time, and ends long after the signal.
            std::vector<std::string> args = {"--seconds", "1000",
                                             "--trace", (dir_ / "t.jsonl").string(), "--vcd", (dir_ / "v.vcd").string(),
                                             "--timeline", (dir_ / "t.svg").string(), "--pcap", (dir_ / "air.pcap").string(),
                                             "--radio-log", (dir_ / "r.log").string()};
            args.insert(args.end(), setup.boards.begin(), setup.boards.end());
            // Past the radios' set-up (their SPI traffic in every file), long before the end.
            const ProgramResult r = interrupt(args, "Nach rxon()", false, {sig.sig});
            EXPECT_EQ(r.status, 130) << r.err;
            for (const std::string& line : setup.stop_lines)
                EXPECT_TRUE(std::regex_search(r.err, std::regex(line))) << line << "\n" << r.err;
            // The trace: whole lines, in time order, up to the time reached.
            const std::string trace = slurp(dir_ / "t.jsonl");
            ASSERT_FALSE(trace.empty());
            EXPECT_EQ(trace.back(), '\n');
            const auto events = read_trace(dir_ / "t.jsonl");
            ASSERT_GT(events.size(), 1000u);
            for (std::size_t i = 1; i < events.size(); ++i) ASSERT_GE(events[i].time, events[i - 1].time) << i;
            EXPECT_LT(events.back().time, 1000 * sim::kPicosPerSecond);
            // The VCD: its header, stamps that increase, and a last stamp at the end.
            const std::string vcd_text = slurp(dir_ / "v.vcd");
            EXPECT_NE(vcd_text.find("$enddefinitions $end"), std::string::npos);
            const Vcd vcd = read_vcd(dir_ / "v.vcd");
            EXPECT_TRUE(vcd.stamps_increase);
            EXPECT_GE(vcd.last_stamp, sim::to_ns(events.back().time));
            EXPECT_TRUE(fs::exists(dir_ / "v.gtkw"));
            EXPECT_TRUE(xml_well_formed(slurp(dir_ / "t.svg")));
            std::size_t frames = 0;
            EXPECT_TRUE(pcap_whole(slurp(dir_ / "air.pcap"), frames));
            const std::string log = slurp(dir_ / "r.log");
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), '\n');
        }
    }
}

// The waits before the run: for a terminal on the pty (its link removed) and for a
// debugger. One signal ends the program cleanly with its summary; a second one pending
// with it ends it at once, without a summary, the link removed all the same.
TEST_F(Interrupt, WaitsEndAndASecondSignalEndsAtOnce) {
    const std::string image = duoradio_image();
    const std::string link = (dir_ / "tty").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* ready;  // on stderr, or "Welcome" on the console (stdout)
        std::vector<int> signals;
        bool summary;
    } cases[] = {
        {"waiting for a terminal", {"--serial", "pty", "--serial-link", link, image}, "waiting for a terminal", {SIGINT}, true},
        {"a bench waiting for a terminal",
         {"--serial", "pty", "--serial-link", link, "--board", "a=" + image, "--board", "b=" + image},
         "waiting for a terminal", {SIGTERM}, true},
        {"waiting for a debugger", {"--gdb", "0", image}, "waiting for a debugger", {SIGINT}, true},
        {"twice while waiting for a terminal", {"--serial", "pty", "--serial-link", link, image}, "waiting for a terminal",
         {SIGINT, SIGTERM}, false},
        {"twice while running", {"--realtime", "--seconds", "60", image}, "Welcome", {SIGHUP, SIGINT}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = interrupt(c.args, c.ready, std::string(c.ready) != "Welcome", c.signals);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(r.err.find("stopped") != std::string::npos, c.summary) << r.err;
        EXPECT_EQ(r.err.find("interrupted") != std::string::npos, c.summary) << r.err;
        struct stat st {};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is left";
    }
}

// A signal the program was started with ignored (nohup's SIGHUP) stays ignored: the run goes
// on to its end; the others still end it.
TEST_F(Interrupt, ASignalIgnoredAtTheStartStaysIgnored) {
    const std::vector<std::string> nohup = {"sh", "-c", "trap '' HUP && exec \"$0\" \"$@\""};
    const struct {
        const char* name;
        int sig;
        int status;
        const char* stop;
    } cases[] = {{"SIGHUP, ignored", SIGHUP, 0, "stopped: time reached"}, {"SIGINT", SIGINT, 130, "stopped: interrupted"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult r = interrupt({"--realtime", "--seconds", "1.5", duoradio_image()}, "Welcome", false, {c.sig}, nohup);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.stop), std::string::npos) << r.err;
    }
}

}  // namespace
