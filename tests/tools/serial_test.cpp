// The console on a pseudo-terminal, read by real terminal clients: a termios reader as
// any terminal program opens a serial port, and picocom. Both get the console bytes
// unchanged; they arrive at the USART's pace (a frame, 10 bit times, per byte), and with
// --realtime the board's pauses show in wall time. Timing is checked only from below and
// against the moment the reader opened the port, before which the simulator sends
// nothing: a loaded machine makes a byte, or the reader, later, never earlier.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <future>

#include "sim/periph/usart_events.h"
#include "sim/tools/serial_pty.h"

#include "tools_support.h"

namespace {

using namespace tools_test;

struct Received {
    std::string bytes;
    Clock::time_point opened;             // just before the port was opened
    std::vector<Clock::time_point> when;  // arrival of each byte
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Opens the port as a terminal program does (raw, 8N1 at `speed`) and reads until the
// simulator closes it, or until `limit` bytes have come (then it closes the port early).
Received termios_reader(const std::string& path, speed_t speed = B9600, std::size_t limit = ~std::size_t{0}) {
    Received r;
    r.opened = Clock::now();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return r;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, speed);
    ::tcsetattr(fd, TCSANOW, &t);
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until && r.bytes.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - r.bytes.size()));
        if (n <= 0) break;  // EOF or EIO: the simulator closed its side
        const auto now = Clock::now();
        for (ssize_t i = 0; i < n; ++i) r.when.push_back(now);
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

// picocom at 9600 baud, as a user would start it, with its output captured.
Received picocom_reader(const std::string& path, const fs::path& dir) {
    Received r;
    r.opened = Clock::now();
    Child c({"picocom", "-b", "9600", "-q", "-x", "3000", path}, dir / "picocom");
    c.wait(60s);
    r.bytes = slurp(dir / "picocom");
    return r;
}

class SerialPty : public DirTest {
protected:
    // Runs the simulator with --serial pty and the client on the path it names; expects
    // a normal end with every byte read.
    Received run(const std::vector<std::string>& options, const std::function<Received(const std::string&)>& client) {
        Received r = run_any(options, client, duoradio_image());
        EXPECT_EQ(status_, 0) << err_;
        EXPECT_EQ(err_.find("were not read"), std::string::npos) << err_;
        return r;
    }
    // The same for any outcome: exit status in status_, stderr in err_, and the time
    // from the client's end to the simulator's in ended_after_client_.
    Received run_any(const std::vector<std::string>& options, const std::function<Received(const std::string&)>& client,
                     const std::string& image) {
        std::vector<std::string> argv = {sim_program(), "--serial", "pty", "--trace", (dir_ / "trace").string()};
        // These readers read until the port closes: none is held open for them after the run.
        if (std::find(options.begin(), options.end(), "--serial-hold") == options.end())
            argv.insert(argv.end(), {"--serial-hold", "0"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(image);
        Child sim(argv, dir_ / "console");
        const auto m = sim.wait_for_err(std::regex("waiting for a terminal on (/dev/pts/[0-9]+)"), 20s);
        if (!m) {
            ADD_FAILURE() << "no pseudo-terminal named: " << sim.err();
            return {};
        }
        path_ = (*m)[1];
        Received r = client(path_);
        const auto client_end = Clock::now();
        status_ = sim.wait(120s);
        ended_after_client_ = seconds_between(client_end, Clock::now());
        err_ = sim.err();
        console_ = slurp(dir_ / "console");
        return r;
    }

    // Simulated end time of each console byte, from the trace.
    std::vector<sim::Picos> console_times() {
        std::vector<sim::Picos> t;
        for (const auto& e : read_trace(dir_ / "trace"))
            if (e.type == "console") t.push_back(e.time);
        return t;
    }

    std::string console_, err_, path_;
    int status_ = -1;
    double ended_after_client_ = 0;
};

TEST_F(SerialPty, TerminalClientsGetTheConsoleUnchanged) {
    struct Client {
        const char* name;
        const char* program;  // must be installed
        std::function<Received(const std::string&, const fs::path&)> read;
    } clients[] = {{"termios reader", nullptr, [](const std::string& p, const fs::path&) { return termios_reader(p); }},
                   {"picocom", "picocom", picocom_reader}};
    for (const Client& c : clients) {
        SCOPED_TRACE(c.name);
        if (c.program) require_program(c.program);
        const Received r = run({"--seconds", "1"}, [&](const std::string& p) { return c.read(p, dir_); });
        ASSERT_GT(console_.size(), 300u);
        // picocom may add its own line after the console when the port closes.
        EXPECT_EQ(r.bytes.substr(0, console_.size()), console_);
    }
}

// The run's summary gives the wall time of the run, not of the wait for a terminal: a
// terminal that comes 1.5 s late leaves the run's 1 s (about 0.1 s of wall time) well
// under that.
TEST_F(SerialPty, TheWaitForATerminalIsNotPartOfTheRunsWallTime) {
    run({"--seconds", "1", "--no-realtime"}, [](const std::string& p) {
        std::this_thread::sleep_for(1500ms);
        return termios_reader(p);
    });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err_, m, std::regex("simulated 1\\.000000 s in ([0-9.]+) s wall time"))) << err_;
    EXPECT_LT(std::stod(m[1]), 1.0) << err_;
}

