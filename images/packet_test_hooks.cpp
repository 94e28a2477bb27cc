// Test build of one packet driver experiment module: the module's source (named by
// DUORADIO_PACKET_MODULE, "paketprobe.cpp" or "paketprobe2.cpp") plus C wrappers around
// the driver's file-local operations, which the simulator tests call by symbol with
// integer arguments. Linked into test images only, never into the module objects.
#ifndef DUORADIO_PACKET_MODULE
#error "DUORADIO_PACKET_MODULE names the module source to test"
#endif
#include DUORADIO_PACKET_MODULE

namespace {

// The requires test picks the branch at compile time. This has to be a template: only with a
// dependent D is the untaken branch dropped, whereas the same code written directly against Driver
// would not compile for a module that lacks transferfifo. The length is cut to 8 bits, so 256
// arrives as 0.
template <class D>
int transferfifoHook(const std::uint16_t* words, int len) {
    if constexpr (requires { D::transferfifo(words, 0); }) {
        D::select();
        // The burst runs inside one select and unselect pair, and its result is held so that
        // unselect comes before the return.
        const int sent = D::transferfifo(words, static_cast<std::uint8_t>(len));
        D::unselect();
        return sent;
    } else {
        return -1;  // this module has no FIFO burst
    }
}

}  // namespace

extern "C" {

// Data for send and transferfifo, and the buffer _receive stores into.
alignas(4) char probe_buffer[160];

void probe_constructor() { Driver::constructor(); }
int probe_init() { return Driver::init(); }
// The cast keeps the low 8 bits: 1 stays 1, but 256 arrives as 0. The other uint8_t casts in these
// wrappers cut their arguments the same way.
void probe_set_high_power_device(int value) { Driver::_highPowerDevice = static_cast<std::uint8_t>(value); }
void probe_delay(int ms) { delay_ms(static_cast<std::uint32_t>(ms)); }
// Writes the driver's field directly and does not run init, so a test can set it either way at any
// point.
void probe_set_long_log(int value) { Driver::_isInitializedVonMir = static_cast<std::uint8_t>(value); }

int probe_readRegister(int reg) { return Driver::readRegister(static_cast<std::uint8_t>(reg)); }
int probe_writeRegister(int reg, int value) {
    return Driver::writeRegister(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
}
// Sends one word in a select and unselect pair of its own. The argument is cut to its low 16 bits.
int probe_transfer(int word) {
    Driver::select();
    const int answer = Driver::transfer(static_cast<std::uint16_t>(word));
    Driver::unselect();
    return answer;
}
int probe_transferfifo(int len) {
    // The test fills probe_buffer first. The burst reads it as 16-bit words, which the buffer's
    // 4-byte alignment allows.
    return transferfifoHook<Driver>(reinterpret_cast<const std::uint16_t*>(probe_buffer), len);
}

// The int8_t cast keeps negative powers, so -2 stays -2; values outside -128 to 127 wrap, and 200
// arrives as -56.
int probe_setPowerDBm(int dBm) { return Driver::setPowerDBm(static_cast<std::int8_t>(dBm)); }
void probe_setPowerLevel(int power) { Driver::setPowerLevel(static_cast<std::uint8_t>(power)); }
void probe_setPASettings(int forcePA) { Driver::setPASettings(static_cast<std::uint8_t>(forcePA)); }
int probe_setMode(int mode) { return Driver::setMode(static_cast<RFM69Mode>(mode)); }
void probe_sleep() { Driver::sleep(); }
void probe_waitForModeReady() { Driver::waitForModeReady(); }
void probe_clearFIFO() { Driver::clearFIFO(); }

int probe_readRSSI() { return Driver::readRSSI(); }
int probe_channelFree() { return Driver::channelFree(); }
void probe_waitForPacketSent() { Driver::waitForPacketSent(); }
void probe_setCSMA(int enable) { Driver::setCSMA(static_cast<std::uint8_t>(enable)); }
// A negative length would turn into a huge unsigned one, so callers pass zero or more and keep
// what is stored within the 160 bytes of probe_buffer.
int probe_receive(int dataLength) { return Driver::_receive(probe_buffer, static_cast<unsigned>(dataLength)); }
int probe_send(int words) { return Driver::send(probe_buffer, static_cast<unsigned>(words)); }

// The driver's state.
int probe_mode() { return Driver::_mode; }
int probe_rssi() { return Driver::_rssi; }
int probe_powerLevel() { return Driver::_powerLevel; }
int probe_highPowerSettings() { return Driver::_highPowerSettings; }
int probe_isInitialized() { return Driver::_isInitialized; }
int probe_isInitializedVonMir() { return Driver::_isInitializedVonMir; }
int probe_csmaEnabled() { return Driver::_csmaEnabled; }
int probe_rxBufferLength() { return static_cast<int>(Driver::_rxBufferLength); }
const char* probe_rxBuffer() { return Driver::_rxBuffer; }

// Nothing in the image calls the wrappers: this table, which the test images' link keeps
// (--undefined=probe_hooks), keeps them through the linker's section GC.
using Hook = void (*)();
// A const object at namespace scope has internal linkage by default. This extern declaration comes
// first to make the symbol external, so that the linker option can find it by name.
extern const Hook probe_hooks[];
// The casts to one pointer type let wrappers of different signatures share the table. The entries
// are there for their addresses; calling one through Hook would be undefined for a wrapper whose
// real signature differs. A new wrapper needs its own entry to be kept.
const Hook probe_hooks[] = {
    reinterpret_cast<Hook>(probe_constructor),
    reinterpret_cast<Hook>(probe_init),
    reinterpret_cast<Hook>(probe_set_high_power_device),
    reinterpret_cast<Hook>(probe_delay),
    reinterpret_cast<Hook>(probe_set_long_log),
    reinterpret_cast<Hook>(probe_readRegister),
    reinterpret_cast<Hook>(probe_writeRegister),
    reinterpret_cast<Hook>(probe_transfer),
    reinterpret_cast<Hook>(probe_transferfifo),
    reinterpret_cast<Hook>(probe_setPowerDBm),
    reinterpret_cast<Hook>(probe_setPowerLevel),
    reinterpret_cast<Hook>(probe_setPASettings),
    reinterpret_cast<Hook>(probe_setMode),
    reinterpret_cast<Hook>(probe_sleep),
    reinterpret_cast<Hook>(probe_waitForModeReady),
    reinterpret_cast<Hook>(probe_clearFIFO),
    reinterpret_cast<Hook>(probe_readRSSI),
    reinterpret_cast<Hook>(probe_channelFree),
    reinterpret_cast<Hook>(probe_waitForPacketSent),
    reinterpret_cast<Hook>(probe_setCSMA),
    reinterpret_cast<Hook>(probe_receive),
    reinterpret_cast<Hook>(probe_send),
    reinterpret_cast<Hook>(probe_mode),
    reinterpret_cast<Hook>(probe_rssi),
    reinterpret_cast<Hook>(probe_powerLevel),
    reinterpret_cast<Hook>(probe_highPowerSettings),
    reinterpret_cast<Hook>(probe_isInitialized),
    reinterpret_cast<Hook>(probe_isInitializedVonMir),
    reinterpret_cast<Hook>(probe_csmaEnabled),
    reinterpret_cast<Hook>(probe_rxBufferLength),
    reinterpret_cast<Hook>(probe_rxBuffer),
};

}  // extern "C"
