// The fault matrix: every radio and board fault the simulator offers, against duoradio and
// the zarvo test image. Each run must reach recv within the bound its waits give (the
// radio link's waits end after 8,000,000 register reads, one 16-bit frame each at the
// port's SPI clock) and show the fault on the console.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/sim_time.h"

namespace faults {

struct Scenario {
    const char* name;     // as the program's options say it, e.g. "--radio spi3:absent"
    const char* option;   // "--radio", "--channel-busy", "--no-hse" or "" for none
    const char* value;
    unsigned waits_spi2;  // bounded waits that run out on SPI2 and SPI3 before recv
    unsigned waits_spi3;
    const char* shows;    // console text that shows the fault ("" where it is silent)
    const char* absent;   // console text that must not appear ("" for none)
};

const std::vector<Scenario>& scenarios();

struct Result {
    std::string image, scenario;
    bool reached = false;          // PC at recv
    sim::Picos at = 0;             // simulated time at recv
    std::size_t console_at = 0;    // console bytes by then
    sim::Picos lower = 0, upper = 0;  // the bounds the waits give
    double wall_s = 0;
    std::string stop;              // why the run ended, when not at recv
    std::vector<std::string> new_lines;  // console lines the fault run has and the normal run lacks
    std::string console;
    unsigned guard_trips = 0;
};

// The scenario's name without spaces, as fault-matrix takes it: "spi2:absent", "no-hse",
// "channel-busy", "none".
std::string short_name(const Scenario& s);

// Runs the image (path) under the scenario until recv; normal is the console of the run
// without faults (for new_lines), may be empty. With progress, the run goes in steps of
// simulated time and stores the time reached after each.
Result run(const std::string& image, const Scenario& s, const std::string& normal_console,
           std::atomic<sim::Picos>* progress = nullptr);

// One read of a bounded wait on each port as the image runs it on the simulated board (the
// cycle model's loop, the frame, SysTick's interrupts at their share): the mean over 100 ms
// of the first wait that runs out with that port's radio absent.
struct Passes {
    sim::Picos spi2 = 0, spi3 = 0;  // picoseconds per read
};
Passes measure_passes(const std::string& image);

// Bounds for a run that reaches recv at t_normal without faults, with extra_bytes more
// console bytes than that run before recv (longer read-back lines); each wait that runs
// out takes 8,000,000 reads of at least a frame and at most the measured pass.
void bounds(const Scenario& s, sim::Picos t_normal, long extra_bytes, const Passes& passes, sim::Picos& lower,
            sim::Picos& upper);

}  // namespace faults
