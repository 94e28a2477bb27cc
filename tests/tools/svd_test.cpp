// The SVD file a debugger front end shows the registers with (tools/debug): parsed with
// expat, every register's address compared with the models' register offsets and every
// reset value with what the models read at power-on (without side effects), and its
// fields checked to lie inside their registers without overlapping.
#include <expat.h>

#include <functional>
#include <map>

#include "sim/board/board.h"
#include "sim/periph/flash_iface.h"
#include "sim/periph/gpio.h"
#include "sim/periph/rcc.h"
#include "sim/periph/spi.h"
#include "sim/core/system_control.h"
#include "sim/periph/systick.h"
#include "sim/periph/usart.h"
#include "sim/board/board_radios.h"
#include "tools_support.h"

namespace {

using namespace tools_test;

// Both numbers count bits from the register's bit 0. They stay 0 until the parser meets the
// matching element, so a field that never gets a width fails the width check in the field test.
struct SvdField {
    std::string name;
    unsigned offset = 0, width = 0;
};
// mask selects the bits of reset that are compared with the model; a 0 bit in it leaves that bit
// out of the comparison.
struct SvdRegister {
    std::string name, access;
    std::uint32_t offset = 0, reset = 0, mask = 0;
    std::vector<SvdField> fields;
};
// derived_from holds the name of the peripheral whose registers this one takes over; it is empty
// for a peripheral that lists its own.
struct SvdPeripheral {
    std::string name, derived_from;
    std::uint32_t base = 0;
    std::vector<SvdRegister> registers;
};

// The elements the test needs, by their parent: peripheral, register and field.
std::vector<SvdPeripheral> parse_svd(const std::string& text) {
    // Shared by the three expat callbacks through the user data pointer. path is the stack of open
    // elements, and chars the text gathered since the last tag.
    struct State {
        std::vector<SvdPeripheral> peripherals;
        std::vector<std::string> path;
        std::string chars;
    } st;
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetUserData(p, &st);
    // expat takes plain function pointers, so the lambdas capture nothing and get the state
    // through their first argument.
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char* name, const XML_Char** attrs) {
            auto& s = *static_cast<State*>(d);
            const std::string n = name;
            s.path.push_back(n);
            // Drops the line breaks and indentation before a child element, so that only the text
            // directly inside a leaf element is left as its value.
            s.chars.clear();
            if (n == "peripheral") {
                s.peripherals.emplace_back();
                // expat passes attributes as name, value, name, value and so on, ended by a null
                // pointer, hence the step of 2.
                for (int i = 0; attrs[i]; i += 2)
                    if (std::string(attrs[i]) == "derivedFrom") s.peripherals.back().derived_from = attrs[i + 1];
            } else if (n == "register") {
                // The newest entry is the one being filled: back() stays the current register
                // until the next one opens. This relies on registers being nested in a peripheral,
                // and fields in a register.
                s.peripherals.back().registers.emplace_back();
            } else if (n == "field") {
                s.peripherals.back().registers.back().fields.emplace_back();
            }
        },
        [](void* d, const XML_Char*) {
            auto& s = *static_cast<State*>(d);
            const std::string n = s.path.back();
            s.path.pop_back();
            // After the pop the top of the stack is the parent. The root element has none, and the
            // empty string matches no branch below.
            const std::string parent = s.path.empty() ? "" : s.path.back();
            const std::string& v = s.chars;
            // Base 0 lets the prefix decide: "0x10" gives 16 and "10" gives 10. It is called only
            // for numeric elements, since stoul throws on text that holds no number.
            auto num = [&] { return static_cast<std::uint32_t>(std::stoul(v, nullptr, 0)); };
            // The same tag, such as name, occurs at several levels, so the parent decides what it
            // belongs to. Names under other parents are ignored.
            if (parent == "peripheral") {
                if (n == "name") s.peripherals.back().name = v;
                if (n == "baseAddress") s.peripherals.back().base = num();
            } else if (parent == "register") {
                auto& r = s.peripherals.back().registers.back();
                if (n == "name") r.name = v;
                if (n == "addressOffset") r.offset = num();
                if (n == "access") r.access = v;
                if (n == "resetValue") r.reset = num();
                if (n == "resetMask") r.mask = num();
            } else if (parent == "field") {
                auto& f = s.peripherals.back().registers.back().fields.back();
                if (n == "name") f.name = v;
                if (n == "bitOffset") f.offset = num();
                if (n == "bitWidth") f.width = num();
            }
            // v refers to this same string, so it may be cleared only once the value has been
            // stored.
            s.chars.clear();
        });
    // expat may hand over one element's text in several pieces, so they are appended and read only
    // at the end tag.
    XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* c, int len) {
        static_cast<State*>(d)->chars.append(c, static_cast<std::size_t>(len));
    });
    // The final 1 says that this is the whole document, which makes an element left open a parse
    // error.
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(p)) << " at line " << XML_GetCurrentLineNumber(p);
    XML_ParserFree(p);
    // A derived peripheral has its original's registers at its own base.
    for (auto& per : st.peripherals)
        if (!per.derived_from.empty())
            for (const auto& other : st.peripherals)
                if (other.name == per.derived_from) per.registers = other.registers;
    // Register lists are copied only after the whole parse, because an original may stand later in
    // the file than the peripheral derived from it.
    return st.peripherals;
}