// At 9600 baud a frame is 1.042 ms: byte k cannot arrive before k frames after the port
// opened, although the simulator produces the bytes much faster; nor much later: the last
// of about 870 bytes (0.9 s of frames) within a quarter more and 0.25 s of scheduling
// delay, where twice the frame time would take 1.8 s.
TEST_F(SerialPty, BytesArriveAtTheUsartPace) {
    const Received r = run({"--seconds", "1.5", "--no-realtime"}, [](const std::string& p) { return termios_reader(p); });
    ASSERT_EQ(r.bytes, console_);
    ASSERT_GT(r.bytes.size(), 800u);
    const double frame_s = 10.0 / 9600.0;
    for (std::size_t k = 0; k < r.when.size(); ++k) {
        const double at = seconds_between(r.opened, r.when[k]);
        ASSERT_GE(at, 0.99 * frame_s * static_cast<double>(k)) << "byte " << k << " of " << r.when.size();
    }
    const double all = frame_s * static_cast<double>(r.when.size());
    EXPECT_LT(seconds_between(r.opened, r.when.back()), 1.25 * all + 0.25) << r.when.size() << " bytes";
}

// --realtime: the 100 ms pause after the GPIOB lines and the 500 ms one in listener_init
// show in wall time. Every byte arrives no earlier after the port opened than it was sent
// after the first byte in simulated time, so the bytes after each pause come late enough.
TEST_F(SerialPty, RealtimeKeepsTheBoardsPauses) {
    const Received r = run({"--seconds", "0.8", "--realtime"}, [](const std::string& p) { return termios_reader(p); });
    ASSERT_EQ(r.bytes, console_);
    const auto sim_t = console_times();
    ASSERT_EQ(sim_t.size(), r.bytes.size());
    int pauses = 0;
    for (std::size_t k = 1; k < sim_t.size(); ++k)
        if (static_cast<double>(sim_t[k] - sim_t[k - 1]) / 1e12 >= 0.05) ++pauses;
    EXPECT_EQ(pauses, 2);
    for (std::size_t k = 0; k < sim_t.size(); ++k) {
        const double sim_s = static_cast<double>(sim_t[k] - sim_t[0]) / 1e12;
        ASSERT_GE(seconds_between(r.opened, r.when[k]), sim_s - 0.001) << "byte " << k;
    }
}

