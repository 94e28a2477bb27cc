// The experiment modules as objects: each exports its three entry points with C linkage
// and nothing else, imports only the console, the time base, the peripheral library and
// bzero/rand, and carries no test wrapper and no start-up constructor.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Returns the command's standard output. A pipe that cannot be opened gives an empty string, and
// the exit status from pclose is dropped by the unique_ptr, so a failed nm shows only as missing
// output; each test therefore asserts first that something was read.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    return out;
}

struct Symbols {
    std::set<std::string> defined, undefined;
};

// The global symbols of an object, from `nm -g` ("address type name" or "U name").
Symbols global_symbols(const std::string& object) {
    Symbols s;
    std::istringstream in(run(std::string(DUORADIO_ARM_NM) + " -g " + object));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string a, b, c;
        fields >> a >> b >> c;
        // An undefined symbol has no address, so a line like "U rand" puts U in a and the name in
        // b, while "00000000 T send1" fills all three fields and leaves the name in c. A line of
        // neither shape, such as a blank one, goes into neither set.
        if (a == "U") s.undefined.insert(b);
        else if (!c.empty()) s.defined.insert(c);
    }
    return s;
}

struct ModuleCase {
    const char* module;
    std::set<std::string> exports;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.module; }

class ModuleObject : public ::testing::TestWithParam<ModuleCase> {
protected:
    std::string object() const { return std::string(DUORADIO_FIRMWARE_DIR) + "/modules/" + GetParam().module + ".o"; }
};

TEST_P(ModuleObject, ExportsOnlyItsEntryPoints) {
    const Symbols s = global_symbols(object());
    ASSERT_FALSE(s.defined.empty() && s.undefined.empty()) << "no symbols read from " << object();
    // Comparing whole sets fails on a missing entry point as well as on an extra one.
    EXPECT_EQ(s.defined, GetParam().exports);
}

TEST_P(ModuleObject, ImportsOnlyConsoleTimeBaseLibraryAndRuntime) {
    // An upper bound, not a required list: a module may import fewer of these.
    const std::set<std::string> allowed = {
        "uart_printf", "uart_p", "delay_ms", "gettime", "bzero", "rand", "GPIO_Init", "GPIO_PinAFConfig",
        "GPIO_WriteBit", "RCC_APB1PeriphClockCmd", "SPI_Init", "SPI_CalculateCRC", "SPI_Cmd"};
    const Symbols s = global_symbols(object());
    ASSERT_FALSE(s.undefined.empty()) << "no imports read from " << object();
    for (const auto& name : s.undefined) EXPECT_TRUE(allowed.count(name)) << GetParam().module << " imports " << name;
}

TEST_P(ModuleObject, HasNoConstructorAndNoTestWrapper) {
    // Without -g the local symbols are listed too, which matters because the function that runs
    // static constructors is local to its object and global_symbols would not show it.
    const std::string sections = run(std::string(DUORADIO_ARM_NM) + " -a " + object());
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.find("_GLOBAL__sub_I"), std::string::npos) << "static constructor in " << object();
    EXPECT_EQ(sections.find("probe_"), std::string::npos) << "test wrapper in " << object();
}

INSTANTIATE_TEST_SUITE_P(Experiments, ModuleObject,
                         ::testing::Values(ModuleCase{"paketprobe", {"meinversuch1", "checkreceive1", "send1"}},
                                           ModuleCase{"paketprobe2", {"meinversuch2", "checkreceive2", "send2"}}),
                         [](const auto& info) { return std::string(info.param.module); });

}  // namespace
