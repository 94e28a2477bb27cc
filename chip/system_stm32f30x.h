// Clock set-up run by the start-up code before main. Included through stm32f30x.h.
#pragma once

#include <cstdint>

extern "C" {
extern uint32_t SystemCoreClock;   // 72000000 from start-up on; never updated
void SystemInit(void);
void SetSysClock(void);
}
