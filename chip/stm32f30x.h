// STM32F302x8 device header: interrupt numbers, register blocks at their addresses, the
// register bits the chip layer uses, and the peripheral library's interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Exception and interrupt numbers (vector table slot = number + 16). The x8 parts leave
// the numbers of the peripherals they lack unused.
enum IRQn_Type : int32_t {
    // The system exceptions are negative, so adding 16 gives the vector slot: -14 is slot 2.
    // NVIC_SetPriority takes numbers from -12 up; NMI and HardFault have fixed priorities and no
    // byte in SHP.
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    // In NVIC_SetPriority, -1 & 0xF is 15, less 4 is 11, so SysTick's priority goes to SHP[11],
    // offset 0x23 of the SCB.
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_TS_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM15_IRQn = 24,
    TIM1_UP_TIM16_IRQn = 25,
    TIM1_TRG_COM_TIM17_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    // NVIC_EnableIRQ splits the number into word and bit: 36 >> 5 is 1 and 36 & 0x1F is 4, so SPI2
    // is bit 4 of ISER[1].
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
    SPI3_IRQn = 51,
    TIM6_DAC_IRQn = 54,
    COMP2_IRQn = 64,
    COMP4_6_IRQn = 65,
    I2C3_EV_IRQn = 72,
    I2C3_ER_IRQn = 73,
    USB_HP_IRQn = 74,
    USB_LP_IRQn = 75,
    USBWakeUp_RMP_IRQn = 76,
    FPU_IRQn = 81,
};

// Has to be defined before core_cm4.h is included, because the inline functions there use it. With
// 4 bits, priority 15 is stored as 15 << 4, or 0xF0.
#define __NVIC_PRIO_BITS 4U
// Highest interrupt number plus one (81 + 1). The 16 core exception slots are not counted, so a
// whole table has 98 words.
#define DUORADIO_IRQ_COUNT 82U   // interrupt slots of the vector table

#include "core_cm4.h"

enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = !DISABLE };
// The underlying type is 8 bits wide, so compare a masked register with zero instead of casting
// it: 1UL << 17 cast to this type would become 0, which reads as RESET.
enum FlagStatus : uint8_t { RESET = 0, SET = !RESET };
typedef FlagStatus ITStatus;
// Success is the nonzero value here, the opposite of SysTick_Config, which returns 0 when it
// succeeds.
enum ErrorStatus : uint8_t { ERROR = 0, SUCCESS = !ERROR };
// The enum can still carry another value through a cast, which is what this check catches. The
// argument may be evaluated twice, so pass it no side effects.
#define IS_FUNCTIONAL_STATE(STATE) (((STATE) == DISABLE) || ((STATE) == ENABLE))

// ---- memory map ----
#define FLASH_BASE 0x08000000UL
#define SRAM_BASE 0x20000000UL
// With the bases above, flash ends just below 0x08010000 and SRAM just below 0x20004000.
#define FLASH_SIZE (64UL * 1024UL)
#define SRAM_SIZE (16UL * 1024UL)
#define PERIPH_BASE 0x40000000UL
#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000UL)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000UL)
#define AHB2PERIPH_BASE 0x48000000UL

#define SPI2_BASE (APB1PERIPH_BASE + 0x3800UL)
#define SPI3_BASE (APB1PERIPH_BASE + 0x3C00UL)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400UL)
#define USART3_BASE (APB1PERIPH_BASE + 0x4800UL)
// The same offset as SPI2 but on the other bus: this is 0x40013800 and SPI2 is 0x40003800. USART1
// therefore takes its clock enable from APB2ENR, while USART2 and USART3 take theirs from APB1ENR.
#define USART1_BASE (APB2PERIPH_BASE + 0x3800UL)
#define RCC_BASE (AHB1PERIPH_BASE + 0x1000UL)
// The flash controller's registers, not the memory array, which starts at FLASH_BASE.
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x2000UL)
#define GPIOA_BASE (AHB2PERIPH_BASE + 0x0000UL)
#define GPIOB_BASE (AHB2PERIPH_BASE + 0x0400UL)
#define GPIOC_BASE (AHB2PERIPH_BASE + 0x0800UL)
#define GPIOD_BASE (AHB2PERIPH_BASE + 0x0C00UL)
// Ports are 0x400 apart by letter. The slot at 0x1000 is skipped, so F cannot be computed as the
// port after D.
#define GPIOF_BASE (AHB2PERIPH_BASE + 0x1400UL)

