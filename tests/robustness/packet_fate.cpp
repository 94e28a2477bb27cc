#include "tests/robustness/packet_fate.h"

#include <algorithm>

#include "tests/robustness/receive_path.h"

namespace fuzz {

Fate fate_of(const std::vector<FifoAccess>& log, sim::Picos arrival) {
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
    const std::size_t n = std::min(taken.size(), printed.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Accepted& a = *taken[i];
        const Printed& p = printed[i];
        const std::size_t want = std::min(limit, a.fifo.size());
        const bool last_cut = i + 1 == printed.size() && p.bytes.size() < want;
        if (!p.well_formed) {
            out.push_back({"printed malformed", describe(a) + " is printed malformed at " + shown(p)});
        } else if ((p.bytes.size() == want || last_cut) && std::equal(p.bytes.begin(), p.bytes.end(), a.fifo.begin())) {
            ++matched;
        } else {
            out.push_back({"printed wrong", describe(a) + " is printed as other bytes at " + shown(p)});
        }
    }
    for (std::size_t i = n; i < taken.size(); ++i)
        out.push_back({"not printed", describe(*taken[i]) + " was read from the FIFO but never printed"});
    for (std::size_t i = n; i < printed.size(); ++i)
        out.push_back({"printed unread", "a packet is printed at " + shown(printed[i]) +
                                             " though no more packets were read from the FIFO"});
    return out;
}

}  // namespace fuzz
