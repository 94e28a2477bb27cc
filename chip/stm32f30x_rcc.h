// Reset and clock control: peripheral clock enables and the clock frequencies that the
// RCC registers give. Included through stm32f30x.h.
#pragma once

#include "stm32f30x.h"

// Nominal value: frequencies computed from it, and baud rates in turn, are only as exact as the
// oscillator.
#define HSI_VALUE 8000000UL   // internal RC oscillator
// Must match the clock really fed to the chip. The registers can't tell it, so a wrong value here
// skews every frequency derived from the HSE, and with it the USART dividers.
#define HSE_VALUE 8000000UL   // the board's external clock (from the ST-LINK)
#define LSE_VALUE 32768UL

// Frequencies in Hz as they stood when RCC_GetClocksFreq filled the struct. It is a snapshot, so
// fill it again after changing the clock tree.
struct RCC_ClocksTypeDef {
    uint32_t SYSCLK_Frequency;
    uint32_t HCLK_Frequency;
    uint32_t PCLK1_Frequency;
    uint32_t PCLK2_Frequency;
    // Follows USART1SW, so it may be PCLK2, SYSCLK, the LSE or the HSI.
    uint32_t USART1CLK_Frequency;
    uint32_t USART2CLK_Frequency;   // always PCLK1 on this part
    uint32_t USART3CLK_Frequency;   // always PCLK1 on this part
};

// AHBENR
#define RCC_AHBPeriph_DMA1 (1UL << 0)
#define RCC_AHBPeriph_SRAM (1UL << 2)
#define RCC_AHBPeriph_FLITF (1UL << 4)
#define RCC_AHBPeriph_CRC (1UL << 6)
#define RCC_AHBPeriph_GPIOA (1UL << 17)
#define RCC_AHBPeriph_GPIOB (1UL << 18)
#define RCC_AHBPeriph_GPIOC (1UL << 19)
#define RCC_AHBPeriph_GPIOD (1UL << 20)
#define RCC_AHBPeriph_GPIOF (1UL << 22)
#define RCC_AHBPeriph_TS (1UL << 24)
#define RCC_AHBPeriph_ADC12 (1UL << 28)
// Must stay the OR of the bits above: a new peripheral left out of it is refused by
// IS_RCC_AHB_PERIPH.
#define RCC_AHBPeriph_ALL                                                                         \
    (RCC_AHBPeriph_DMA1 | RCC_AHBPeriph_SRAM | RCC_AHBPeriph_FLITF | RCC_AHBPeriph_CRC |          \
     RCC_AHBPeriph_GPIOA | RCC_AHBPeriph_GPIOB | RCC_AHBPeriph_GPIOC | RCC_AHBPeriph_GPIOD |      \
     RCC_AHBPeriph_GPIOF | RCC_AHBPeriph_TS | RCC_AHBPeriph_ADC12)
// Accepts any non-empty combination of the named bits. 1UL << 21 fails, as no name above uses that
// bit.
#define IS_RCC_AHB_PERIPH(P) ((((P) & ~RCC_AHBPeriph_ALL) == 0) && ((P) != 0))

// APB2ENR
#define RCC_APB2Periph_SYSCFG (1UL << 0)
#define RCC_APB2Periph_TIM1 (1UL << 11)
#define RCC_APB2Periph_USART1 (1UL << 14)
#define RCC_APB2Periph_TIM15 (1UL << 16)
#define RCC_APB2Periph_TIM16 (1UL << 17)
#define RCC_APB2Periph_TIM17 (1UL << 18)
#define RCC_APB2Periph_ALL                                                                        \
    (RCC_APB2Periph_SYSCFG | RCC_APB2Periph_TIM1 | RCC_APB2Periph_USART1 | RCC_APB2Periph_TIM15 |  \
     RCC_APB2Periph_TIM16 | RCC_APB2Periph_TIM17)
// Bit numbers repeat from bus to bus, so this can't catch a constant of the wrong bus:
// RCC_APB1Periph_TIM2 is 1UL << 0 and would pass here as SYSCFG.
#define IS_RCC_APB2_PERIPH(P) ((((P) & ~RCC_APB2Periph_ALL) == 0) && ((P) != 0))

// APB1ENR
#define RCC_APB1Periph_TIM2 (1UL << 0)
#define RCC_APB1Periph_TIM6 (1UL << 4)
#define RCC_APB1Periph_WWDG (1UL << 11)
// SPI2 and SPI3 sit on APB1, so their bit rate is divided down from PCLK1.
#define RCC_APB1Periph_SPI2 (1UL << 14)
#define RCC_APB1Periph_SPI3 (1UL << 15)
#define RCC_APB1Periph_USART2 (1UL << 17)
#define RCC_APB1Periph_USART3 (1UL << 18)
#define RCC_APB1Periph_I2C1 (1UL << 21)
#define RCC_APB1Periph_I2C2 (1UL << 22)
#define RCC_APB1Periph_USB (1UL << 23)
#define RCC_APB1Periph_CAN1 (1UL << 25)
#define RCC_APB1Periph_PWR (1UL << 28)
#define RCC_APB1Periph_DAC1 (1UL << 29)
#define RCC_APB1Periph_I2C3 (1UL << 30)
#define RCC_APB1Periph_ALL                                                                        \
    (RCC_APB1Periph_TIM2 | RCC_APB1Periph_TIM6 | RCC_APB1Periph_WWDG | RCC_APB1Periph_SPI2 |      \
     RCC_APB1Periph_SPI3 | RCC_APB1Periph_USART2 | RCC_APB1Periph_USART3 | RCC_APB1Periph_I2C1 |  \
     RCC_APB1Periph_I2C2 | RCC_APB1Periph_USB | RCC_APB1Periph_CAN1 | RCC_APB1Periph_PWR |        \
     RCC_APB1Periph_DAC1 | RCC_APB1Periph_I2C3)
// Zero is refused in each of the three checks, since a call that names no peripheral would change
// nothing.
#define IS_RCC_APB1_PERIPH(P) ((((P) & ~RCC_APB1Periph_ALL) == 0) && ((P) != 0))

extern "C" {
// The enable calls come before the first access to a peripheral's registers, so before GPIO_Init,
// SPI_Init or USART_Init for it.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
// USART_Init calls this for its divider, so the clock tree has to be in its final state before a
// USART is set up.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
}