// A terminal that reads a little and leaves while the console has kilobytes to go: the
// simulator ends (non-blocking writes, bounded drain) and counts every byte nobody read,
// also past the line discipline's 4 KB. paketprobe1 prints about 5.8 KB in 11 s.
TEST_F(SerialPty, TerminalThatLeavesEarlyEndsTheRunWithTheRightCount) {
    const Received r = run_any({"--seconds", "11", "--no-realtime"},
                               [](const std::string& p) { return termios_reader(p, B9600, 200); },
                               std::string(DUORADIO_FIRMWARE_DIR) + "/paketprobe1.elf");
    EXPECT_EQ(status_, 0) << err_;
    ASSERT_EQ(r.bytes.size(), 200u);
    ASSERT_GT(console_.size(), 5000u);
    EXPECT_EQ(r.bytes, console_.substr(0, 200));
    // The rest leaves at the USART's pace after the client went; then at most the 2 s drain.
    const double pace = 10.0 / 9600.0 * static_cast<double>(console_.size() - 200);
    EXPECT_LT(ended_after_client_, pace + 2.0 + 10.0) << "no end in sight after the terminal left";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err_, m, std::regex("([0-9]+) console bytes on " + path_ + " were not read"))) << err_;
    EXPECT_EQ(std::stoul(m[1]), console_.size() - 200);
}

// No terminal: the wait sleeps (POLLHUP makes poll return at once, so a poll loop would
// spin) and --serial-wait ends it with a clear message and exit status 4.
TEST_F(SerialPty, WaitingForATerminalSleepsAndGivesUp) {
    Child sim({sim_program(), "--serial", "pty", "--serial-wait", "3", "--seconds", "1", duoradio_image()}, dir_ / "out");
    ASSERT_TRUE(sim.wait_for_err(std::regex("waiting for a terminal on /dev/pts/[0-9]+.*giving up after 3 s"), 20s))
        << sim.err();
    const double cpu_before = sim.cpu_seconds();
    std::this_thread::sleep_for(2s);
    const double cpu_waiting = sim.cpu_seconds() - cpu_before;
    EXPECT_LT(cpu_waiting, 0.2) << "CPU seconds used in 2 s of waiting";
    EXPECT_EQ(sim.wait(30s), 4) << sim.err();
    EXPECT_NE(sim.err().find("no terminal opened the pty within 3 s"), std::string::npos) << sim.err();
    EXPECT_TRUE(slurp(dir_ / "out").empty());
}

