// Reset and clock control: clock enables and the clock tree read back from CFGR/CFGR2/CFGR3.
#include "stm32f30x.h"
#include "stm32f30x_bits.h"

namespace {

using chip::set_bits;

// HPRE[7:4]: 0xxx /1, then /2 /4 /8 /16 /64 /128 /256 /512 (no /32).
constexpr uint8_t ahb_shift[8] = {1, 2, 3, 4, 6, 7, 8, 9};

// Bit 3 of the code turns division on and the low three bits pick the shift. Code 1011 gives index
// 3, shift 4, so 72 MHz becomes 4.5 MHz; code 1100 goes straight to shift 6, which is /64.
uint32_t ahb_divide(uint32_t clock, uint32_t hpre)
{
    return (hpre & 0x8U) != 0 ? clock >> ahb_shift[hpre & 0x7U] : clock;
}

// PPRE1[10:8], PPRE2[13:11]: 0xx /1, 100 /2 ... 111 /16.
uint32_t apb_divide(uint32_t clock, uint32_t ppre)
{
    // Code 101 gives shift 1 + 1 = 2, a division by 4.
    return (ppre & 0x4U) != 0 ? clock >> ((ppre & 0x3U) + 1U) : clock;
}

uint32_t pll_clock(uint32_t cfgr)
{
    // The field starts at bit 18 and code 0 means x2. Code 0111 gives 7 + 2 = 9, which turns 8 MHz
    // into 72 MHz.
    uint32_t multiplier = ((cfgr & RCC_CFGR_PLLMUL) >> 18) + 2U;
    // Code 1111 would give 15 + 2 = 17 without this limit.
    if (multiplier > 16U) {
        multiplier = 16U;   // codes 1110 and 1111 both multiply by 16
    }
    // PREDIV holds the divisor less one, so 0 divides by 1. The HSI enters halved, at 4 MHz, which
    // limits the PLL to 64 MHz from that source.
    const uint32_t input = (cfgr & RCC_CFGR_PLLSRC) != 0
                               ? HSE_VALUE / ((RCC->CFGR2 & RCC_CFGR2_PREDIV) + 1U)
                               : HSI_VALUE / 2U;
    return input * multiplier;
}

}  // namespace

extern "C" void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState)
{
    assert_param(IS_RCC_AHB_PERIPH(RCC_AHBPeriph));
    assert_param(IS_FUNCTIONAL_STATE(NewState));
    // Several peripherals may be ORed into one call; clocks not named in it keep their state.
    set_bits(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState)
{
    assert_param(IS_RCC_APB2_PERIPH(RCC_APB2Periph));
    assert_param(IS_FUNCTIONAL_STATE(NewState));
    set_bits(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState)
{
    assert_param(IS_RCC_APB1_PERIPH(RCC_APB1Periph));
    assert_param(IS_FUNCTIONAL_STATE(NewState));
    set_bits(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

// Works the frequencies out from the registers at each call and caches nothing, so the result
// follows a change of the clock tree. Dividers are applied in bus order: SYSCLK to HCLK, then HCLK
// to each PCLK.
extern "C" void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks)
{
    assert_param(RCC_Clocks != nullptr);
    const uint32_t cfgr = RCC->CFGR;

    uint32_t sysclk = HSI_VALUE;   // SWS 00, and the reserved code 11
    // SWS reports the clock in use, while SW is only the one requested; the two differ while a
    // switch is under way.
    switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
        sysclk = HSE_VALUE;
        break;
    case RCC_CFGR_SWS_PLL:
        sysclk = pll_clock(cfgr);
        break;
    default:
        break;
    }
    const uint32_t hclk = ahb_divide(sysclk, (cfgr & RCC_CFGR_HPRE) >> 4);
    // With HCLK at 72 MHz and PPRE1 at 100 (/2), PCLK1 is 36 MHz.
    const uint32_t pclk1 = apb_divide(hclk, (cfgr & RCC_CFGR_PPRE1) >> 8);
    const uint32_t pclk2 = apb_divide(hclk, (cfgr & RCC_CFGR_PPRE2) >> 11);

    // USART1SW: 00 PCLK2, 01 SYSCLK, 10 LSE, 11 HSI.
    const uint32_t usart1_sources[4] = {pclk2, sysclk, LSE_VALUE, HSI_VALUE};

    RCC_Clocks->SYSCLK_Frequency = sysclk;
    RCC_Clocks->HCLK_Frequency = hclk;
    RCC_Clocks->PCLK1_Frequency = pclk1;
    RCC_Clocks->PCLK2_Frequency = pclk2;
    // The selector is the lowest two bits of CFGR3, so the masked value indexes the table without
    // a shift and stays within 0 to 3.
    RCC_Clocks->USART1CLK_Frequency = usart1_sources[RCC->CFGR3 & RCC_CFGR3_USART1SW];
    RCC_Clocks->USART2CLK_Frequency = pclk1;
    RCC_Clocks->USART3CLK_Frequency = pclk1;
}
