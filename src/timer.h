// Millisecond time base on SysTick: the counter, a busy-wait delay and a read for time-outs.
#pragma once

#include <cstdint>

extern "C" {
// Milliseconds since SysTick_Init, wrapping after 2^32; written only by SysTick_Handler.
extern volatile uint32_t currentTime;

void SysTick_Init(void);
void SysTick_Handler(void);
// Spins until ms ticks have passed (the unsigned difference holds across the wrap).
void delay_ms(uint32_t ms);
uint32_t gettime(void);
}