// --serial-link: a stable name for the pty while the run lasts, gone afterwards; a
// terminal at another baud rate than the console's is named in a warning.
TEST_F(SerialPty, LinkNamesThePtyAndAWrongBaudRateIsNamed) {
    const fs::path link = dir_ / "board-console";
    const Received r = run({"--seconds", "1", "--serial-link", link.string()},
                           [&](const std::string& p) {
                               EXPECT_EQ(fs::read_symlink(link).string(), p);
                               return termios_reader(link.string(), B115200);
                           });
    EXPECT_EQ(r.bytes, console_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
    EXPECT_NE(err_.find("is set to 115200 baud but the console sends at 9600 baud"), std::string::npos) << err_;

    run({"--seconds", "1"}, [](const std::string& p) { return termios_reader(p, B9600); });
    EXPECT_EQ(err_.find("baud but the console"), std::string::npos) << err_;
}

// A program on a terminal of its own, as a user starts it in a terminal window: what the
// terminal shows, keys typed into it, its exit status.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::setenv("TERM", "dumb", 1);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;
    ~OnTerminal() {
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(-pid_, SIGKILL);  // the session forkpty made, the program's children too
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    void type(const std::string& keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
        for (const auto until = Clock::now() + timeout; Clock::now() < until;)
            if (screen_.find(text) != std::string::npos || !read(100)) break;
        return screen_.find(text) != std::string::npos;
    }
    // Exit status, or -1 when it had to be killed (time up) or died of a signal.
    int wait(std::chrono::milliseconds timeout) {
        if (status_ == kRunning) status_ = wait_for_exit(pid_, timeout, [this](int ms) { return read(ms); });
        while (read(0)) {
        }
        return status_;
    }
    const std::string& screen() const { return screen_; }

private:
    static constexpr int kRunning = -2;
    bool read(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (master_ < 0 || ::poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return false;  // EIO: the program and its children have closed the terminal
        screen_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = kRunning;
    std::string screen_;
};

// The console as a user opens it: the simulator (its run paced to wall time, the default)
// with a stable link, and make console on that link in a terminal of its own. The
// simulator keeps the pty open after the run until the terminal closes it, so picocom
// shows the console and, when the user quits it (Ctrl-A Ctrl-X), ends without an error,
// and make with it. Without the hold (--serial-hold 0) picocom finds its port gone:
// "FATAL: read zero bytes from port", and make fails.
TEST_F(SerialPty, MakeConsoleEndsCleanlyAfterTheRun) {
    require_program("picocom");
    require_program("make");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool clean;
    } cases[] = {{"held until the terminal closes it", {}, true}, {"closed at the run's end", {"--serial-hold", "0"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = dir_ / "console-link";
        std::vector<std::string> argv = {sim_program(), "--serial", "pty", "--serial-link", link.string(), "--seconds", "1"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(duoradio_image());
        Child sim(argv, dir_ / "console");
        ASSERT_TRUE(sim.wait_for_err(std::regex("waiting for a terminal"), 20s)) << sim.err();
        OnTerminal make({"make", "--no-print-directory", "-s", "-C", DUORADIO_SOURCE_DIR, "console",
                         "CONSOLE_PORT=" + link.string()});
        EXPECT_TRUE(make.wait_for("Initialisieren GPIOB...fertig", 30s)) << make.screen();
        if (c.clean) {
            ASSERT_TRUE(sim.wait_for_err(std::regex("the run is over; " + link.string() +
                                                    " stays open until the terminal closes it"),
                                         30s))
                << sim.err();
            EXPECT_TRUE(sim.running()) << "the simulator holds the pty for its terminal";
            make.type("\x01\x18");  // Ctrl-A Ctrl-X: picocom's exit
        }
        EXPECT_EQ(make.wait(30s) == 0, c.clean) << make.screen();
        EXPECT_EQ(make.screen().find("FATAL") == std::string::npos, c.clean) << make.screen();
        EXPECT_EQ(sim.wait(30s), 0) << sim.err();
        // Paced to wall time by default: the 1 s run took about 1 s.
        std::smatch m;
        const std::string err = sim.err();
        ASSERT_TRUE(std::regex_search(err, m, std::regex("simulated 1\\.000000 s in ([0-9.]+) s wall time"))) << err;
        EXPECT_GT(std::stod(m[1]), 0.95) << err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
    }
}

// The same in-process, past what the kernel holds for a pty (the line discipline's 4 KB
// and the tty buffers behind it): 200 KB of console at 4 Mbaud to a terminal that takes
// 100 bytes and leaves. A blocking master would hang in write() for good; finish() must
// end within the drain time and count every byte but those 100.
// The pty writer in-process: 4 Mbaud (bytes due 2.5 us apart) and a 0.5 s drain.
class SerialPtyWriter : public ::testing::Test {
protected:
    SerialPtyWriter() : pty_(options()) {}
    static sim::SerialPty::Options options() {
        sim::SerialPty::Options o;
        o.baud = 4'000'000;
        o.drain = std::chrono::milliseconds(500);
        return o;
    }
    void SetUp() override { ASSERT_NO_THROW(pty_.open()); }
    // n console bytes, back to back.
    void feed(std::size_t n) {
        const sim::Picos frame = sim::periods(10, options().baud);
        for (std::size_t i = 0; i < n; ++i) {
            const sim::Picos end = static_cast<sim::Picos>(i + 1) * frame;
            pty_.on_event(sim::Event{end, sim::ConsoleByte{static_cast<std::uint8_t>('a' + i % 26), end - frame, end}});
        }
    }
    sim::SerialPty pty_;
};

TEST_F(SerialPtyWriter, ATerminalThatLeavesNeverHoldsTheEnd) {
    sim::SerialPty& pty = pty_;
    std::thread terminal([path = pty.path()] { termios_reader(path, B9600, 100); });
    ASSERT_TRUE(pty.wait_for_terminal(std::chrono::milliseconds(10000)));
    constexpr std::size_t kBytes = 200'000;
    feed(kBytes);
    terminal.join();
    // A watchdog: a hang must fail the test, not stop the suite.
    std::promise<std::size_t> done;
    auto result = done.get_future();
    std::thread end([&] { done.set_value(pty.finish()); });
    if (result.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "finish() still waiting 30 s after the terminal left";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    end.join();
    EXPECT_EQ(result.get(), kBytes - 100);
}

// A terminal that keeps reading, but slowly (a byte every 20 ms): the end still comes
// within the drain time after the last byte was due, and every byte is either read by it
// or counted as not read.
TEST_F(SerialPtyWriter, ASlowTerminalDoesNotStretchTheEnd) {
    sim::SerialPty& pty = pty_;
    std::atomic<std::size_t> taken{0};
    std::thread terminal([path = pty.path(), &taken] {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return;
        char c;
        while (::read(fd, &c, 1) == 1) {
            ++taken;
            std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
    });
    ASSERT_TRUE(pty.wait_for_terminal(std::chrono::milliseconds(10000)));
    constexpr std::size_t kBytes = 2000;  // 40 s for this reader
    feed(kBytes);
    const auto start = Clock::now();
    const std::size_t unread = pty.finish();
    EXPECT_LT(seconds_between(start, Clock::now()), 0.5 + 1.5) << "drain 0.5 s, and a margin for a loaded host";
    pty.close();  // the reader's end
    terminal.join();
    EXPECT_GT(unread, 1000u);
    EXPECT_EQ(unread + taken, kBytes);
}

// A realtime run held up for a second (SIGSTOP, as a suspended job or a stalled host)
// carries on from there and says how far it fell behind.
TEST(Realtime, AHeldRunSaysHowFarItFellBehind) {
    const fs::path dir = test_dir("realtime_held");
    Child sim({sim_program(), "--realtime", "--seconds", "1.5", duoradio_image()}, dir / "out");
    std::this_thread::sleep_for(400ms);
    sim.signal(SIGSTOP);
    std::this_thread::sleep_for(1s);
    sim.signal(SIGCONT);
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sim.err(), m,
                                  std::regex("--realtime fell behind the wall clock (once|[0-9]+ times), ([0-9.]+) s in all")))
        << sim.err();
    // The firmware's 500 ms delay_ms may absorb part of the second: the board was ahead.
    EXPECT_GE(std::stod(m[2]), 0.3);
    fs::remove_all(dir);
}

// --realtime names how far a run fell behind: a stop longer than the slack is counted,
// not made up for in a burst.
TEST(RealtimePacer, ReportsHowFarItFellBehind) {
    sim::RealtimePacer pacer(std::chrono::milliseconds(50));
    pacer.start(0);
    pacer.wait_for(10 * sim::kPicosPerMs);
    EXPECT_EQ(pacer.lag().times, 0u);
    std::this_thread::sleep_for(300ms);  // the host stalls: 0.3 s of wall time, 10 ms simulated
    pacer.wait_for(20 * sim::kPicosPerMs);
    ASSERT_EQ(pacer.lag().times, 1u);
    EXPECT_GE(pacer.lag().longest.count(), 0.25);
    EXPECT_EQ(pacer.lag().longest_at, 20 * sim::kPicosPerMs);
    const auto before = Clock::now();
    pacer.wait_for(30 * sim::kPicosPerMs);  // from the new origin: 10 ms on, not in a burst
    EXPECT_GE(seconds_between(before, Clock::now()), 0.009);
}

}  // namespace
