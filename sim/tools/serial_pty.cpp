// Pseudo-terminal for the console. While no process has the slave side open, the master
// polls POLLHUP: that is how we see a terminal program attach. From then on we keep the
// slave open ourselves too, so bytes wait in its input queue if the terminal goes away,
// and at the end that queue tells whether the reader has taken everything (closing the
// master drops what is still unread).
#include "sim/tools/serial_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        origin_ = now;  // far behind: carry on from here rather than rush
        origin_sim_ = t;
    }
    const auto when = due(t);
    std::this_thread::sleep_until(when);
    return when;
}

SerialPty::SerialPty(Options options) : opt_(options), console_(options.baud) {}

SerialPty::~SerialPty() { finish(); }

bool SerialPty::open(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return false;
    };
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return fail("posix_openpt");
    if (::grantpt(master_) != 0) return fail("grantpt");
    if (::unlockpt(master_) != 0) return fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return fail(name);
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
    thread_ = std::thread([this] { writer(); });
    return true;
}

void SerialPty::wait_for_terminal() {
    if (master_ < 0 || slave_ >= 0) return;
    for (;;) {
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, 100) >= 0 && !(p.revents & POLLHUP)) break;
    }
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

void SerialPty::on_event(const Event& e) {
    if (e.type != "console" || master_ < 0) return;
    console_.start_of(e);
    WallClock::time_point due;
    if (opt_.realtime) {
        due = opt_.realtime->due(e.time);
    } else {
        const auto frame = std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(to_ns(console_.frame())));
        due = std::max(WallClock::now(), last_due_ + frame);
    }
    last_due_ = due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Pending{static_cast<unsigned char>(e.num("byte")), due});
    }
    cv_.notify_one();
}

void SerialPty::writer() {
    for (;;) {
        Pending p;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            p = queue_.front();
            queue_.pop_front();
        }
        std::this_thread::sleep_until(p.due);
        // A full input queue (nobody reading) holds the byte at most the drain time.
        const auto give_up = WallClock::now() + opt_.drain;
        for (;;) {
            const ssize_t n = ::write(master_, &p.byte, 1);
            if (n == 1) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return;
            if (WallClock::now() > give_up) return;
            pollfd pf{master_, POLLOUT, 0};
            ::poll(&pf, 1, 50);
        }
    }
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

std::size_t SerialPty::finish() {
    if (master_ < 0) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::size_t left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = queue_.size();
    }
    // Give a reader time to take the rest; stop waiting once it makes no progress.
    std::size_t before = unread();
    auto last_progress = WallClock::now();
    while (before != 0 && WallClock::now() - last_progress < opt_.drain) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = unread();
        if (now < before) last_progress = WallClock::now();
        before = now;
    }
    left += before;
    ::close(slave_);
    ::close(master_);
    slave_ = master_ = -1;
    return left;
}

}  // namespace sim
