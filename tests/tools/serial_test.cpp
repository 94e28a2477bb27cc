// The console on a pseudo-terminal, read by real terminal clients: a termios reader as
// any terminal program opens a serial port, and picocom. Both get the console bytes
// unchanged; they arrive at the USART's pace (a frame, 10 bit times, per byte), and with
// --realtime the board's pauses show in wall time. Timing is checked only from below and
// against the moment the reader opened the port, before which the simulator sends
// nothing: a loaded machine makes a byte, or the reader, later, never earlier.
#include <fcntl.h>
#include <termios.h>

#include <functional>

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

// Opens the port as a terminal program does (raw, 9600 8N1) and reads until the
// simulator closes it.
Received termios_reader(const std::string& path) {
    Received r;
    r.opened = Clock::now();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return r;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B9600);
    ::tcsetattr(fd, TCSANOW, &t);
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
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
    // Runs the simulator with --serial pty and the client on the path it names.
    Received run(const std::vector<std::string>& options, const std::function<Received(const std::string&)>& client) {
        std::vector<std::string> argv = {sim_program(), "--serial", "pty", "--trace", (dir_ / "trace").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(duoradio_image());
        Child sim(argv, dir_ / "console");
        const auto m = sim.wait_for_err(std::regex("waiting for a terminal on (/dev/pts/[0-9]+)"), 20s);
        if (!m) {
            ADD_FAILURE() << "no pseudo-terminal named: " << sim.err();
            return {};
        }
        Received r = client((*m)[1]);
        EXPECT_EQ(sim.wait(60s), 0) << sim.err();
        EXPECT_EQ(sim.err().find("were not read"), std::string::npos) << sim.err();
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

    std::string console_;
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

// At 9600 baud a frame is 1.042 ms: byte k cannot arrive before k frames after the port
// opened, although the simulator produces the bytes much faster.
TEST_F(SerialPty, BytesArriveAtTheUsartPace) {
    const Received r = run({"--seconds", "1"}, termios_reader);
    ASSERT_EQ(r.bytes, console_);
    ASSERT_GT(r.bytes.size(), 300u);
    const double frame_s = 10.0 / 9600.0;
    for (std::size_t k = 0; k < r.when.size(); ++k) {
        const double at = seconds_between(r.opened, r.when[k]);
        ASSERT_GE(at, 0.99 * frame_s * static_cast<double>(k)) << "byte " << k << " of " << r.when.size();
    }
}

// --realtime: the 100 ms pause after the GPIOB lines and the 500 ms one in listener_init
// show in wall time. Every byte arrives no earlier after the port opened than it was sent
// after the first byte in simulated time, so the bytes after each pause come late enough.
TEST_F(SerialPty, RealtimeKeepsTheBoardsPauses) {
    const Received r = run({"--seconds", "0.8", "--realtime"}, termios_reader);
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

}  // namespace
