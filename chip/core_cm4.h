// Cortex-M4 core peripherals: SysTick, SCB and NVIC register blocks and the core
// functions the firmware uses. Included by stm32f30x.h after IRQn_Type is known.
#pragma once

#include <cstddef>
#include <cstdint>

#define __I volatile const
#define __O volatile
#define __IO volatile

struct SysTick_Type {
    __IO uint32_t CTRL;   // 0x00 ENABLE 0, TICKINT 1, CLKSOURCE 2, COUNTFLAG 16
    __IO uint32_t LOAD;   // 0x04 reload value, 24 bits
    __IO uint32_t VAL;    // 0x08 current value
    __I uint32_t CALIB;   // 0x0C
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x00);
static_assert(offsetof(SysTick_Type, LOAD) == 0x04);
static_assert(offsetof(SysTick_Type, VAL) == 0x08);
static_assert(offsetof(SysTick_Type, CALIB) == 0x0C);

struct SCB_Type {
    __I uint32_t CPUID;      // 0x00
    __IO uint32_t ICSR;      // 0x04
    __IO uint32_t VTOR;      // 0x08
    __IO uint32_t AIRCR;     // 0x0C
    __IO uint32_t SCR;       // 0x10
    __IO uint32_t CCR;       // 0x14
    __IO uint8_t SHP[12];    // 0x18 SHPR1..SHPR3: priority bytes of exceptions 4..15
    __IO uint32_t SHCSR;     // 0x24
    __IO uint32_t CFSR;      // 0x28
    __IO uint32_t HFSR;      // 0x2C
    __IO uint32_t DFSR;      // 0x30
    __IO uint32_t MMFAR;     // 0x34
    __IO uint32_t BFAR;      // 0x38
    __IO uint32_t AFSR;      // 0x3C
    __I uint32_t PFR[2];     // 0x40
    __I uint32_t DFR;        // 0x48
    __I uint32_t ADR;        // 0x4C
    __I uint32_t MMFR[4];    // 0x50
    __I uint32_t ISAR[5];    // 0x60
    uint32_t RESERVED0[5];   // 0x74
    __IO uint32_t CPACR;     // 0x88
};
static_assert(offsetof(SCB_Type, CPUID) == 0x00);
static_assert(offsetof(SCB_Type, ICSR) == 0x04);
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SCR) == 0x10);
static_assert(offsetof(SCB_Type, CCR) == 0x14);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHP) + 11 == 0x23, "SysTick priority byte");
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, HFSR) == 0x2C);
static_assert(offsetof(SCB_Type, DFSR) == 0x30);
static_assert(offsetof(SCB_Type, MMFAR) == 0x34);
static_assert(offsetof(SCB_Type, BFAR) == 0x38);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);
static_assert(offsetof(SCB_Type, PFR) == 0x40);
static_assert(offsetof(SCB_Type, DFR) == 0x48);
static_assert(offsetof(SCB_Type, ADR) == 0x4C);
static_assert(offsetof(SCB_Type, MMFR) == 0x50);
static_assert(offsetof(SCB_Type, ISAR) == 0x60);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

struct NVIC_Type {
    __IO uint32_t ISER[8];      // 0x000
    uint32_t RESERVED0[24];
    __IO uint32_t ICER[8];      // 0x080
    uint32_t RESERVED1[24];
    __IO uint32_t ISPR[8];      // 0x100
    uint32_t RESERVED2[24];
    __IO uint32_t ICPR[8];      // 0x180
    uint32_t RESERVED3[24];
    __IO uint32_t IABR[8];      // 0x200
    uint32_t RESERVED4[56];
    __IO uint8_t IP[240];       // 0x300 one priority byte per interrupt
    uint32_t RESERVED5[644];
    __O uint32_t STIR;          // 0xE00
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

#define SCS_BASE 0xE000E000UL
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE (SCS_BASE + 0x0100UL)
#define SCB_BASE (SCS_BASE + 0x0D00UL)

#define SysTick (reinterpret_cast<SysTick_Type*>(SysTick_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

#define SysTick_CTRL_ENABLE_Msk (1UL << 0)
#define SysTick_CTRL_TICKINT_Msk (1UL << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1UL << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1UL << 16)
#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFUL

// Writes the exception's or interrupt's priority byte; the chip keeps its top
// __NVIC_PRIO_BITS bits. System exceptions (negative numbers) live in SCB->SHP.
static inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority)
{
    const auto value = static_cast<uint8_t>(priority << (8U - __NVIC_PRIO_BITS));
    if (static_cast<int32_t>(IRQn) < 0) {
        SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFU) - 4U] = value;
    } else {
        NVIC->IP[static_cast<uint32_t>(IRQn)] = value;
    }
}

static inline void NVIC_EnableIRQ(IRQn_Type IRQn)
{
    NVIC->ISER[static_cast<uint32_t>(IRQn) >> 5] = 1UL << (static_cast<uint32_t>(IRQn) & 0x1FU);
}

static inline void NVIC_DisableIRQ(IRQn_Type IRQn)
{
    NVIC->ICER[static_cast<uint32_t>(IRQn) >> 5] = 1UL << (static_cast<uint32_t>(IRQn) & 0x1FU);
}

// Starts SysTick with an interrupt every `ticks` processor clocks at the lowest priority.
// Returns 1 and changes nothing when ticks - 1 does not fit the 24-bit reload register.
static inline uint32_t SysTick_Config(uint32_t ticks)
{
    if (ticks - 1UL > SysTick_LOAD_RELOAD_Msk) {
        return 1UL;
    }
    SysTick->LOAD = ticks - 1UL;
    NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    SysTick->VAL = 0UL;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0UL;
}

static inline void __enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
static inline void __disable_irq() { __asm volatile("cpsid i" ::: "memory"); }
static inline void __NOP() { __asm volatile("nop"); }
