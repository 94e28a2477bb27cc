// GDB remote serial protocol: packets $data#cs acknowledged with '+' until the debugger
// asks for no-ack mode; registers in the order of the target description below (r0-r12,
// sp, lr, pc, xpsr, 32 bits little-endian each); software breakpoints as Z0/z0 kept by
// the board, so the image in memory never changes.
#include "sim/tools/gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace sim {
namespace {

constexpr std::size_t kPacketSize = 0x4000;  // what we accept; told in qSupported
constexpr std::size_t kMaxMemory = 0x2000;   // bytes per m reply (hex doubles it)

constexpr const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "  <architecture>arm</architecture>\n"
    "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "    <reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "    <reg name=\"r1\" bitsize=\"32\"/>\n"
    "    <reg name=\"r2\" bitsize=\"32\"/>\n"
    "    <reg name=\"r3\" bitsize=\"32\"/>\n"
    "    <reg name=\"r4\" bitsize=\"32\"/>\n"
    "    <reg name=\"r5\" bitsize=\"32\"/>\n"
    "    <reg name=\"r6\" bitsize=\"32\"/>\n"
    "    <reg name=\"r7\" bitsize=\"32\"/>\n"
    "    <reg name=\"r8\" bitsize=\"32\"/>\n"
    "    <reg name=\"r9\" bitsize=\"32\"/>\n"
    "    <reg name=\"r10\" bitsize=\"32\"/>\n"
    "    <reg name=\"r11\" bitsize=\"32\"/>\n"
    "    <reg name=\"r12\" bitsize=\"32\"/>\n"
    "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "    <reg name=\"lr\" bitsize=\"32\"/>\n"
    "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "    <reg name=\"xpsr\" bitsize=\"32\"/>\n"
    "  </feature>\n"
    "</target>\n";

constexpr char kHex[] = "0123456789abcdef";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_hex8(std::string& s, unsigned b) {
    s += kHex[(b >> 4) & 0xF];
    s += kHex[b & 0xF];
}

void put_word_le(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) put_hex8(s, (v >> (8 * i)) & 0xFF);
}

// Parses hex digits at s[pos...] up to a non-hex character; advances pos.
bool parse_hex(const std::string& s, std::size_t& pos, std::uint64_t& out) {
    const std::size_t begin = pos;
    out = 0;
    while (pos < s.size() && hex_digit(s[pos]) >= 0 && pos - begin < 16) out = out * 16 + hex_digit(s[pos++]);
    return pos > begin;
}

bool expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

bool decode_hex_bytes(const std::string& s, std::size_t pos, std::size_t count, std::vector<std::uint8_t>& out) {
    if (s.size() - pos != 2 * count) return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int hi = hex_digit(s[pos + 2 * i]), lo = hex_digit(s[pos + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

std::uint32_t word_le(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string hex_text(const std::string& text) {
    std::string s;
    for (unsigned char c : text) put_hex8(s, c);
    return s;
}

}  // namespace

GdbServer::GdbServer(DebugTarget& target, Options options) : target_(target), opt_(options) {}

GdbServer::~GdbServer() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::listen(std::uint16_t port, std::string* error) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another interface
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
        if (error) *error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

int GdbServer::getc_blocking() {
    if (!inbuf_.empty()) {
        const int c = static_cast<unsigned char>(inbuf_.front());
        inbuf_.erase(inbuf_.begin());
        return c;
    }
    unsigned char c;
    for (;;) {
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool GdbServer::read_packet(std::string& packet) {
    for (;;) {
        int c = getc_blocking();
        if (c < 0) return false;
        if (c != '$') continue;  // acks, and a 0x03 that came after the target stopped
        std::string raw;
        unsigned sum = 0;
        while ((c = getc_blocking()) >= 0 && c != '#') {
            raw += static_cast<char>(c);
            sum += static_cast<unsigned>(c);
        }
        const int h = c < 0 ? -1 : getc_blocking();
        const int l = h < 0 ? -1 : getc_blocking();
        if (l < 0) return false;
        if (hex_digit(static_cast<char>(h)) * 16 + hex_digit(static_cast<char>(l)) != static_cast<int>(sum & 0xFF)) {
            if (ack_) ::send(fd_, "-", 1, MSG_NOSIGNAL);
            continue;
        }
        if (ack_) ::send(fd_, "+", 1, MSG_NOSIGNAL);
        // Binary data (X) escapes '#', '$', '}' and '*' as '}' followed by the byte ^ 0x20.
        packet.clear();
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '}' && i + 1 < raw.size()) packet += static_cast<char>(raw[++i] ^ 0x20);
            else packet += raw[i];
        }
        return true;
    }
}

void GdbServer::send_packet(const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    std::string out = "$" + body + "#";
    put_hex8(out, sum & 0xFF);
    for (;;) {
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (!ack_) return;
        // Wait for the acknowledgement; a '-' asks for the packet again.
        int c;
        while ((c = getc_blocking()) >= 0 && c != '+' && c != '-') {
            if (c == '$') {  // the debugger went on without acking: keep what it sent
                inbuf_.insert(inbuf_.begin(), '$');
                return;
            }
        }
        if (c != '-') return;
    }
}

bool GdbServer::interrupted() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            lost_ = true;
            return true;
        }
        bool brk = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == 0x03) brk = true;
            else inbuf_ += buf[i];
        }
        if (brk) return true;
    }
    return false;
}

