// Register tables of memory-mapped models: one row per register (offset, reset value,
// writable bits, the access widths it takes, hooks for live values and side effects) and
// the one dispatcher that applies bus accesses to them: byte lanes, the widths a register
// does not take, peek() and the reset values.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>

#include "sim/core/peripheral.h"

namespace sim {

// Byte and half-word accesses to 32-bit registers: the lanes an access at `offset` covers,
// and the value it reads from the whole register.
constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
    return size >= 4 ? 0xFFFF'FFFFu : (size == 2 ? 0xFFFFu : 0xFFu) << (8 * (offset & 3));
}
constexpr std::uint32_t lane_read(std::uint32_t reg, std::uint32_t offset, unsigned size) {
    return size >= 4 ? reg : (reg & lane_mask(offset, size)) >> (8 * (offset & 3));
}
// The write's value moved to its lanes (other lanes 0).
constexpr std::uint32_t lane_value(std::uint32_t value, std::uint32_t offset, unsigned size) {
    return size >= 4 ? value : (value << (8 * (offset & 3))) & lane_mask(offset, size);
}

// Access widths, one bit per size in bytes.
enum RegWidth : std::uint8_t { kByte = 1, kHalf = 2, kWord = 4, kAnyWidth = kByte | kHalf | kWord };

// What a block does with a store of a width the register does not take. A load of such a
// width always reads the register as a word, side effects included, and gives its lanes.
enum class NarrowStore : std::uint8_t {
    // A word store of the data copied into every lane: the STM32 AHB-APB bridge's rule
    // ("the bridge duplicates the 16- or 8-bit data to feed the 32-bit vector").
    Replicate,
    // Dropped (for registers where the architecture leaves such an access UNPREDICTABLE).
    Ignore,
};

// One access as a register's hooks see it.
struct RegAccess {
    std::uint32_t data = 0;   // a store's data in its lanes (other lanes 0)
    std::uint32_t lanes = 0;  // byte lanes the access covers
    std::uint32_t word = 0;   // a store: the register's value with the written writable bits merged in
    unsigned size = 4;        // 1, 2 or 4, after the width rule
    unsigned lane = 0;        // first byte lane
    unsigned index = 0;       // word within a register array
};

template <class M>
struct Reg {
    const char* name;
    std::uint32_t offset;
    std::uint32_t reset = 0;              // also what a register without field or value reads
    std::uint32_t writable = 0xFFFF'FFFFu;
    std::uint8_t widths = kAnyWidth;
    std::uint32_t M::*field = nullptr;    // the stored value (null: value hook, or a constant)
    std::uint32_t (M::*value)(const RegAccess&) const = nullptr;  // live value, no side effects
    std::uint32_t (M::*read)(const RegAccess&) = nullptr;         // a load with side effects: the word read
    void (M::*write)(const RegAccess&) = nullptr;                 // a store's effect in place of storing `word`
    unsigned count = 1;                   // words of a register array
    bool kept = false;                    // keeps its value over a system reset (the model adjusts it)
};

template <class M>
struct RegTable {
    NarrowStore narrow;
    std::span<const Reg<M>> rows;
};

