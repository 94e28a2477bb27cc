// GDB remote serial protocol server for the simulated Cortex-M4, on 127.0.0.1 only.
// It waits for one debugger, then runs the board in slices of simulated time and polls
// the socket between them, so Ctrl-C (0x03) stops a running target.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "sim/tools/debug_target.h"

namespace sim {

class GdbServer {
public:
    struct Options {
        Picos end = kNever;                  // the run's last simulated time (--seconds)
        Picos slice = 2 * kPicosPerMs;       // simulated time between socket polls
    };
    enum class Outcome { Ended, Detached, Killed, Disconnected };

    GdbServer(DebugTarget& target, Options options);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port) and listens. False with a message.
    bool listen(std::uint16_t port, std::string* error);
    std::uint16_t port() const { return port_; }
    void set_end(Picos end) { opt_.end = end; }

    // Waits for a debugger and serves it until the run ends and the debugger leaves,
    // or it detaches (D), kills (k) or drops the connection.
    Outcome serve();

private:
    bool read_packet(std::string& packet);  // false: connection closed
    void send_packet(const std::string& body);
    std::string handle(const std::string& packet, bool& quit);
    std::string run();                 // continue until a stop; the stop reply
    std::string stop_reply(DebugTarget::Stop stop);
    bool interrupted();                // a 0x03 is waiting on the socket
    int getc_blocking();

    DebugTarget& target_;
    Options opt_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool ack_ = true;
    bool ended_ = false;   // the run reached its end under the debugger
    bool halted_ = false;  // the board halted and the debugger was told
    bool lost_ = false;    // the connection dropped while the target ran
    std::set<std::uint32_t> breakpoints_;
    Outcome outcome_ = Outcome::Disconnected;
    std::string inbuf_;
};

}  // namespace sim