std::string svd_path() { return std::string(DUORADIO_SOURCE_DIR) + "/tools/debug/stm32f302r8-sim.svd"; }

// The models' register offsets, as each model names them, from the block's base.
using Offsets = std::map<std::string, std::uint32_t>;
Offsets spi_offsets() {
    using namespace sim::spi_reg;
    return {{"CR1", CR1},     {"CR2", CR2},       {"SR", SR},           {"DR", DR},       {"CRCPR", CRCPR},
            {"RXCRCR", RXCRCR}, {"TXCRCR", TXCRCR}, {"I2SCFGR", I2SCFGR}, {"I2SPR", I2SPR}};
}
Offsets gpio_offsets() {
    using G = sim::Gpio;
    return {{"MODER", G::MODER}, {"OTYPER", G::OTYPER}, {"OSPEEDR", G::OSPEEDR}, {"PUPDR", G::PUPDR},
            {"IDR", G::IDR},     {"ODR", G::ODR},       {"BSRR", G::BSRR},       {"LCKR", G::LCKR},
            {"AFRL", G::AFRL},   {"AFRH", G::AFRH},     {"BRR", G::BRR}};
}
// Offsets count from ISER, where the block starts, while the model counts from the start of the
// SCS; hence the subtraction of S::ISER throughout.
Offsets nvic_offsets() {
    using S = sim::SystemControl;
    Offsets o{{"STIR", S::STIR - S::ISER}};
    const std::pair<const char*, std::uint32_t> arrays[] = {
        {"ISER", S::ISER}, {"ICER", S::ICER}, {"ISPR", S::ISPR}, {"ICPR", S::ICPR}, {"IABR", S::IABR}};
    // Three 32-bit words of one bit per line cover 96 lines, enough for the 82. ISER2, for
    // instance, lands at 8.
    for (const auto& [name, at] : arrays)
        for (unsigned i = 0; i < 3; ++i) o[name + std::to_string(i)] = at + 4 * i - S::ISER;
    // Priorities take a byte per line, four to a register: 82 / 4 rounds up to 21, and IPR20 holds
    // the last two lines.
    for (unsigned i = 0; i < 21; ++i) o["IPR" + std::to_string(i)] = S::IPR + 4 * i - S::ISER;  // 82 lines
    return o;
}

// model points into the Board given to model_blocks and is not owned, so the board must outlive
// the map.
struct Block {
    sim::Peripheral* model;
    std::uint32_t base;   // of the block's addresses in the model (SCB and NVIC sit in the SCS)
    Offsets offsets;
};

