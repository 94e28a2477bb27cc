// Pseudo-terminal for the console. While no process has the slave side open, the master
// shows POLLHUP (and poll returns at once): we look every 20 ms, sleeping in between, to
// see a terminal program attach. From then on we keep the slave open ourselves too, so
// bytes wait in its input queue if the terminal goes away, and at the end we read that
// queue empty to count what no reader took (closing the master would drop it). The
// master is non-blocking: a full queue never holds the writer longer than the drain time.
#include "sim/tools/serial_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/periph/usart_events.h"

namespace sim {

void RealtimePacer::start(Picos now) {
    origin_ = WallClock::now();
    origin_sim_ = now;
}

WallClock::time_point RealtimePacer::due(Picos t) const {
    const Picos d = t > origin_sim_ ? t - origin_sim_ : 0;
    return origin_ + std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(to_ns(d)));
}

WallClock::time_point RealtimePacer::wait_for(Picos t) {
    const auto now = WallClock::now();
    if (now > due(t) + slack_) {
        const std::chrono::duration<double> behind = now - due(t);
        ++lag_.times;
        lag_.total += behind;
        if (behind > lag_.longest) {
            lag_.longest = behind;
            lag_.longest_at = t;
        }
        origin_ = now;  // far behind: carry on from here rather than rush
        origin_sim_ = t;
    }
    const auto when = due(t);
    // In slices, so that a stop asked for during a long pause ends it.
    while (WallClock::now() < when && !(stop_ && stop_()))
        std::this_thread::sleep_until(std::min(when, WallClock::now() + std::chrono::milliseconds(50)));
    return when;
}

SerialPty::SerialPty(Options options) : opt_(options), frame_(periods(10, options.baud)) {}

SerialPty::~SerialPty() {
    finish();
    close();
}

void SerialPty::open() {
    auto fail = [&](const char* what) {
        const std::string message = std::string(what) + ": " + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        throw std::runtime_error(message);
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail(name);
    // Raw 8N1 at 9600 baud: no echo, no line editing, no CR/LF translation.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(slave_, TCSANOW, &t);  // the settings stay with the terminal
    ::close(slave_);
    slave_ = -1;
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
    if (!opt_.link.empty()) {
        // Replace an old link (a previous run's), never a file that is not one.
        struct stat st{};
        if (::lstat(opt_.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(opt_.link.c_str());
        if (::symlink(path_.c_str(), opt_.link.c_str()) != 0) fail(("--serial-link " + opt_.link).c_str());
        linked_ = true;
    }
    thread_ = std::thread([this] { writer(); });
}

bool SerialPty::wait_for_terminal(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    if (master_ < 0 || slave_ >= 0) return true;
    const auto until = WallClock::now() + timeout;
    for (;;) {
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP)) break;
        if ((timeout.count() >= 0 && WallClock::now() >= until) || (stop && stop())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    return true;
}

void SerialPty::on_event(const Event& e) {
    const auto* c = e.get<ConsoleByte>();
    if (!c || master_ < 0) return;
    const Picos frame = c->frame_end - c->frame_start;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame_ = frame;
    }
    WallClock::time_point due;
    if (opt_.realtime) {
        due = opt_.realtime->due(e.time);
    } else {
        const auto wall = std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(to_ns(frame)));
        due = std::max(WallClock::now(), last_due_ + wall);
    }
    last_due_ = due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Pending{c->byte, due});
    }
    cv_.notify_one();
}

void SerialPty::writer() {
    for (;;) {
        Pending p;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty() || dropping_) return;
            p = queue_.front();
            queue_.pop_front();
            if (cv_.wait_until(lock, p.due, [&] { return dropping_; })) {
                queue_.push_front(p);  // counted as not read
                return;
            }
        }
        check_baud();
        if (!write_byte(p.byte)) {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_front(p);  // counted as not read
            stalled_ = true;
            return;
        }
    }
}

bool SerialPty::write_byte(unsigned char byte) {
    // A full input queue (nobody reading) holds the byte at most the drain time, and
    // never past the end's deadline once the run is over.
    auto give_up = WallClock::now() + opt_.drain;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) give_up = std::min(give_up, end_by_);
    }
    for (;;) {
        const ssize_t n = ::write(master_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (WallClock::now() > give_up) return false;
        pollfd pf{master_, POLLOUT, 0};
        ::poll(&pf, 1, 50);
    }
}

