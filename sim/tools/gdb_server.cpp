// GDB remote serial protocol: packets $data#cs acknowledged with '+' until the debugger
// asks for no-ack mode; registers in the order of the target description below (r0-r12,
// sp, lr, pc, xpsr, then msp, psp, primask, basepri, faultmask, control, 32 bits
// little-endian each); software breakpoints as Z0/z0 kept by the board, so the image in
// memory never changes; watchpoints Z2-Z4 as the DWT's four comparators; flash written as
// a debug probe does, through the memory map's flash region and vFlash packets.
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
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

constexpr std::size_t kMaxMemory = 0x1000;      // bytes per m reply (hex doubles it)
constexpr std::size_t kRecvBlock = 64 * 1024;   // one recv()
constexpr std::size_t kPollBudget = 16;         // recv() calls per poll while the board runs
constexpr std::size_t kConsoleChunk = 1024;     // text bytes per 'O' packet

// The order here fixes the numbers that g, G, p and P hand straight to the target: r0-r12 are
// 0-12, sp 13, lr 14, pc 15, xpsr 16, msp 17 and so on to control at 22. A register added or moved
// here must change in DebugTarget's numbering and kRegisterCount as well.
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
    "  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "    <reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
    "    <reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" group=\"system\"/>\n"
    "    <reg name=\"primask\" bitsize=\"32\" group=\"system\"/>\n"
    "    <reg name=\"basepri\" bitsize=\"32\" group=\"system\"/>\n"
    "    <reg name=\"faultmask\" bitsize=\"32\" group=\"system\"/>\n"
    "    <reg name=\"control\" bitsize=\"32\" group=\"system\"/>\n"
    "  </feature>\n"
    "</target>\n";

// Flash in 2 KB pages as the part erases it, its boot alias read-only, and the rest of the
// address space open to the server, which answers for what is mapped.
constexpr const char kMemoryMapXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
    "<memory-map>\n"
    "  <memory type=\"rom\" start=\"0x00000000\" length=\"0x10000\"/>\n"
    "  <memory type=\"ram\" start=\"0x00010000\" length=\"0x7ff0000\"/>\n"
    "  <memory type=\"flash\" start=\"0x08000000\" length=\"0x10000\">\n"
    "    <property name=\"blocksize\">0x800</property>\n"
    "  </memory>\n"
    "  <memory type=\"ram\" start=\"0x08010000\" length=\"0xf7ff0000\"/>\n"
    "</memory-map>\n";

constexpr char kHex[] = "0123456789abcdef";

// The value of one hex digit in either case, or -1, which callers test for before they combine
// digits.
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

// Lowest byte first: 0x08000123 becomes "23010008".
void put_word_le(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) put_hex8(s, (v >> (8 * i)) & 0xFF);
}

// Parses up to 16 hex digits at s[pos...]; advances pos. False without a digit or with
// more than 16 (a value that does not fit is malformed, not silently cut).
bool parse_hex(const std::string& s, std::size_t& pos, std::uint64_t& out) {
    const std::size_t begin = pos;
    out = 0;
    while (pos < s.size() && hex_digit(s[pos]) >= 0) {
        // Met at the 17th digit, before it is shifted in, so out cannot overflow its 64 bits.
        if (pos - begin == 16) return false;
        out = out * 16 + static_cast<unsigned>(hex_digit(s[pos++]));
    }
    return pos > begin;
}

