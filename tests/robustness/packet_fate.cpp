/*
 * Sorts accepted packets by the first FIFO access after each one ended, then pairs the printed
 * packets with those that were read. judge_fates asks fate_of about each packet and keeps pointers
 * to the taken ones, which match_printed walks in the same order. The pointers lead into the
 * caller's `accepted` vector, so it must outlive the Fates and not be changed meanwhile.
 */
#include "tests/robustness/packet_fate.h"

#include <algorithm>

#include "tests/robustness/receive_path.h"

namespace fuzz {

Fate fate_of(const std::vector<FifoAccess>& log, sim::Picos arrival) {
    // Needs `log` sorted by time. upper_bound passes over an access at exactly `arrival`: with
    // accesses at 10 and 20, arrival 10 is decided by the one at 20.
    const auto it = std::upper_bound(log.begin(), log.end(), arrival,
                                     [](sim::Picos t, const FifoAccess& a) { return t < a.at; });
    if (it == log.end()) return Fate::Untouched;
    return it->kind == FifoAccess::Kind::Read ? Fate::Taken : Fate::Cleared;
}

namespace {
std::string describe(const Accepted& a) {
    return "packet " + a.name + " (FIFO " + hex_bytes(a.fifo) + ", on the air until " + seconds(a.end) + ")";
}
}  // namespace

Fates judge_fates(const std::vector<Accepted>& accepted, const std::vector<FifoAccess>& log, sim::Picos run_end) {
    Fates f;
    for (const Accepted& a : accepted) {
        switch (fate_of(log, a.end)) {
        // A log entry is not used up, so packets that end before the same read are all taken.
        case Fate::Taken: f.taken.push_back(&a); break;
        case Fate::Cleared: ++f.lost; break;
        case Fate::Untouched:
            f.failures.push_back({"never read", describe(a) + " was neither read nor cleared by the end of the run at " +
                                                    seconds(run_end)});
            break;
        }
    }
    return f;
}

std::vector<Failure> match_printed(const std::vector<const Accepted*>& taken, const std::vector<Printed>& printed,
                                   std::size_t limit, unsigned& matched) {
    std::vector<Failure> out;
    matched = 0;
    const auto shown = [](const Printed& p) {
        return "console byte " + std::to_string(p.at) + " (" + hex_bytes(p.bytes) + ")";
    };
    const auto is_print_of = [&](const Accepted& a, const Printed& p, bool last) {
        const std::size_t want = std::min(limit, a.fifo.size());
        // The size test runs first and keeps std::equal within a.fifo. A shorter print passes just
        // as the last one, where even an empty one matches.
        return p.well_formed && (p.bytes.size() == want || (last && p.bytes.size() < want)) &&
               std::equal(p.bytes.begin(), p.bytes.end(), a.fifo.begin());
    };
    std::size_t next = 0;  // the first taken packet not yet printed
    for (std::size_t k = 0; k < printed.size(); ++k) {
        const Printed& p = printed[k];
        // Searches ahead without moving `next`, so a print that matches nothing skips no packet.
        std::size_t j = next;
        while (j < taken.size() && !is_print_of(*taken[j], p, k + 1 == printed.size())) ++j;
        if (j < taken.size()) {
            // The packets read between were never printed.
            for (; next < j; ++next)
                out.push_back({"not printed", describe(*taken[next]) + " was read from the FIFO but never printed"});
            ++matched;
            ++next;
        } else if (next < taken.size()) {
            // Taken as this packet's print, wrong.
            const Accepted& a = *taken[next++];
            // `next` has moved on by one already, so a wrong print uses up its packet and the
            // following prints still line up.
            if (!p.well_formed) out.push_back({"printed malformed", describe(a) + " is printed malformed at " + shown(p)});
            else out.push_back({"printed wrong", describe(a) + " is printed as other bytes at " + shown(p)});
        } else {
            out.push_back({"printed unread",
                           "a packet is printed at " + shown(p) + " though no more packets were read from the FIFO"});
        }
    }
    for (; next < taken.size(); ++next)
        out.push_back({"not printed", describe(*taken[next]) + " was read from the FIFO but never printed"});
    return out;
}

}  // namespace fuzz
