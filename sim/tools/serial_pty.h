// USART2's output on a pseudo-terminal, for any terminal program (picocom, screen,
// minicom). Bytes leave at the USART's own pace in wall time: one frame (10 bit times)
// per byte, or, in real-time mode, at the simulated time each byte left the board.
// The wall clock decides only when a byte is written, never what is simulated.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/core/events.h"

namespace sim {

using WallClock = std::chrono::steady_clock;

// Keeps the run from getting ahead of the wall clock: each event waits until as much
// wall time has passed since start() as simulated time. A stop longer than `slack`
// (a debugger holding the board, a slow stretch) moves the origin instead of
// making up for it in a burst.
class RealtimePacer {
public:
    explicit RealtimePacer(std::chrono::milliseconds slack = std::chrono::milliseconds(200)) : slack_(slack) {}
    void start(Picos now = 0);
    // Waits until simulated time t is due in wall time (or until `stop` says so); returns
    // that wall time.
    WallClock::time_point wait_for(Picos t);
    // Asked while a wait lasts (every 50 ms at most): true ends it at once.
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
    WallClock::time_point due(Picos t) const;

    // How far the run fell behind the wall clock: each stop longer than the slack once.
    struct Lag {
        unsigned times = 0;
        std::chrono::duration<double> total{0}, longest{0};
        Picos longest_at = 0;  // simulated time of the longest
    };
    const Lag& lag() const { return lag_; }

private:
    std::chrono::milliseconds slack_;
    std::function<bool()> stop_;
    Lag lag_;
    WallClock::time_point origin_ = WallClock::now();
    Picos origin_sim_ = 0;
};

class SerialPty {
public:
    struct Options {
        // Real time: each byte when this pacer says its simulated time is due, pauses
        // included. Otherwise one frame after the byte before it.
        const RealtimePacer* realtime = nullptr;
        std::uint32_t baud = 9600;     // until the first byte shows the console's frame time
        std::chrono::milliseconds drain{2000};  // at the end: how long a reader may lag
        std::string link;              // a symlink to the pty made while it is open ("": none)
        std::FILE* log = nullptr;      // warnings (the terminal's baud rate)
    };

    explicit SerialPty(Options options);
    ~SerialPty();
    SerialPty(const SerialPty&) = delete;
    SerialPty& operator=(const SerialPty&) = delete;

    // Creates the pseudo-terminal (raw, 8N1, 9600) with the user's permissions, and the
    // symlink when one is asked for; std::runtime_error with the step that failed.
    void open();
    const std::string& path() const { return path_; }
    // Waits (sleeping between looks) until a terminal program has opened the
    // pseudo-terminal; false when `timeout` ran out first (negative: no limit) or `stop`
    // said so.
    bool wait_for_terminal(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1),
                           const std::function<bool()>& stop = {});

    void on_event(const Event& e);

    // Writes what is queued (paced), then waits for a reader to take it: at most
    // Options::drain after the last byte was due, however the terminal behaves. `at_once`:
    // what is queued is not written, nor waited for. Returns the number of bytes no reader
    // took. The pty stays open for hold() and close().
    std::size_t finish(bool at_once = false);
    // After finish(): whether a terminal still has the pty open.
    bool terminal_open() const;
    // After finish(): keeps the pty open while a terminal has it, at most `limit` (negative:
    // until it closes), reading and dropping what it types; a terminal program whose port
    // stays open to its end quits without an error (picocom: "read zero bytes from port").
    // True when the terminal closed it. `stop` (a Ctrl-C) ends the hold too.
    bool hold(std::chrono::milliseconds limit, const std::function<bool()>& stop = {});
    // Closes the pty and removes the link (the destructor does too).
    void close();

private:
    struct Pending {
        unsigned char byte;
        WallClock::time_point due;
    };
    void writer();
    bool write_byte(unsigned char byte);
    void check_baud();
    std::size_t unread() const;
    std::size_t take_unread();

    Options opt_;
    Picos frame_;  // the last console byte's frame (start bit to end of stop bit)
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Pending> queue_;
    WallClock::time_point last_due_{};
    WallClock::time_point end_by_ = WallClock::time_point::max();  // set by finish()
    bool closing_ = false;
    bool dropping_ = false;       // finish(true): the writer writes no more
    bool stalled_ = false;        // the writer gave up: no reader took a byte for the drain time
    std::uint32_t warned_speed_ = 0;
    WallClock::time_point next_baud_check_{};
    bool linked_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace sim
