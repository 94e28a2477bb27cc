// Clock tree at start-up: reset state on the HSI, then 72 MHz from the 8 MHz HSE through
// the PLL when the HSE starts, else 8 MHz on the HSI.
#include "stm32f30x.h"

// Polls of HSERDY before giving up on the HSE (a count of reads, not a time).
#define HSE_STARTUP_TIMEOUT 0x5000UL

// Read by nothing in the firmware; the linker script keeps it for debuggers and tests.
extern "C" {
uint32_t SystemCoreClock = 72000000UL;
}

extern "C" void SystemInit(void)
{
    // Clock tree to its reset state: HSI on; HSE, CSS and PLL off; HSE bypass off; bus
    // prescalers /1; PLL source, multiplier and PREDIV cleared; kernel-clock selections
    // back to their buses (USART2 runs from PCLK1); no clock interrupts. The FPU stays off.
    RCC->CR |= RCC_CR_HSION;
    RCC->CFGR &= ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_MCO);
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    RCC->CR &= ~RCC_CR_HSEBYP;
    RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL | RCC_CFGR_USBPRE);
    RCC->CFGR2 &= ~(RCC_CFGR2_PREDIV | RCC_CFGR2_ADC1PRES);
    RCC->CFGR3 &= ~(RCC_CFGR3_USART1SW | RCC_CFGR3_I2C1SW | RCC_CFGR3_I2C2SW | RCC_CFGR3_I2C3SW |
                    RCC_CFGR3_TIM1SW);
    RCC->CIR = 0;

    SetSysClock();

    SCB->VTOR = FLASH_BASE;
}

extern "C" void SetSysClock(void)
{
    RCC->CR |= RCC_CR_HSEON;
    bool hse_ready = false;
    for (uint32_t polls = 0; polls < HSE_STARTUP_TIMEOUT; ++polls) {   // counter in a register
        if ((RCC->CR & RCC_CR_HSERDY) != 0) {
            hse_ready = true;
            break;
        }
    }
    if (!hse_ready) {
        return;   // stay on the HSI: 8 MHz everywhere, flash at its reset settings
    }

    // 72 MHz needs 2 flash wait states (above 48 MHz); prefetch on.
    FLASH->ACR = FLASH_ACR_PRFTBE | FLASH_ACR_LATENCY_2WS;

    // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2 (APB1 at most 36 MHz).
    RCC->CFGR |= RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2;

    // PLL: HSE / 1 (PREDIV cleared above) x 9 = 72 MHz.
    RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL);
    RCC->CFGR |= RCC_CFGR_PLLSRC_HSE_PREDIV | RCC_CFGR_PLLMUL9;

    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }

    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
}