// The keys must equal the peripheral names in the SVD, and those of each Offsets its register
// names, as both are looked up by name.
std::map<std::string, Block> model_blocks(sim::Board& b) {
    using namespace sim;
    using S = SystemControl;
    using namespace rcc_reg;
    return {
        {"RCC", {&b.rcc(), chip::kRccBase,
                 {{"CR", CR}, {"CFGR", CFGR}, {"CIR", CIR}, {"APB2RSTR", APB2RSTR}, {"APB1RSTR", APB1RSTR},
                  {"AHBENR", AHBENR}, {"APB2ENR", APB2ENR}, {"APB1ENR", APB1ENR}, {"BDCR", BDCR}, {"CSR", CSR},
                  {"AHBRSTR", AHBRSTR}, {"CFGR2", CFGR2}, {"CFGR3", CFGR3}}}},
        {"FLASH", {&b.flash_iface(), chip::kFlashIfaceBase,
                   {{"ACR", FlashInterface::ACR}, {"KEYR", FlashInterface::KEYR}, {"OPTKEYR", FlashInterface::OPTKEYR},
                    {"SR", FlashInterface::SR}, {"CR", FlashInterface::CR}, {"AR", FlashInterface::AR},
                    {"OBR", FlashInterface::OBR}, {"WRPR", FlashInterface::WRPR}}}},
        {"GPIOA", {&b.gpioa(), chip::kGpioABase, gpio_offsets()}},
        {"GPIOB", {&b.gpiob(), chip::kGpioBBase, gpio_offsets()}},
        {"USART2", {&b.usart2(), chip::kUsart2Base,
                    {{"CR1", Usart::CR1}, {"CR2", Usart::CR2}, {"CR3", Usart::CR3}, {"BRR", Usart::BRR},
                     {"GTPR", Usart::GTPR}, {"RTOR", Usart::RTOR}, {"RQR", Usart::RQR}, {"ISR", Usart::ISR},
                     {"ICR", Usart::ICR}, {"RDR", Usart::RDR}, {"TDR", Usart::TDR}}}},
        {"SPI2", {&b.radios().port(2), chip::kSpi2Base, spi_offsets()}},
        {"SPI3", {&b.radios().port(3), chip::kSpi3Base, spi_offsets()}},
        {"SysTick", {&b.systick(), chip::kSysTickBase,
                     {{"CTRL", SysTick::CTRL}, {"LOAD", SysTick::LOAD}, {"VAL", SysTick::VAL}, {"CALIB", SysTick::CALIB}}}},
        {"SCB", {&b.scs(), chip::kScsBase + S::CPUID,
                 {{"CPUID", 0}, {"ICSR", S::ICSR - S::CPUID}, {"VTOR", S::VTOR - S::CPUID}, {"AIRCR", S::AIRCR - S::CPUID},
                  {"SCR", S::SCR - S::CPUID}, {"CCR", S::CCR - S::CPUID}, {"SHPR1", S::SHPR1 - S::CPUID},
                  {"SHPR2", S::SHPR1 + 4 - S::CPUID}, {"SHPR3", S::SHPR1 + 8 - S::CPUID}, {"SHCSR", S::SHCSR - S::CPUID},
                  {"CFSR", S::CFSR - S::CPUID}, {"HFSR", S::HFSR - S::CPUID}, {"CPACR", S::CPACR - S::CPUID}}}},
        {"NVIC", {&b.scs(), chip::kScsBase + S::ISER, nvic_offsets()}},
    };
}

