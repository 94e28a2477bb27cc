// Millisecond time base: SysTick at HCLK / 1000, lowest priority, counting currentTime.
#include <cstdint>

#include "stm32f30x.h"

#include "timer.h"

extern "C" {
volatile uint32_t currentTime;
}

// HCLK from the RCC registers, so the tick stays 1 ms on the 8 MHz HSI fallback too.
extern "C" void SysTick_Init(void)
{
    RCC_ClocksTypeDef RCC_Clocks;
    RCC_GetClocksFreq(&RCC_Clocks);
    SysTick_Config(RCC_Clocks.HCLK_Frequency / 1000U);
}

// The only writer of currentTime; a plain load, add, store.
extern "C" void SysTick_Handler(void)
{
    currentTime = currentTime + 1U;
}

extern "C" void delay_ms(uint32_t ms)
{
    const uint32_t starttime = currentTime;
    while (currentTime - starttime < ms) {
    }
}

extern "C" uint32_t gettime(void)
{
    return currentTime;
}