std::string GdbServer::stop_reply(DebugTarget::Stop stop) {
    switch (stop) {
    case DebugTarget::Stop::Halted:
        if (halted_) return "X0b";  // resumed after the board halted: it is gone
        halted_ = true;
        send_packet("O" + hex_text("board halted: " + target_.halt_reason() + "\n"));
        return "S0b";
    default:
        return "S05";
    }
}

std::string GdbServer::run() {
    for (;;) {
        if (target_.now() >= opt_.end) {
            ended_ = true;
            return "W00";
        }
        const Picos until = opt_.end - target_.now() > opt_.slice ? target_.now() + opt_.slice : opt_.end;
        const DebugTarget::Stop stop = target_.resume(until);
        if (stop != DebugTarget::Stop::Reached) return stop_reply(stop);
        if (interrupted()) return lost_ ? std::string() : "S02";
    }
}

std::string GdbServer::handle(const std::string& p, bool& quit) {
    quit = false;
    if (p.empty()) return "";
    std::size_t pos = 1;
    std::uint64_t a = 0, b = 0;
    switch (p[0]) {
    case '?':
        return ended_ ? "W00" : "S05";
    case 'g': {
        std::string s;
        for (unsigned n = 0; n < DebugTarget::kRegisterCount; ++n) put_word_le(s, target_.read_register(n));
        return s;
    }
    case 'G': {
        std::vector<std::uint8_t> bytes;
        if (!decode_hex_bytes(p, 1, 4 * DebugTarget::kRegisterCount, bytes)) return "E01";
        for (unsigned n = 0; n < DebugTarget::kRegisterCount; ++n) target_.write_register(n, word_le(bytes, 4 * n));
        return "OK";
    }
    case 'p': {
        if (!parse_hex(p, pos, a)) return "E01";
        if (a >= DebugTarget::kRegisterCount) return "E01";
        std::string s;
        put_word_le(s, target_.read_register(static_cast<unsigned>(a)));
        return s;
    }
    case 'P': {
        std::vector<std::uint8_t> bytes;
        if (!parse_hex(p, pos, a) || !expect(p, pos, '=') || a >= DebugTarget::kRegisterCount ||
            !decode_hex_bytes(p, pos, 4, bytes))
            return "E01";
        target_.write_register(static_cast<unsigned>(a), word_le(bytes, 0));
        return "OK";
    }
    case 'm': {
        if (!parse_hex(p, pos, a) || !expect(p, pos, ',') || !parse_hex(p, pos, b)) return "E01";
        std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(b, kMaxMemory));
        if (a > 0xFFFFFFFFu || !target_.read_memory(static_cast<std::uint32_t>(a), bytes.data(), bytes.size()))
            return "E01";
        std::string s;
        for (auto v : bytes) put_hex8(s, v);
        return s;
    }
    case 'M':
    case 'X': {
        if (!parse_hex(p, pos, a) || !expect(p, pos, ',') || !parse_hex(p, pos, b) || !expect(p, pos, ':'))
            return "E01";
        std::vector<std::uint8_t> bytes;
        if (p[0] == 'M') {
            if (!decode_hex_bytes(p, pos, b, bytes)) return "E01";
        } else {
            if (p.size() - pos != b) return "E01";
            bytes.assign(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end());
        }
        if (b == 0) return "OK";  // the debugger probing for X
        if (a > 0xFFFFFFFFu || !target_.write_memory(static_cast<std::uint32_t>(a), bytes.data(), bytes.size()))
            return "E01";
        return "OK";
    }
    case 'Z':
    case 'z': {
        // Z0 software and Z1 hardware breakpoints are the same to a simulator.
        if (p.size() < 2 || (p[1] != '0' && p[1] != '1')) return "";
        pos = 2;
        if (!expect(p, pos, ',') || !parse_hex(p, pos, a) || a > 0xFFFFFFFFu) return "E01";
        const auto addr = static_cast<std::uint32_t>(a & ~1u);
        if (p[0] == 'Z') {
            if (breakpoints_.insert(addr).second) target_.set_breakpoint(addr);
        } else if (breakpoints_.erase(addr) != 0) {
            target_.clear_breakpoint(addr);
        }
        return "OK";
    }
    case 's':
    case 'c':
    case 'S':
    case 'C': {
        // C/S carry a signal for the target first ("C0b;addr"): a board has no signals.
        if (p[0] == 'C' || p[0] == 'S') {
            pos = p.find(';');
            pos = pos == std::string::npos ? p.size() : pos + 1;
        }
        if (parse_hex(p, pos, a)) target_.write_register(DebugTarget::kPc, static_cast<std::uint32_t>(a));
        if (ended_) return "W00";
        if (p[0] == 'c' || p[0] == 'C') return run();
        return stop_reply(target_.step());
    }
    case 'H':
    case 'T':
        return "OK";
    case 'k':
        outcome_ = Outcome::Killed;
        quit = true;
        return "";
    case 'D':
        outcome_ = Outcome::Detached;
        quit = true;
        return "OK";
    case 'q':
        if (p.rfind("qSupported", 0) == 0) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+", kPacketSize);
            return buf;
        }
        if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
            pos = std::strlen("qXfer:features:read:target.xml:");
            if (!parse_hex(p, pos, a) || !expect(p, pos, ',') || !parse_hex(p, pos, b)) return "E01";
            const std::string xml = kTargetXml;
            if (a >= xml.size()) return "l";
            const std::string chunk = xml.substr(a, std::min<std::uint64_t>(b, kPacketSize - 8));
            return (a + chunk.size() >= xml.size() ? "l" : "m") + chunk;
        }
        if (p.rfind("qXfer:", 0) == 0) return "E00";
        if (p == "qAttached") return "1";
        if (p.rfind("qSymbol", 0) == 0) return "OK";
        if (p.rfind("qRcmd,", 0) == 0) {
            // monitor time: the simulated time, which a debugger cannot see otherwise.
            std::string cmd;
            for (std::size_t i = 6; i + 1 < p.size(); i += 2)
                cmd += static_cast<char>(hex_digit(p[i]) * 16 + hex_digit(p[i + 1]));
            if (cmd != "time") return hex_text("monitor commands: time\n");
            char buf[64];
            std::snprintf(buf, sizeof buf, "simulated time %.9f s\n",
                          static_cast<double>(target_.now()) / static_cast<double>(kPicosPerSecond));
            return hex_text(buf);
        }
        return "";
    case 'Q':
        if (p == "QStartNoAckMode") {
            send_packet("OK");
            ack_ = false;
            return std::string(1, '\0');  // already answered
        }
        return "";
    default:
        return "";  // not supported: the debugger falls back (vCont, vFile, ...)
    }
}

GdbServer::Outcome GdbServer::serve() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    do fd_ = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return Outcome::Disconnected;
    ::close(listen_fd_);  // one debugger per run
    listen_fd_ = -1;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    outcome_ = Outcome::Disconnected;
    std::string packet;
    while (!lost_ && read_packet(packet)) {
        bool quit = false;
        const std::string reply = handle(packet, quit);
        if (lost_) break;
        if (reply.size() != 1 || reply[0] != '\0') {
            if (!(quit && outcome_ == Outcome::Killed)) send_packet(reply);
        }
        if (quit) break;
    }
    // A debugger that leaves takes its breakpoints with it; the run goes on without them.
    for (auto addr : breakpoints_) target_.clear_breakpoint(addr);
    breakpoints_.clear();
    ::close(fd_);
    fd_ = -1;
    if (ended_ && outcome_ == Outcome::Disconnected) return Outcome::Ended;
    return outcome_;
}

}  // namespace sim