// The SVD describes exactly the modelled blocks and their registers, at the models'
// addresses, with the reset values the models read at power-on.
TEST(Svd, AddressesAndResetValuesAreTheModels) {
    const auto peripherals = parse_svd(slurp(svd_path()));
    // Nothing runs on this board, so its registers still hold their power-on values when they are
    // peeked.
    sim::Board board;
    const auto blocks = model_blocks(board);
    ASSERT_EQ(peripherals.size(), blocks.size());
    std::size_t compared = 0;
    for (const auto& per : peripherals) {
        SCOPED_TRACE(per.name);
        const auto it = blocks.find(per.name);
        // Fatal, because the iterator is dereferenced next.
        ASSERT_NE(it, blocks.end());
        const Block& block = it->second;
        // The model's offsets count from its own base: the SCS for SCB and NVIC.
        const auto model_base = block.model == &board.scs() ? sim::chip::kScsBase : block.base;
        EXPECT_EQ(per.base, block.base);
        EXPECT_EQ(per.registers.size(), block.offsets.size());
        for (const auto& r : per.registers) {
            SCOPED_TRACE(r.name);
            const auto off = block.offsets.find(r.name);
            ASSERT_NE(off, block.offsets.end()) << "a register the model does not name";
            EXPECT_EQ(per.base + r.offset, block.base + off->second);
            std::uint32_t bus = 0;
            // Goes through the CPU's bus to show that the address is mapped; the value itself is
            // compared through the model below.
            ASSERT_TRUE(board.cpu().peek(per.base + r.offset, 4, bus)) << "unmapped on the bus";
            // Comes after the address and mapping checks, so write-only registers still get those.
            if (r.access == "write-only") continue;  // reads give 0; nothing to compare
            // The model wants an offset from its own base: for NVIC's first register the
            // subtraction leaves S::ISER, for GPIOA's first it leaves 0.
            const std::uint32_t model = block.model->peek(per.base + r.offset - model_base, 4);
            EXPECT_EQ(model & r.mask, r.reset & r.mask)
                << std::hex << "model 0x" << model << ", SVD 0x" << r.reset << " (mask 0x" << r.mask << ")";
            ++compared;
        }
    }
    // Guards against passing with little compared. model_blocks names 126 registers, so at most 25
    // may be skipped as write-only.
    EXPECT_GT(compared, 100u);
}

TEST(Svd, FieldsLieInsideTheirRegistersWithoutOverlapping) {
    for (const auto& per : parse_svd(slurp(svd_path()))) {
        for (const auto& r : per.registers) {
            SCOPED_TRACE(per.name + "." + r.name);
            EXPECT_FALSE(r.fields.empty());
            // 64 bits wide, so that a field of width 32 can be shifted: (1 << 32) - 1 gives
            // 0xFFFFFFFF, where a 32-bit shift by 32 would be undefined.
            std::uint64_t used = 0;
            for (const auto& f : r.fields) {
                EXPECT_GT(f.width, 0u) << f.name;
                EXPECT_LE(f.offset + f.width, 32u) << f.name;
                // Width 3 at offset 4 gives 7 << 4 = 0x70; a later field that touches bits 4 to 6
                // then meets them in used.
                const std::uint64_t bits = ((1ull << f.width) - 1) << f.offset;
                EXPECT_EQ(used & bits, 0u) << f.name << " overlaps";
                used |= bits;
            }
        }
    }
}

// The VS Code launch configuration uses this SVD file and the simulator's GDB server.
TEST(Svd, TheLaunchConfigurationUsesIt) {
    // The file is searched as plain text, not parsed as JSON, so the spacing after each colon must
    // match and ${workspaceFolder} is compared literally.
    const std::string launch = slurp(std::string(DUORADIO_SOURCE_DIR) + "/.vscode/launch.json");
    EXPECT_NE(launch.find("\"svdFile\": \"${workspaceFolder}/tools/debug/stm32f302r8-sim.svd\""), std::string::npos)
        << launch;
    EXPECT_NE(launch.find("\"servertype\": \"external\""), std::string::npos) << launch;
    EXPECT_NE(launch.find("\"gdbTarget\": \"localhost:3333\""), std::string::npos) << launch;
}

}  // namespace