// A model whose registers are the rows of M::registers() (RegTable<M>). Offsets without a
// row read 0 and ignore stores, each such access reported (on_no_register).
template <class M>
class RegisterModel : public Peripheral {
public:
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        const Found f = find(offset);
        if (!f.row) {
            if (no_register_) no_register_(offset, size, false);
            return 0;
        }
        const RegAccess a = load_access(*f.row, f.index, offset, size);
        M& m = static_cast<M&>(*this);
        return lane_read(f.row->read ? (m.*f.row->read)(a) : value(*f.row, a), offset, size);
    }
    std::uint32_t peek(std::uint32_t offset, unsigned size) const override {
        const Found f = find(offset);
        return f.row ? lane_read(value(*f.row, load_access(*f.row, f.index, offset, size)), offset, size) : 0;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t v) override {
        const Found f = find(offset);
        if (!f.row) {
            if (no_register_) no_register_(offset, size, true);
            return;
        }
        const Reg<M>& r = *f.row;
        RegAccess a{lane_value(v, offset, size), lane_mask(offset, size), 0, size, offset & 3u, f.index};
        if (!(r.widths & size)) {
            const bool dropped = static_cast<const M&>(*this).registers().narrow == NarrowStore::Ignore;
            a = {replicate(v, size), 0xFFFF'FFFFu, 0, 4, 0, f.index};
            report_narrow(f, offset, size, dropped ? nullptr : &a.data);
            if (dropped) return;
        }
        const std::uint32_t keep = ~(a.lanes & r.writable);
        a.word = (value(r, {.lanes = 0xFFFF'FFFFu, .index = a.index}) & keep) | (a.data & ~keep);
        M& m = static_cast<M&>(*this);
        if (r.write) (m.*r.write)(a);
        else if (r.field) m.*r.field = a.word;
    }

    void on_narrow_store(std::function<void(const std::string&)> cb) override { narrow_report_ = std::move(cb); }
    void on_no_register(NoRegister cb) override { no_register_ = std::move(cb); }

    // Snapshots: every stored register of the table, the warnings given, then the model's
    // own state beyond the table (M::state(io), a template both directions walk).
    void save(StateWriter& w) const override { const_cast<RegisterModel&>(*this).walk_state(w); }
    void load(StateReader& r) override { walk_state(r); }

protected:
    // Every stored register to its reset value; a system reset leaves the kept ones.
    void reset_registers(bool system) {
        M& m = static_cast<M&>(*this);
        for (const Reg<M>& r : m.registers().rows)
            if (r.field && !(system && r.kept)) m.*r.field = r.reset;
    }

private:
    template <class IO>
    void walk_state(IO& io) {
        M& m = static_cast<M&>(*this);
        for (const Reg<M>& r : m.registers().rows)
            if (r.field) io(m.*r.field);
        io(narrow_seen_);
        m.state(io);
    }

    struct Found {
        const Reg<M>* row = nullptr;
        unsigned index = 0;
    };
    Found find(std::uint32_t offset) const {
        const std::uint32_t w = offset & ~3u;
        for (const Reg<M>& r : static_cast<const M&>(*this).registers().rows)
            if (w - r.offset < 4 * r.count) return {&r, (w - r.offset) / 4};
        return {};
    }
    static RegAccess load_access(const Reg<M>& r, unsigned index, std::uint32_t offset, unsigned size) {
        if (!(r.widths & size)) return {.lanes = 0xFFFF'FFFFu, .index = index};  // read as a word
        return {0, lane_mask(offset, size), 0, size, offset & 3u, index};
    }
    std::uint32_t value(const Reg<M>& r, const RegAccess& a) const {
        const M& m = static_cast<const M&>(*this);
        return r.value ? (m.*r.value)(a) : r.field ? m.*r.field : r.reset;
    }
    void report_narrow(const Found& f, std::uint32_t offset, unsigned size, const std::uint32_t* word) {
        const auto rows = static_cast<const M&>(*this).registers().rows;
        const std::size_t bit = 2 * static_cast<std::size_t>(f.row - rows.data()) + (size == 2);
        if (!narrow_report_ || bit >= 64 || ((narrow_seen_ >> bit) & 1)) return;
        narrow_seen_ |= std::uint64_t{1} << bit;
        std::string reg = f.row->name;
        if (f.row->count > 1) reg += std::to_string(f.index);
        char what[40] = "dropped";
        if (word) std::snprintf(what, sizeof what, "taken as the word 0x%08X", static_cast<unsigned>(*word));
        narrow_report_(std::string(size == 1 ? "byte" : "half-word") + " store to " + reg + "+" +
                       std::to_string(offset & 3u) + ", a register of " +
                       ((f.row->widths & kHalf) ? "half-word and word" : "word") + " access: " + what);
    }
    static constexpr std::uint32_t replicate(std::uint32_t v, unsigned size) {
        return size == 1 ? (v & 0xFFu) * 0x0101'0101u : (v & 0xFFFFu) * 0x0001'0001u;
    }

    std::function<void(const std::string&)> narrow_report_;
    NoRegister no_register_;
    std::uint64_t narrow_seen_ = 0;  // two bits a row: byte, half-word stores reported
};

}  // namespace sim