bool expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "addr,length" then `sep` (or the packet's end when sep is 0), within 32-bit space.
bool parse_range(const std::string& s, std::size_t& pos, char sep, std::uint32_t& addr, std::uint64_t& length) {
    std::uint64_t a = 0;
    if (!parse_hex(s, pos, a) || !expect(s, pos, ',') || !parse_hex(s, pos, length)) return false;
    if (sep ? !expect(s, pos, sep) : pos != s.size()) return false;
    // Only the address is held to 32 bits. The length can be any 64-bit value, so each caller has
    // to bound it before using it as a size.
    if (a > 0xFFFF'FFFFu) return false;
    addr = static_cast<std::uint32_t>(a);
    return true;
}

bool decode_hex_bytes(const std::string& s, std::size_t pos, std::size_t count, std::vector<std::uint8_t>& out) {
    // The digits must fill the rest of the packet exactly. Testing pos first keeps the subtraction
    // from wrapping; count must be small enough that doubling it does not overflow.
    if (pos > s.size() || s.size() - pos != 2 * count) return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int hi = hex_digit(s[pos + 2 * i]), lo = hex_digit(s[pos + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// Needs four bytes from `at` on. The top byte is widened to unsigned before its shift, since as an
// int a value of 0x80 or more would run into the sign bit. 23 01 00 08 gives 0x08000123.
std::uint32_t word_le(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string hex_text(const std::string& text) {
    std::string s;
    for (unsigned char c : text) put_hex8(s, c);
    return s;
}

// A qXfer reply: the part of `doc` at offset, at most length bytes; 'l' marks the last.
std::string xfer(const std::string& packet, std::size_t pos, const char* doc) {
    std::uint32_t offset = 0;
    std::uint64_t length = 0;
    if (!parse_range(packet, pos, 0, offset, length)) return "E01";
    const std::string text = doc;
    // An offset at or past the end is no error: a bare 'l' tells the debugger that it has the
    // whole document.
    if (offset >= text.size()) return "l";
    // The 8 bytes held back cover the '$', the 'l' or 'm', the '#' and two checksum digits. The
    // text goes out unescaped, so the documents must stay free of '#', '$', '}' and '*'.
    const std::string chunk = text.substr(offset, std::min<std::uint64_t>(length, GdbServer::kPacketSize - 8));
    return (offset + chunk.size() >= text.size() ? "l" : "m") + chunk;
}

// rfind from position 0 can match only at the start, so the rest of a long packet is not searched.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// --- Input -------------------------------------------------------------------------

void RspReader::feed(const char* bytes, std::size_t n) {
    // All progress is kept in members, so a packet may be split at any byte: "$g#6" in one call
    // and "7" in the next still make one packet.
    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Data;
                data_.clear();
                escape_ = too_long_ = false;
                sum_ = 0;
            } else if (c == 0x03) {
                interrupt_ = true;
            } else if (c == '+' || c == '-') {
                ack_ = c;
            }
            break;  // anything else between packets is noise
        case State::Data:
            if (c == '#') {
                state_ = State::Sum1;
                break;
            }
            if (c == '$') {  // a new packet before this one ended: start over
                data_.clear();
                escape_ = too_long_ = false;
                sum_ = 0;
                break;
            }
            // The checksum covers the bytes as sent, so it is summed before escapes are undone. It
            // goes on for a packet that is too long, so that finish() can still tell a damaged one
            // from an oversized one.
            sum_ += static_cast<unsigned char>(c);
            if (too_long_) break;
            if (escape_) {  // binary data escapes '#', '$', '}' and '*' as '}' then byte ^ 0x20
                data_ += static_cast<char>(c ^ 0x20);
                escape_ = false;
            } else if (c == '}') {
                escape_ = true;
            } else {
                data_ += c;
            }
            if (data_.size() > max_) {
                // The text is given up and its memory released, but the state stays Data until
                // '#', so the reader keeps its place in the stream.
                too_long_ = true;
                data_.clear();
                data_.shrink_to_fit();
            }
            break;
        case State::Sum1:
            // A bad digit is kept as -1 and judged with the second one, so two characters are
            // consumed after '#' either way.
            sum_hi_ = hex_digit(c);
            state_ = State::Sum2;
            break;
        case State::Sum2: {
            const int lo = hex_digit(c);
            // The sum counts modulo 256: for "$OK#9a", 0x4f + 0x4b is 0x9a, which matches the
            // digits 9 and a.
            finish(sum_hi_ >= 0 && lo >= 0 && static_cast<unsigned>(sum_hi_ * 16 + lo) == (sum_ & 0xFF));
            state_ = State::Idle;
            break;
        }
        }
    }
}

void RspReader::finish(bool sum_ok) {
    // A full queue loses the new packet, not one already waiting; the next '$' clears what is left
    // in data_.
    if (ready_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    Packet p;
    p.status = !sum_ok ? Status::BadChecksum : too_long_ ? Status::TooLong : Status::Ok;
    // Only a good packet carries its text; for the other two statuses data stays empty. The
    // clear() afterwards gives data_ a known state again after the move.
    if (p.status == Status::Ok) p.data = std::move(data_);
    data_.clear();
    ready_.push_back(std::move(p));
}

// Call only when has_packet() is true: the front of an empty queue is undefined.
RspReader::Packet RspReader::take() {
    Packet p = std::move(ready_.front());
    ready_.pop_front();
    return p;
}

// --- Connection --------------------------------------------------------------------

GdbServer::GdbServer(DebugTarget& target, Options options) : target_(target), opt_(options) {}

GdbServer::~GdbServer() {
    // -1 marks a descriptor as closed or never opened. serve() resets both after closing them, so
    // none is closed twice.
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void GdbServer::listen(std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another interface
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
        // The message is built before close(), which may overwrite errno.
        const std::string message = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error(message);
    }
    // With port 0 the system picks a free port, so the number is read back from the socket for
    // port_.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

// Does at most one recv() and feeds the reader. True also when the time ran out with nothing read;
// false means that the connection has ended or failed.
bool GdbServer::fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    if (r == 0) return true;
    // One buffer per thread, allocated on first use and kept, so that 64 KB are neither put on the
    // stack nor allocated for each call.
    static thread_local std::vector<char> buf(kRecvBlock);
    ssize_t n;
    do n = ::recv(fd_, buf.data(), buf.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    reader_.feed(buf.data(), static_cast<std::size_t>(n));
    // The interrupt is noted as soon as it is read, ahead of packets still queued. It stays set
    // until run(), a step, a reverse command or interrupted() takes it.
    if (reader_.take_interrupt()) interrupt_ = true;
    return true;
}

bool GdbServer::wait_readable(int fd) {
    // In slices, so that a stop asked for by a signal is seen within 100 ms.
    for (;;) {
        if (stop_asked()) {
            stopped_ = true;
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        // A poll error other than EINTR counts as readable too: the recv() or accept4() that
        // follows then meets the failure and reports it. Only a time-out or a signal goes round
        // again.
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
}

bool GdbServer::read_packet(RspReader::Packet& packet) {
    for (;;) {
        // Waiting is left to wait_readable(), which watches for a stop; fill(0) then only fetches
        // what is there. Packets that interrupted() read while the board ran are already queued
        // and come out first.
        while (!reader_.has_packet())
            if (!wait_readable(fd_) || !fill(0)) return false;
        packet = reader_.take();
        if (packet.status == RspReader::Status::BadChecksum) {
            if (ack_) ::send(fd_, "-", 1, MSG_NOSIGNAL);  // asks for it again
            continue;
        }
        // The acknowledgement says only that the packet arrived whole. One that is too long gets
        // it as well, and serve() answers it with E01.
        if (ack_) ::send(fd_, "+", 1, MSG_NOSIGNAL);
        return true;
    }
}

void GdbServer::send_packet(const std::string& body) {
    unsigned sum = 0;
    // The body is sent as it stands, without escaping, so callers must pass hex or text free of
    // framing characters. "OK" goes out as "$OK#9a".
    for (unsigned char c : body) sum += c;
    std::string out = "$" + body + "#";
    put_hex8(out, sum & 0xFF);
    // Without no-ack mode the packet is sent at most eight times, again after each '-'; then the
    // server goes on as if it had arrived.
    for (int tries = 0; tries < 8; ++tries) {
        std::size_t sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL turns a connection closed by the debugger into an error here instead of
            // a SIGPIPE that would end the process. A partial send goes on from `sent`.
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                lost_ = true;
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (!ack_) return;
        // Wait for the acknowledgement; a '-' asks for the packet again. A debugger that
        // goes on with a packet instead has what it needs.
        reader_.take_ack();
        // The take_ack() before this drops one left over from an earlier packet. This packet's own
        // cannot be lost by that, as nothing has been read from the socket since it was sent.
        char c = '\0';
        while ((c = reader_.take_ack()) == '\0' && !reader_.has_packet() && !reader_.in_packet()) {
            if (!wait_readable(fd_)) return;
            if (!fill(0)) {
                lost_ = true;
                return;
            }
        }
        if (c != '-') return;
    }
}

void GdbServer::send_console(const std::string& text) {
    // Hex doubles the text, so 1024 bytes make 2048 digits after the 'O'. 2500 bytes go out as
    // 1024, 1024 and 452; empty text sends nothing.
    for (std::size_t at = 0; at < text.size() && !lost_; at += kConsoleChunk)
        send_packet("O" + hex_text(text.substr(at, kConsoleChunk)));
}

bool GdbServer::interrupted() {
    // Never waits: it reads only what has already arrived, and the budget keeps a busy debugger
    // from holding up the board. Packets read on the way stay queued in reader_.
    for (std::size_t i = 0; i < kPollBudget && !interrupt_; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        if (!fill(0)) {
            // A lost connection also returns true, so that the caller stops running; it has to
            // look at lost_ to tell the two apart.
            lost_ = true;
            return true;
        }
    }
    // Taking the flag clears it, so one Ctrl-C stops the board once.
    return std::exchange(interrupt_, false);
}

// --- Running -----------------------------------------------------------------------

std::string GdbServer::stop_reply(DebugTarget::Stop stop) {
    // run() switches recording off after its first full slice; each stop other than a halt
    // switches it on again, so that what follows can be undone.
    if (stop != DebugTarget::Stop::Halted) target_.record(true);
    switch (stop) {
    case DebugTarget::Stop::HistoryStart:
        return "T05replaylog:begin;";  // gdb: "No more reverse-execution history."
    case DebugTarget::Stop::Interrupted:
        return "S02";
    case DebugTarget::Stop::Halted:
        // A halt is reported once as a stop with signal 11, so the debugger can still look at the
        // board. Resuming after that ends the session's program with X0b. "monitor reset" clears
        // halted_ and the count starts anew.
        if (halted_) return "X0b";  // resumed after the board halted: it is gone
        halted_ = true;
        send_console("board halted: " + target_.halt_reason() + "\n");
        return "S0b";
    case DebugTarget::Stop::Watchpoint: {
        const DebugTarget::WatchHit hit = target_.watch_hit();
        static constexpr const char* kKind[] = {"watch", "rwatch", "awatch"};
        char buf[48];
        // Gives for example "T05watch:20000010;". hit.kind indexes kKind, so its values must run
        // write, read, access.
        std::snprintf(buf, sizeof buf, "T05%s:%08x;", kKind[static_cast<int>(hit.kind)], hit.addr);
        return buf;
    }
    default:
        // Signal 5, SIGTRAP: the answer to a finished step, a breakpoint and whatever has no case
        // of its own.
        return "S05";
    }
}

std::string GdbServer::run() {
    // A Ctrl-C that arrived before the run began stops it before the first instruction.
    if (std::exchange(interrupt_, false)) return "S02";
    for (;;) {
        // Once the end is reached, ended_ makes '?' and later resumes answer W00 too, until a
        // reverse command takes the board back.
        if (target_.now() >= opt_.end) {
            ended_ = true;
            return "W00";
        }
        // The board runs in slices so that a stop or a Ctrl-C is noticed between them. With an end
        // of 100 and a slice of 30, now at 50 runs to 80 and then to 100. Comparing the time left
        // avoids adding a slice past the end.
        const Picos until = opt_.end - target_.now() > opt_.slice ? target_.now() + opt_.slice : opt_.end;
        const DebugTarget::Stop stop = target_.resume(until);
        if (stop != DebugTarget::Stop::Reached) return stop_reply(stop);
        // Reached only when a whole slice passed without a stop, so a resume that stops sooner
        // leaves recording as it was.
        target_.record(false);
        if (stop_asked()) {
            stopped_ = true;
            // Not a reply: serve() sees stopped_ (or lost_, below) and leaves before it would send
            // this.
            return {};
        }
        if (interrupted()) {
            if (lost_) return std::string();
            target_.record(true);
            return "S02";
        }
    }
}

// --- Packets -----------------------------------------------------------------------

std::string GdbServer::handle(const std::string& p, bool& quit) {
    // Returns the reply's body. An empty one is sent and means "not supported"; a single NUL byte
    // means that nothing is to be sent. quit ends the session after the reply.
    quit = false;
    if (p.empty()) return "";
    std::size_t pos = 1;
    std::uint64_t a = 0;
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
        // The whole packet is decoded before the first register is written, so a malformed one
        // changes none.
        if (!decode_hex_bytes(p, 1, 4 * DebugTarget::kRegisterCount, bytes)) return "E01";
        for (unsigned n = 0; n < DebugTarget::kRegisterCount; ++n) target_.write_register(n, word_le(bytes, 4 * n));
        return "OK";
    }
    case 'p': {
        // The number is hex: "p10" reads register 16, xpsr.
        if (!parse_hex(p, pos, a) || pos != p.size() || a >= DebugTarget::kRegisterCount) return "E01";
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
        std::uint32_t addr = 0;
        std::uint64_t length = 0;
        if (!parse_range(p, pos, 0, addr, length)) return "E01";
        // A stub may answer with fewer bytes than asked: up to kMaxMemory, and up to the
        // first address that cannot be read.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxMemory)));
        // Cuts the read at the top of the address space: from 0xFFFFFFF0 at most 16 bytes are
        // left. The 1ull makes the sum 64 bits wide, so address 0 gives 4 GB and not 0.
        if (bytes.size() > 0xFFFF'FFFFu - addr + 1ull) bytes.resize(0xFFFF'FFFFu - addr + 1ull);
        const std::size_t got = bytes.empty() ? 0 : target_.read_memory(addr, bytes.data(), bytes.size());
        if (got == 0 && !bytes.empty()) return "E01";
        std::string s;
        s.reserve(2 * got);
        for (std::size_t i = 0; i < got; ++i) put_hex8(s, bytes[i]);
        return s;
    }
    case 'M':
    case 'X': {
        std::uint32_t addr = 0;
        std::uint64_t length = 0;
        if (!parse_range(p, pos, ':', addr, length)) return "E01";
        std::vector<std::uint8_t> bytes;
        if (p[0] == 'M') {
            // The length is bounded first, which also keeps the doubling in decode_hex_bytes()
            // from overflowing.
            if (length > kPacketSize || !decode_hex_bytes(p, pos, static_cast<std::size_t>(length), bytes))
                return "E01";
        } else {
            // RspReader has already undone the escapes, so the rest of the packet is the raw data
            // and its size can be compared with the length.
            if (p.size() - pos != length) return "E01";
            bytes.assign(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end());
        }
        if (length == 0) return "OK";  // the debugger probing for X
        // Written with length - 1 so that nothing wraps: one byte at 0xFFFFFFFF passes, two do
        // not. A length of 0 has returned above.
        if (length - 1 > 0xFFFF'FFFFu - addr || !target_.write_memory(addr, bytes.data(), bytes.size()))
            return "E01";
        return "OK";
    }
    case 'Z':
    case 'z': {
        if (p.size() < 2) return "";
        if (p[1] == '2' || p[1] == '3' || p[1] == '4') return handle_watchpoint(p);
        // Z0 software and Z1 hardware breakpoints are the same to a simulator.
        if (p[1] != '0' && p[1] != '1') return "";
        pos = 2;
        if (!expect(p, pos, ',') || !parse_hex(p, pos, a) || a > 0xFFFFFFFFu) return "E01";
        // Bit 0 only marks Thumb code, so 0x08000101 and 0x08000100 name the same breakpoint.
        const auto addr = static_cast<std::uint32_t>(a & ~1u);
        if (p[0] == 'Z') {
            // The set makes repeats harmless: the target hears of an address when it is first
            // inserted, and of its removal only if it was there.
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
        // The address is optional. Without one parse_hex() finds no digit and the PC stays; in
        // "C0b" pos is already at the packet's end, so the signal number is not taken for an
        // address.
        if (parse_hex(p, pos, a)) target_.write_register(DebugTarget::kPc, static_cast<std::uint32_t>(a));
        if (ended_) return "W00";
        if (p[0] == 'c' || p[0] == 'C') return run();
        // A Ctrl-C that came while gdb stepped a line ('s' after 's') stops the stepping.
        if (std::exchange(interrupt_, false) || interrupted()) return lost_ ? std::string() : "S02";
        return stop_reply(target_.step());
    }
    case 'b':  // reverse execution: bs one instruction back, bc back to a breakpoint or watchpoint
        if (!target_.reversible() || (p != "bs" && p != "bc")) return "";
        if (std::exchange(interrupt_, false)) return "S02";
        // Going back leaves the end of the run, so a later 'c' may run forward again instead of
        // answering W00.
        ended_ = false;
        if (p == "bs") return stop_reply(target_.reverse_step());
        return stop_reply(target_.reverse_resume([this] { return interrupted() && !lost_; }));
    case 'H':
    case 'T':
        // There is just one thread, so any choice of thread is accepted and any thread asked about
        // is alive.
        return "OK";
    case 'k':  // no reply
        outcome_ = Outcome::Killed;
        quit = true;
        return std::string(1, '\0');
    case 'D':
        outcome_ = Outcome::Detached;
        quit = true;
        return "OK";
    case 'q':
        return handle_query(p);
    case 'Q':
        if (p == "QStartNoAckMode") {
            // The OK has to go out while acknowledgements are still on, since the debugger
            // acknowledges this reply too. Only then is ack_ cleared, and the NUL keeps serve()
            // from answering a second time.
            send_packet("OK");
            ack_ = false;
            return std::string(1, '\0');  // already answered
        }
        return "";
    case 'v':
        if (starts_with(p, "vFlash")) return handle_flash(p);
        if (starts_with(p, "vKill")) {
            outcome_ = Outcome::Killed;
            quit = true;
            return "OK";
        }
        return "";  // vCont, vFile, vMustReplyEmpty ...: not supported
    default:
        return "";  // not supported: the debugger falls back
    }
}

std::string GdbServer::handle_query(const std::string& p) {
    if (starts_with(p, "qSupported")) {
        char buf[160];
        // PacketSize is in hex. The reverse commands are offered under the same condition on which
        // handle() accepts them.
        std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+%s",
                      kPacketSize, target_.reversible() ? ";ReverseStep+;ReverseContinue+" : "");
        return buf;
    }
    if (starts_with(p, "qXfer:features:read:target.xml:"))
        return xfer(p, std::strlen("qXfer:features:read:target.xml:"), kTargetXml);
    if (starts_with(p, "qXfer:memory-map:read::")) return xfer(p, std::strlen("qXfer:memory-map:read::"), kMemoryMapXml);
    // Must stay after the two documents above, as the prefix matches them as well.
    if (starts_with(p, "qXfer:")) return "E00";
    // Tells gdb that it attached to something already running, so on quitting it detaches instead
    // of killing.
    if (p == "qAttached") return "1";
    if (starts_with(p, "qSymbol")) return "OK";
    if (starts_with(p, "qRcmd,")) {
        std::string cmd;
        // Starts after the six characters of "qRcmd,"; "68656c70" decodes to "help". The loop
        // leaves out a lone last digit, and the check after it then refuses the command before it
        // runs.
        for (std::size_t i = 6; i + 1 < p.size(); i += 2) {
            const int hi = hex_digit(p[i]), lo = hex_digit(p[i + 1]);
            if (hi < 0 || lo < 0) return "E01";
            cmd += static_cast<char>(hi * 16 + lo);
        }
        if ((p.size() - 6) % 2 != 0) return "E01";
        return handle_monitor(cmd);
    }
    return "";
}

// Monitor commands as openocd users type them, and the board's own.
std::string GdbServer::handle_monitor(const std::string& command) {
    std::string cmd = command;
    while (!cmd.empty() && (cmd.back() == ' ' || cmd.back() == '\n')) cmd.pop_back();
    while (!cmd.empty() && cmd.front() == ' ') cmd.erase(cmd.begin());
    std::string out;
    char buf[128];
    if (cmd == "help") {
        out = "help: this list\n"
              "time: the simulated time\n"
              "halt: the board's state (it is halted whenever gdb has the prompt)\n"
              "reset halt: system reset; the board waits at the reset vector\n"
              "reset run: system reset; the board runs from the reset vector at the next continue\n"
              "reset: as reset run\n" +
              target_.monitor_help();
    } else if (cmd == "time") {
        std::snprintf(buf, sizeof buf, "simulated time %.9f s\n",
                      static_cast<double>(target_.now()) / static_cast<double>(kPicosPerSecond));
        out = buf;
    } else if (cmd == "halt") {
        std::snprintf(buf, sizeof buf, "halted at PC 0x%08x, simulated time %.9f s\n",
                      target_.read_register(DebugTarget::kPc),
                      static_cast<double>(target_.now()) / static_cast<double>(kPicosPerSecond));
        out = buf;
    } else if (cmd == "reset halt" || cmd == "reset run" || cmd == "reset" || cmd == "reset init") {
        // The four spellings do the same: the board is reset and stays at the reset vector until
        // the debugger resumes it.
        if (ended_) {
            out = "the run has ended: nothing to reset\n";
        } else {
            target_.reset();
            halted_ = false;
            std::snprintf(buf, sizeof buf, "reset: PC 0x%08x, SP 0x%08x\n", target_.read_register(DebugTarget::kPc),
                          target_.read_register(DebugTarget::kSp));
            out = buf;
        }
    } else if (!target_.monitor(cmd, out)) {
        // The target is asked last, so a command of its own that has one of the names above is
        // never reached.
        out = "unknown monitor command \"" + cmd + "\"; \"monitor help\" lists them\n";
    }
    // The text travels as console packets ahead of the OK that completes the command.
    send_console(out);
    return "OK";
}

std::string GdbServer::handle_watchpoint(const std::string& p) {
    // Z2 write, Z3 read, Z4 access: "Z2,addr,length".
    const int kind = p[1] - '2';
    std::size_t pos = 2;
    std::uint32_t addr = 0;
    std::uint64_t length = 0;
    if (!expect(p, pos, ',') || !parse_range(p, pos, 0, addr, length) || length == 0 || length > 0xFFFF'FFFFu)
        return "E01";
    // The digit after 'Z' less 2 is used as the enum's value, so Watch must keep the order write,
    // read, access.
    const auto w = static_cast<DebugTarget::Watch>(kind);
    // Address and length share one number: 4 bytes at 0x20000010 give 0x2000001000000004. serve()
    // takes the address back out of the upper half.
    const auto key = std::make_pair(kind, std::uint64_t{addr} << 32 | length);
    if (p[0] == 'Z') {
        // A repeated Z is answered without asking the target again, so it does not use up a second
        // comparator. One that the target refuses is not remembered.
        if (watchpoints_.count(key)) return "OK";
        if (!target_.set_watchpoint(w, addr, static_cast<std::uint32_t>(length))) return "E01";
        watchpoints_[key] = static_cast<std::uint32_t>(length);
    } else if (watchpoints_.erase(key) != 0) {
        target_.clear_watchpoint(w, addr, static_cast<std::uint32_t>(length));
    }
    return "OK";
}

std::string GdbServer::handle_flash(const std::string& p) {
    std::size_t pos = 0;
    std::uint32_t addr = 0;
    std::uint64_t length = 0;
    if (starts_with(p, "vFlashErase:")) {
        pos = std::strlen("vFlashErase:");
        if (!parse_range(p, pos, 0, addr, length)) return "E01";
        // The cap lies above the whole 32-bit address space, so a huge length stays too long
        // instead of shrinking to one that fits.
        return target_.erase_flash(addr, static_cast<std::size_t>(std::min<std::uint64_t>(length, 1ull << 33)))
                   ? "OK"
                   : "E01";
    }
    if (starts_with(p, "vFlashWrite:")) {
        pos = std::strlen("vFlashWrite:");
        std::uint64_t a = 0;
        if (!parse_hex(p, pos, a) || !expect(p, pos, ':') || a > 0xFFFF'FFFFu) return "E01";
        // The data is binary, already unescaped by RspReader, and runs to the end of the packet;
        // the packet carries no length of its own.
        const auto* data = reinterpret_cast<const std::uint8_t*>(p.data() + pos);
        return target_.program_flash(static_cast<std::uint32_t>(a), data, p.size() - pos) ? "OK" : "E01";
    }
    // Erases and writes were carried out as they came, so nothing is left to commit.
    if (p == "vFlashDone") return "OK";
    return "";
}

// Serves one debugger from its connection until it leaves, the connection fails or a stop is asked
// for. listen() must have succeeded before, and the listening socket is closed on the way, so
// another call needs another listen().
GdbServer::Outcome GdbServer::serve() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    do {
        if (!wait_readable(listen_fd_)) return Outcome::Stopped;
        fd_ = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return Outcome::Disconnected;
    ::close(listen_fd_);  // one debugger per run
    listen_fd_ = -1;
    // Packets are small and each waits for an answer, so holding them back to fill a segment would
    // slow every exchange.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    outcome_ = Outcome::Disconnected;
    target_.record(true);  // where the history of reverse execution starts
    RspReader::Packet packet;
    while (!lost_ && read_packet(packet)) {
        bool quit = false;
        const std::string reply = packet.status == RspReader::Status::TooLong ? "E01" : handle(packet.data, quit);
        // Comes before sending: the empty string that run() returns in these cases would otherwise
        // go out as "not supported".
        if (lost_ || stopped_) break;
        if (reply.size() != 1 || reply[0] != '\0') send_packet(reply);
        if (quit) break;
    }
    // A debugger that leaves takes its breakpoints and watchpoints with it; the run goes
    // on without them.
    for (auto addr : breakpoints_) target_.clear_breakpoint(addr);
    breakpoints_.clear();
    for (const auto& [key, length] : watchpoints_)
        target_.clear_watchpoint(static_cast<DebugTarget::Watch>(key.first), static_cast<std::uint32_t>(key.second >> 32),
                                 length);
    watchpoints_.clear();
    ::close(fd_);
    fd_ = -1;
    // A stop outranks everything. The end of the run is reported only if the debugger just went
    // away; after a kill or a detach that outcome stands.
    if (stopped_) return Outcome::Stopped;
    if (ended_ && outcome_ == Outcome::Disconnected) return Outcome::Ended;
    return outcome_;
}

}  // namespace sim