namespace {

std::uint32_t speed_of(speed_t s) {
    static const std::pair<speed_t, std::uint32_t> k[] = {
        {B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
        {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}};
    for (const auto& [code, baud] : k)
        if (code == s) return baud;
    return 0;
}

// The standard rate nearest the console's frame time (within 3 %), else the rate itself.
std::uint32_t console_baud(Picos frame) {
    const double baud = 10.0 * 1e12 / static_cast<double>(frame);
    for (std::uint32_t r : {300u, 600u, 1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u,
                            460800u, 921600u, 1000000u, 2000000u})
        if (baud > r * 0.97 && baud < r * 1.03) return r;
    return static_cast<std::uint32_t>(baud + 0.5);
}

}  // namespace

void SerialPty::check_baud() {
    // A real USB serial port at another rate than the board's shows garbage; a pty
    // passes bytes at any setting, so the mismatch is named instead.
    const auto now = WallClock::now();
    if (slave_ < 0 || !opt_.log || now < next_baud_check_) return;
    next_baud_check_ = now + std::chrono::milliseconds(100);
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return;
    const std::uint32_t term = speed_of(::cfgetispeed(&t));
    Picos frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frame = frame_;
    }
    const std::uint32_t board = console_baud(frame);
    if (term == 0 || term == board || term == warned_speed_) return;
    warned_speed_ = term;
    std::fprintf(opt_.log,
                 "duoradio-sim: warning: the terminal on %s is set to %u baud but the console sends at %u baud "
                 "(a real serial port would show garbage)\n",
                 path_.c_str(), term, board);
    std::fflush(opt_.log);
}

std::size_t SerialPty::unread() const {
    int n = 0;
    if (slave_ < 0) return 0;
    // Bytes written to the master sit in the slave's flip buffer until a kernel worker
    // moves them to the line discipline, and FIONREAD counts only the latter. A poll on
    // the slave makes the kernel move them first, so the count below is complete.
    pollfd p{slave_, POLLIN, 0};
    ::poll(&p, 1, 0);
    if (::ioctl(slave_, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

std::size_t SerialPty::take_unread() {
    // FIONREAD sees only the line discipline's 4 KB; the rest waits in the tty buffers
    // behind it and moves up as it is read. Read the queue empty to count it all.
    if (slave_ < 0) return 0;
    std::size_t n = 0;
    char buf[4096];
    for (;;) {
        const ssize_t r = ::read(slave_, buf, sizeof buf);
        if (r > 0) {
            n += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // Empty for now: the kernel may still be moving bytes up; they come within 50 ms.
        pollfd p{slave_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) return n;
    }
}

std::size_t SerialPty::finish(bool at_once) {
    if (master_ < 0 || finished_) return 0;
    finished_ = true;
    {
        // However the terminal behaves, the end comes at most the drain time after the
        // last byte was due.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        dropping_ = at_once;
        end_by_ = at_once ? WallClock::now() : std::max(WallClock::now(), last_due_) + opt_.drain;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::size_t left;
    bool stalled;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = queue_.size();
        stalled = stalled_;
    }
    // Give a reader time to take the rest; stop waiting once it makes no progress (a
    // writer that gave up has already waited the drain time for it).
    std::size_t before = stalled ? 0 : unread();
    auto last_progress = WallClock::now();
    while (before != 0 && WallClock::now() - last_progress < opt_.drain && WallClock::now() < end_by_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = unread();
        if (now != before) last_progress = WallClock::now();
        before = now;
    }
    left += take_unread();
    // Our own hold on the slave side ends: from now on POLLHUP on the master says whether
    // the terminal has gone.
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    return left;
}

bool SerialPty::terminal_open() const {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

bool SerialPty::hold(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    const auto until = limit.count() < 0 ? WallClock::time_point::max() : WallClock::now() + limit;
    while (master_ >= 0 && !(stop && stop())) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            if (p.revents & POLLHUP) return true;
            char buf[256];
            while (::read(master_, buf, sizeof buf) > 0) {
            }
        }
        if (WallClock::now() >= until) return false;
    }
    return true;
}

void SerialPty::close() {
    if (master_ < 0) return;
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    slave_ = master_ = -1;
    if (linked_) ::unlink(opt_.link.c_str());
    linked_ = false;
}

}  // namespace sim
