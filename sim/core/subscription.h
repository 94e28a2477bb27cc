// Subscriber lists with owned subscriptions: a Subscription token removes its entry when it
// is destroyed. Entries may be added or removed while the list is being walked (an observer
// that unsubscribes itself or another from inside a call): a removed entry is skipped at
// once and erased when the outermost walk ends; an added one is called from the next walk on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace sim {

class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : list_(std::exchange(o.list_, nullptr)), remove_(o.remove_), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            reset();
            list_ = std::exchange(o.list_, nullptr);
            remove_ = o.remove_;
            id_ = o.id_;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Unsubscribes now (nothing when already done or never subscribed).
    void reset() {
        if (list_) remove_(list_, id_);
        list_ = nullptr;
    }
    bool active() const { return list_ != nullptr; }

private:
    template <typename T>
    friend class Subscribers;
    using Remove = void (*)(void* list, std::uint64_t id);
    Subscription(void* list, Remove remove, std::uint64_t id) : list_(list), remove_(remove), id_(id) {}

    void* list_ = nullptr;
    Remove remove_ = nullptr;
    std::uint64_t id_ = 0;
};

// The list a source keeps (not movable: its tokens point at it). A Subscription must not
// outlive its list; an entry added without a token stays for the list's whole life. The
// entries sit in a deque, so one added during a walk leaves the one being called in place.
template <typename T>
class Subscribers {
public:
    Subscribers() = default;
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;

    void add(T item) { entries_.push_back({next_id_++, std::move(item)}); }
    [[nodiscard]] Subscription subscribe(T item) {
        const std::uint64_t id = next_id_++;
        entries_.push_back({id, std::move(item)});
        return Subscription(this, &Subscribers::remove_entry, id);
    }

    bool empty() const { return live() == 0; }
    std::size_t live() const { return entries_.size() - removed_; }
    // Moves on with every entry added or removed.
    std::uint64_t changes() const { return next_id_ - 1 + removals_; }

    // Calls f(item) for every entry present when the walk starts and not removed since.
    template <typename F>
    void for_each(F&& f) const {
        const std::size_t n = entries_.size();
        ++depth_;
        for (std::size_t i = 0; i < n; ++i)
            if (entries_[i].id != 0) f(entries_[i].item);
        if (--depth_ == 0 && removed_ != 0) compact();
    }
    // Whether some live entry satisfies p (no calls into the observers, so no walk state).
    template <typename P>
    bool any(P&& p) const {
        for (const Entry& e : entries_)
            if (e.id != 0 && p(e.item)) return true;
        return false;
    }

private:
    struct Entry {
        std::uint64_t id;  // 0: removed, erased when no walk is under way
        T item;
    };
    static void remove_entry(void* list, std::uint64_t id) { static_cast<Subscribers*>(list)->remove(id); }
    void remove(std::uint64_t id) {
        for (Entry& e : entries_)
            if (e.id == id) {
                e.id = 0;
                ++removed_;
                ++removals_;
                break;
            }
        if (depth_ == 0) compact();
    }
    void compact() const {
        std::erase_if(entries_, [](const Entry& e) { return e.id == 0; });
        removed_ = 0;
    }

    mutable std::deque<Entry> entries_;
    mutable std::size_t removed_ = 0;
    mutable unsigned depth_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t removals_ = 0;
};

}  // namespace sim
