// GDB remote serial protocol server for the simulated Cortex-M4, on 127.0.0.1 only.
// It waits for one debugger, then runs the board in slices of simulated time and polls
// the socket between them, so Ctrl-C (0x03) stops a running target.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "sim/tools/debug_target.h"

namespace sim {

// The debugger's input taken apart in one pass over each byte, however it arrives:
// packets ($data#cs: checked, unescaped, at most `max_packet` bytes of data kept),
// acknowledgements ('+', '-') and interrupts (0x03 between packets). Memory stays bounded
// whatever is sent: an over-long packet is read to its end and kept as TooLong, and at
// most kMaxQueued packets wait to be answered.
class RspReader {
public:
    enum class Status { Ok, BadChecksum, TooLong };
    struct Packet {
        Status status = Status::Ok;
        std::string data;
    };
    static constexpr std::size_t kMaxQueued = 16;

    explicit RspReader(std::size_t max_packet) : max_(max_packet) {}
    void feed(const char* bytes, std::size_t n);

    bool has_packet() const { return !ready_.empty(); }
    Packet take();
    bool take_interrupt() { return std::exchange(interrupt_, false); }
    char take_ack() { return std::exchange(ack_, '\0'); }  // the last '+' or '-', or 0
    bool in_packet() const { return state_ != State::Idle; }
    std::size_t dropped() const { return dropped_; }  // packets beyond kMaxQueued

private:
    enum class State { Idle, Data, Sum1, Sum2 };
    void finish(bool sum_ok);

    std::size_t max_;
    State state_ = State::Idle;
    std::string data_;
    bool escape_ = false, too_long_ = false;
    unsigned sum_ = 0;
    int sum_hi_ = 0;
    std::deque<Packet> ready_;
    bool interrupt_ = false;
    char ack_ = '\0';
    std::size_t dropped_ = 0;
};

class GdbServer {
public:
    struct Options {
        Picos end = kNever;                  // the run's last simulated time (--seconds)
        Picos slice = 2 * kPicosPerMs;       // simulated time between socket polls
        // Asked while the server waits (for a debugger, for a packet) and between the run's
        // slices: true ends the session (the program's Ctrl-C).
        std::function<bool()> stop;
    };
    // Stopped: Options::stop ended the session.
    enum class Outcome { Ended, Detached, Killed, Disconnected, Stopped };
    static constexpr std::size_t kPacketSize = 0x4000;  // what we accept; told in qSupported

    GdbServer(DebugTarget& target, Options options);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and listens; std::runtime_error with what failed.
    void listen(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    void set_end(Picos end) { opt_.end = end; }

    // Waits for a debugger and serves it until the run ends and the debugger leaves,
    // or it detaches (D), kills (k) or drops the connection.
    Outcome serve();

private:
    bool fill(int timeout_ms);        // reads what the socket has; false: connection gone
    bool wait_readable(int fd);       // until fd has input; false when Options::stop said so first
    bool stop_asked() const { return opt_.stop && opt_.stop(); }
    bool read_packet(RspReader::Packet& packet);  // false: connection closed
    void send_packet(const std::string& body);
    void send_console(const std::string& text);  // 'O' packets
    std::string handle(const std::string& packet, bool& quit);
    std::string handle_query(const std::string& packet);
    std::string handle_monitor(const std::string& command);
    std::string handle_watchpoint(const std::string& packet);
    std::string handle_flash(const std::string& packet);
    std::string run();                 // continue until a stop; the stop reply
    std::string stop_reply(DebugTarget::Stop stop);
    bool interrupted();                // a 0x03 has come (or the connection dropped)

    DebugTarget& target_;
    Options opt_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool ack_ = true;
    bool ended_ = false;   // the run reached its end under the debugger
    bool halted_ = false;  // the board halted and the debugger was told
    bool lost_ = false;    // the connection dropped while the target ran
    bool stopped_ = false; // Options::stop ended the session
    bool interrupt_ = false;  // a 0x03 came while the board was stopped: the next resume stops at once
    std::set<std::uint32_t> breakpoints_;
    std::map<std::pair<int, std::uint64_t>, std::uint32_t> watchpoints_;  // (kind, address): length
    Outcome outcome_ = Outcome::Disconnected;
    RspReader reader_{kPacketSize};
};

}  // namespace sim