// ---- register blocks ----
struct RCC_TypeDef {
    __IO uint32_t CR;        // 0x00
    __IO uint32_t CFGR;      // 0x04
    __IO uint32_t CIR;       // 0x08
    // APB2 comes before APB1 in both the reset and the enable pairs; the asserts below stop the
    // build if a field moves.
    __IO uint32_t APB2RSTR;  // 0x0C
    __IO uint32_t APB1RSTR;  // 0x10
    __IO uint32_t AHBENR;    // 0x14
    __IO uint32_t APB2ENR;   // 0x18
    __IO uint32_t APB1ENR;   // 0x1C
    __IO uint32_t BDCR;      // 0x20
    __IO uint32_t CSR;       // 0x24
    __IO uint32_t AHBRSTR;   // 0x28
    __IO uint32_t CFGR2;     // 0x2C
    __IO uint32_t CFGR3;     // 0x30
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x20);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);
static_assert(offsetof(RCC_TypeDef, AHBRSTR) == 0x28);
static_assert(offsetof(RCC_TypeDef, CFGR2) == 0x2C);
static_assert(offsetof(RCC_TypeDef, CFGR3) == 0x30);

struct FLASH_TypeDef {
    __IO uint32_t ACR;       // 0x00
    __IO uint32_t KEYR;      // 0x04
    __IO uint32_t OPTKEYR;   // 0x08
    __IO uint32_t SR;        // 0x0C
    __IO uint32_t CR;        // 0x10
    __IO uint32_t AR;        // 0x14
    // Keeps OBR at 0x1C; without this word OBR and WRPR would each land 4 bytes too low.
    uint32_t RESERVED;       // 0x18
    __IO uint32_t OBR;       // 0x1C
    __IO uint32_t WRPR;      // 0x20
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04);
static_assert(offsetof(FLASH_TypeDef, OPTKEYR) == 0x08);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, AR) == 0x14);
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

struct GPIO_TypeDef {
    __IO uint32_t MODER;     // 0x00
    __IO uint32_t OTYPER;    // 0x04
    __IO uint32_t OSPEEDR;   // 0x08
    __IO uint32_t PUPDR;     // 0x0C
    __IO uint32_t IDR;       // 0x10
    __IO uint32_t ODR;       // 0x14
    // Zero bits written here leave their pins alone, so one pin can change without a
    // read-modify-write of ODR that an interrupt could upset. For pin 5, 1 << 5 sets it and 1 <<
    // 21 resets it.
    __IO uint32_t BSRR;      // 0x18 low half sets, high half resets
    __IO uint32_t LCKR;      // 0x1C
    // Pin n uses AFR[n >> 3], shifted by 4 * (n & 7): pin 13 is bits 20 to 23 of AFR[1].
    __IO uint32_t AFR[2];    // 0x20 AFRL, 0x24 AFRH: 4 bits a pin
    __IO uint32_t BRR;       // 0x28
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, AFR) + sizeof(uint32_t) == 0x24, "AFRH");
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28);

struct USART_TypeDef {
    __IO uint32_t CR1;       // 0x00
    __IO uint32_t CR2;       // 0x04
    __IO uint32_t CR3;       // 0x08
    __IO uint32_t BRR;       // 0x0C
    __IO uint32_t GTPR;      // 0x10
    __IO uint32_t RTOR;      // 0x14
    __IO uint32_t RQR;       // 0x18
    __IO uint32_t ISR;       // 0x1C
    // Writing a one clears the matching flag in ISR, and zeros do nothing, so write just the
    // wanted bit with a plain assignment.
    __IO uint32_t ICR;       // 0x20
    __IO uint32_t RDR;       // 0x24
    __IO uint32_t TDR;       // 0x28
};
static_assert(offsetof(USART_TypeDef, CR1) == 0x00);
static_assert(offsetof(USART_TypeDef, CR2) == 0x04);
static_assert(offsetof(USART_TypeDef, CR3) == 0x08);
static_assert(offsetof(USART_TypeDef, BRR) == 0x0C);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x10);
static_assert(offsetof(USART_TypeDef, RTOR) == 0x14);
static_assert(offsetof(USART_TypeDef, RQR) == 0x18);
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C);
static_assert(offsetof(USART_TypeDef, ICR) == 0x20);
static_assert(offsetof(USART_TypeDef, RDR) == 0x24);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);

