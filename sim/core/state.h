// A model's state as bytes, for snapshots: each model lists its state once, in one
// function template that a StateWriter and a StateReader both walk (so saving and loading
// cannot drift apart):
//
//     template <class IO> void state(IO& io) { io(cr1_, cr2_, busy_); io.timer(event_, [this] { on_event(); }); }
//
// The reader trusts nothing: every size is checked against the bytes left before anything
// is allocated, what the containers it fills take in memory is held to the state's own size
// (and kSlackBytes), and a model checks the invariants its code relies on (io.check), so a
// hostile snapshot gives a StateError, never a write outside a buffer nor memory out of
// proportion to the state.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/core/scheduler.h"

namespace sim {

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateWriter;
// A type that lists its own state (state(io)); else a trivially copyable one is its bytes.
template <typename T>
concept OwnState = requires(T& t, StateWriter& w) { t.state(w); };
template <typename T>
concept PlainState = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !std::is_member_pointer_v<T> &&
                     !OwnState<T>;

// Written as its bytes only when every byte is a value's: padding would make two equal
// states differ in their files (doubles have no padding; their bytes are their values).
template <typename T>
inline constexpr bool NoPadding = std::has_unique_object_representations_v<T> || std::is_floating_point_v<T> ||
                                  (std::is_array_v<T> && std::is_floating_point_v<std::remove_all_extents_t<T>>);

class StateWriter {
public:
    static constexpr bool kLoading = false;
    explicit StateWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    template <typename... T>
    void operator()(const T&... v) {
        (put(v), ...);
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    // A timer's pending event: its time and its place among events of the same time.
    template <typename F>
    void timer(const Timer& t, F&&, Repeating* = nullptr, Scheduler::Order = {}) { put_timer(t); }
    template <typename... A>
    void check(bool, A&&...) {}
    std::size_t size() const { return out_.size(); }

private:
    template <PlainState T>
    void put(const T& v) {
        static_assert(NoPadding<T>, "a type with padding lists its state (state(io)): padding bytes are undefined");
        bytes(&v, sizeof v);
    }
    void put(const std::string& s) {
        put(static_cast<std::uint32_t>(s.size()));
        bytes(s.data(), s.size());
    }
    template <typename T, typename A>
    void put(const std::vector<T, A>& v) { put_seq(v); }
    template <typename T, typename A>
    void put(const std::deque<T, A>& v) { put_seq(v); }
    template <typename T, typename U>
    void put(const std::pair<T, U>& p) { put(p.first), put(p.second); }
    template <typename T, std::size_t N>
        requires(!PlainState<std::array<T, N>>)
    void put(const std::array<T, N>& a) {
        for (const T& x : a) put(x);
    }
    template <OwnState T>
    void put(const T& v) { const_cast<T&>(v).state(*this); }
    template <typename S>
    void put_seq(const S& s) {
        put(static_cast<std::uint32_t>(s.size()));
        if constexpr (PlainState<typename S::value_type> && std::is_same_v<S, std::vector<typename S::value_type>>) {
            static_assert(NoPadding<typename S::value_type>,
                          "a type with padding lists its state (state(io)): padding bytes are undefined");
            bytes(s.data(), s.size() * sizeof(typename S::value_type));
        } else {
            for (const auto& x : s) put(x);
        }
    }
    void put_timer(const Timer& t) {
        put(t.pending());
        if (t.pending()) {
            const Scheduler::Due d = t.due();
            put(d.when), put(d.seq);
        }
    }

    std::vector<std::uint8_t>& out_;
};

class StateReader {
public:
    static constexpr bool kLoading = true;
    // Memory the containers may take beyond the state's own size (a few items larger in
    // memory than in the state: strings, timers).
    static constexpr std::size_t kSlackBytes = std::size_t{1} << 20;
    explicit StateReader(std::span<const std::uint8_t> in) : in_(in), budget_(in.size() + kSlackBytes) {}

    template <typename... T>
    void operator()(T&... v) {
        (get(v), ...);
    }
    void bytes(void* p, std::size_t n) {
        need(n);
        if (n) std::memcpy(p, in_.data() + pos_, n);  // an empty vector's data() may be null
        pos_ += n;
    }
    // Arms the timer again with its saved time and order (nothing pending: cancelled).
    template <typename F>
    void timer(Timer& t, F&& cb, Repeating* owner = nullptr, Scheduler::Order order = {}) {
        bool pending = false;
        get(pending);
        if (!pending) {
            t.cancel();
            return;
        }
        Picos when = 0;
        std::uint64_t seq = 0;
        get(when), get(seq);
        t.restore(when, seq, Scheduler::Callback(std::forward<F>(cb)), owner, order);
    }
    // An invariant the model's code relies on (a FIFO's size, an index, an enum's range).
    void check(bool ok, const char* what) {
        if (!ok) throw StateError(std::string("bad state: ") + what);
    }
    std::size_t left() const { return in_.size() - pos_; }
    void need(std::size_t n) const {
        if (n > left()) throw StateError("the state ends early");
    }
    // A count of items each at least `min_bytes` long in the state, checked against what is
    // left, and each taking `memory_bytes` once loaded, against what the load may still take.
    std::uint32_t count(std::size_t min_bytes, std::size_t memory_bytes = 0) {
        std::uint32_t n = 0;
        get(n);
        if (min_bytes && n > left() / min_bytes) throw StateError("bad state: a count larger than the state");
        if (memory_bytes && n > budget_ / memory_bytes)
            throw StateError("bad state: more to hold in memory than the state's size allows");
        budget_ -= n * memory_bytes;
        return n;
    }

private:
    template <PlainState T>
    void get(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = 0;
            bytes(&b, 1);
            check(b <= 1, "a flag that is neither 0 nor 1");
            v = b != 0;
        } else {
            bytes(&v, sizeof v);
        }
    }
    void get(std::string& s) {
        const std::uint32_t n = count(1, 1);
        s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
    }
    template <typename T, typename A>
    void get(std::vector<T, A>& v) {
        const std::uint32_t n = count(min_size<T>(), sizeof(T));
        v.clear();
        if constexpr (PlainState<T>) {
            v.resize(n);
            bytes(v.data(), n * sizeof(T));
        } else {
            v.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) get(v.emplace_back());
        }
    }
    template <typename T, typename A>
    void get(std::deque<T, A>& d) {
        const std::uint32_t n = count(min_size<T>(), sizeof(T));
        d.clear();
        for (std::uint32_t i = 0; i < n; ++i) get(d.emplace_back());
    }
    template <typename T, typename U>
    void get(std::pair<T, U>& p) { get(p.first), get(p.second); }
    template <typename T, std::size_t N>
        requires(!PlainState<std::array<T, N>>)
    void get(std::array<T, N>& a) {
        for (T& x : a) get(x);
    }
    template <OwnState T>
    void get(T& v) { v.state(*this); }
    template <typename T>
    static constexpr std::size_t min_size() {
        if constexpr (PlainState<T>) return sizeof(T);
        else return 1;
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::size_t budget_;  // memory the containers filled may still take
};

// What every model of the board implements beside its behaviour: its state saved into a
// snapshot and given back from one (the board walks its bus and its devices for both).
class Stateful {
public:
    virtual void save(StateWriter& w) const = 0;
    virtual void load(StateReader& r) = 0;

protected:
    ~Stateful() = default;
};

}  // namespace sim