// 16-bit registers, each in a 32-bit slot: DR must be accessed as one 16-bit frame.
struct SPI_TypeDef {
    __IO uint16_t CR1;       // 0x00
    uint16_t RESERVED0;
    __IO uint16_t CR2;       // 0x04
    uint16_t RESERVED1;
    __IO uint16_t SR;        // 0x08
    uint16_t RESERVED2;
    __IO uint16_t DR;        // 0x0C
    uint16_t RESERVED3;
    __IO uint16_t CRCPR;     // 0x10
    uint16_t RESERVED4;
    __IO uint16_t RXCRCR;    // 0x14
    uint16_t RESERVED5;
    __IO uint16_t TXCRCR;    // 0x18
    uint16_t RESERVED6;
    __IO uint16_t I2SCFGR;   // 0x1C
    uint16_t RESERVED7;
    __IO uint16_t I2SPR;     // 0x20
    uint16_t RESERVED8;
};
static_assert(offsetof(SPI_TypeDef, CR1) == 0x00);
static_assert(offsetof(SPI_TypeDef, CR2) == 0x04);
static_assert(offsetof(SPI_TypeDef, SR) == 0x08);
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, CRCPR) == 0x10);
static_assert(offsetof(SPI_TypeDef, RXCRCR) == 0x14);
static_assert(offsetof(SPI_TypeDef, TXCRCR) == 0x18);
static_assert(offsetof(SPI_TypeDef, I2SCFGR) == 0x1C);
static_assert(offsetof(SPI_TypeDef, I2SPR) == 0x20);
// The offset checks would still pass if DR and its padding were merged into one 32-bit field, so
// the access width is checked separately.
static_assert(sizeof(SPI_TypeDef::DR) == 2);

#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef*>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef*>(GPIOD_BASE))
#define GPIOF (reinterpret_cast<GPIO_TypeDef*>(GPIOF_BASE))
#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef*>(USART2_BASE))
#define USART3 (reinterpret_cast<USART_TypeDef*>(USART3_BASE))
#define SPI2 (reinterpret_cast<SPI_TypeDef*>(SPI2_BASE))
#define SPI3 (reinterpret_cast<SPI_TypeDef*>(SPI3_BASE))

// ---- register bits ----
#define RCC_CR_HSION (1UL << 0)
// Each ready bit sits one above its enable bit and is set by the hardware. Wait for it before
// using that clock as a source.
#define RCC_CR_HSIRDY (1UL << 1)
#define RCC_CR_HSEON (1UL << 16)
#define RCC_CR_HSERDY (1UL << 17)
#define RCC_CR_HSEBYP (1UL << 18)
#define RCC_CR_CSSON (1UL << 19)
#define RCC_CR_PLLON (1UL << 24)
#define RCC_CR_PLLRDY (1UL << 25)

// Clear the whole field before putting in a new code: OR-ing HSE (1) over PLL (2) would give 3,
// which is neither.
#define RCC_CFGR_SW (3UL << 0)
#define RCC_CFGR_SW_HSI (0UL << 0)
#define RCC_CFGR_SW_HSE (1UL << 0)
#define RCC_CFGR_SW_PLL (2UL << 0)
// Reports the clock actually in use, with the same codes as SW two bits higher. A switch is
// complete when this field matches the request, not when SW is written.
#define RCC_CFGR_SWS (3UL << 2)
#define RCC_CFGR_SWS_HSI (0UL << 2)
#define RCC_CFGR_SWS_HSE (1UL << 2)
#define RCC_CFGR_SWS_PLL (2UL << 2)
#define RCC_CFGR_HPRE (0xFUL << 4)
// The code is zero, so OR-ing it in changes nothing by itself; clearing the RCC_CFGR_HPRE mask is
// what selects it. The other zero codes here work the same way.
#define RCC_CFGR_HPRE_DIV1 (0UL << 4)
#define RCC_CFGR_PPRE1 (7UL << 8)
#define RCC_CFGR_PPRE1_DIV1 (0UL << 8)
// The top bit of the field turns division on, so divide by two is code 4, not 1.
#define RCC_CFGR_PPRE1_DIV2 (4UL << 8)
#define RCC_CFGR_PPRE2 (7UL << 11)
#define RCC_CFGR_PPRE2_DIV1 (0UL << 11)
#define RCC_CFGR_PLLSRC (1UL << 16)
#define RCC_CFGR_PLLSRC_HSI_DIV2 (0UL << 16)
#define RCC_CFGR_PLLSRC_HSE_PREDIV (1UL << 16)
#define RCC_CFGR_PLLXTPRE (1UL << 17)
#define RCC_CFGR_PLLMUL (0xFUL << 18)
// Code 7 gives 7 + 2 = 9: an 8 MHz PLL input becomes 72 MHz. The factor and source can be changed
// only while the PLL is off.
#define RCC_CFGR_PLLMUL9 (7UL << 18)   // code n multiplies by n + 2
#define RCC_CFGR_USBPRE (1UL << 22)
#define RCC_CFGR_MCO (7UL << 24)

#define RCC_CFGR2_PREDIV (0xFUL << 0)  // divide by n + 1
#define RCC_CFGR2_PREDIV_DIV1 (0UL << 0)
#define RCC_CFGR2_ADC1PRES (0x1FUL << 4)

#define RCC_CFGR3_USART1SW (3UL << 0)
#define RCC_CFGR3_I2C1SW (1UL << 4)
#define RCC_CFGR3_I2C2SW (1UL << 5)
#define RCC_CFGR3_I2C3SW (1UL << 6)
#define RCC_CFGR3_TIM1SW (1UL << 8)

#define FLASH_ACR_LATENCY (7UL << 0)
// When raising the clock, set the wait states before switching to the faster source, or the core
// may fetch instructions quicker than flash can deliver them.
#define FLASH_ACR_LATENCY_2WS (2UL << 0)
#define FLASH_ACR_HLFCYA (1UL << 3)
#define FLASH_ACR_PRFTBE (1UL << 4)
#define FLASH_ACR_PRFTBS (1UL << 5)

#define USART_CR1_UE (1UL << 0)
#define USART_CR1_RE (1UL << 2)
#define USART_CR1_TE (1UL << 3)
#define USART_CR1_PS (1UL << 9)
#define USART_CR1_PCE (1UL << 10)
// Word length is split between this bit and M1 at bit 28, and it counts the parity bit: eight data
// bits with parity need M0 set. Change the length while UE is clear.
#define USART_CR1_M0 (1UL << 12)
#define USART_CR1_OVER8 (1UL << 15)
#define USART_CR1_M1 (1UL << 28)
#define USART_CR2_STOP (3UL << 12)
#define USART_CR3_RTSE (1UL << 8)
#define USART_CR3_CTSE (1UL << 9)

#define SPI_CR1_CPHA (1U << 0)
#define SPI_CR1_CPOL (1U << 1)
#define SPI_CR1_MSTR (1U << 2)
// Code n divides the bus clock by 2 to the power n + 1, so code 2 divides by 8.
#define SPI_CR1_BR (7U << 3)
#define SPI_CR1_SPE (1U << 6)
#define SPI_CR1_LSBFIRST (1U << 7)
// Stands in for the select pin when SSM is set. A master needs it high, otherwise the peripheral
// sees a mode fault and drops MSTR.
#define SPI_CR1_SSI (1U << 8)
#define SPI_CR1_SSM (1U << 9)
#define SPI_CR1_RXONLY (1U << 10)
#define SPI_CR1_CRCL (1U << 11)
#define SPI_CR1_CRCNEXT (1U << 12)
#define SPI_CR1_CRCEN (1U << 13)
#define SPI_CR1_BIDIOE (1U << 14)
#define SPI_CR1_BIDIMODE (1U << 15)
// Holds the frame length less one: 8 bits is 7 << 8, or 0x700, and 16 bits is 0xF00.
#define SPI_CR2_DS (0xFU << 8)
// When set, RXNE rises at one received byte instead of two. Frames of 8 bits or fewer need it, or
// a wait for a single byte would not end.
#define SPI_CR2_FRXTH (1U << 12)

// ---- parameter checking ----
// Every peripheral function checks its arguments; a failed check reports the library
// file's name (never a path) and the line to the system's assert_failed.
#ifndef USE_FULL_ASSERT
#define USE_FULL_ASSERT 1
#endif
// Must not return: the code after a failed check relies on valid arguments. The file name is a
// string literal with its const cast away, so an implementation must not write through the
// pointer.
extern "C" [[noreturn]] void assert_failed(uint8_t* file, uint32_t line);
#if USE_FULL_ASSERT
// Both branches are void so the macro works as a single expression statement, and the argument is
// evaluated once.
#define assert_param(expr) ((expr) ? static_cast<void>(0) : assert_failed((uint8_t*)__FILE_NAME__, __LINE__))
#else
// The expression is dropped unevaluated in this setting, so a check must not contain work the
// caller depends on.
#define assert_param(expr) static_cast<void>(0)
#endif

#include "stm32f30x_rcc.h"
#include "stm32f30x_gpio.h"
#include "stm32f30x_usart.h"
#include "stm32f30x_spi.h"
#include "system_stm32f30x.h"
