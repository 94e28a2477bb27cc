// General-purpose I/O: pin set-up, alternate functions, output levels. Included through
// stm32f30x.h.
#pragma once

#include "stm32f30x.h"

// MODER codes
enum GPIOMode_TypeDef : uint8_t {
    GPIO_Mode_IN = 0x00,
    GPIO_Mode_OUT = 0x01,
    GPIO_Mode_AF = 0x02,
    GPIO_Mode_AN = 0x03,
};
// The codes 0 to 3 fill the 2-bit field and the underlying type is unsigned, so an upper bound is
// enough.
#define IS_GPIO_MODE(M) ((M) <= GPIO_Mode_AN)

// OTYPER codes
enum GPIOOType_TypeDef : uint8_t {
    GPIO_OType_PP = 0x00,
    GPIO_OType_OD = 0x01,
};
#define IS_GPIO_OTYPE(T) (((T) == GPIO_OType_PP) || ((T) == GPIO_OType_OD))

// OSPEEDR codes: x0 low (2 MHz), 01 medium (10 MHz), 11 high (50 MHz).
enum GPIOSpeed_TypeDef : uint8_t {
    GPIO_Speed_Level_1 = 0x01,
    GPIO_Speed_Level_2 = 0x02,
    GPIO_Speed_Level_3 = 0x03,
};
// The levels are register codes, not a ranking: Level_2 is binary 10, which falls under x0, the
// low speed. Code 0 is refused, so an output set up from a zero-filled struct fails this check.
#define IS_GPIO_SPEED(S) (((S) == GPIO_Speed_Level_1) || ((S) == GPIO_Speed_Level_2) || ((S) == GPIO_Speed_Level_3))

// PUPDR codes
enum GPIOPuPd_TypeDef : uint8_t {
    GPIO_PuPd_NOPULL = 0x00,
    GPIO_PuPd_UP = 0x01,
    GPIO_PuPd_DOWN = 0x02,
};
// Code 3 is the one value of the 2-bit field that is refused.
#define IS_GPIO_PUPD(P) ((P) <= GPIO_PuPd_DOWN)

enum BitAction : uint8_t { Bit_RESET = 0, Bit_SET };
#define IS_GPIO_BIT_ACTION(A) (((A) == Bit_RESET) || ((A) == Bit_SET))

// One set-up for all the pins in the mask; pins that need different settings take separate
// GPIO_Init calls.
struct GPIO_InitTypeDef {
    uint32_t GPIO_Pin;                // mask of GPIO_Pin_x
    GPIOMode_TypeDef GPIO_Mode;
    GPIOSpeed_TypeDef GPIO_Speed;     // output and alternate-function pins only
    GPIOOType_TypeDef GPIO_OType;     // output and alternate-function pins only
    GPIOPuPd_TypeDef GPIO_PuPd;
};
// The enums have a fixed one-byte type, so the struct is 4 + 4 x 1 = 8 bytes without padding. An
// enum that lost its uint8_t would change the layout that callers share.
static_assert(sizeof(GPIOMode_TypeDef) == 1 && sizeof(GPIO_InitTypeDef) == 8);

#define GPIO_Pin_0 ((uint16_t)0x0001)
#define GPIO_Pin_1 ((uint16_t)0x0002)
#define GPIO_Pin_2 ((uint16_t)0x0004)
#define GPIO_Pin_3 ((uint16_t)0x0008)
#define GPIO_Pin_4 ((uint16_t)0x0010)
#define GPIO_Pin_5 ((uint16_t)0x0020)
#define GPIO_Pin_6 ((uint16_t)0x0040)
#define GPIO_Pin_7 ((uint16_t)0x0080)
#define GPIO_Pin_8 ((uint16_t)0x0100)
#define GPIO_Pin_9 ((uint16_t)0x0200)
#define GPIO_Pin_10 ((uint16_t)0x0400)
#define GPIO_Pin_11 ((uint16_t)0x0800)
#define GPIO_Pin_12 ((uint16_t)0x1000)
#define GPIO_Pin_13 ((uint16_t)0x2000)
#define GPIO_Pin_14 ((uint16_t)0x4000)
#define GPIO_Pin_15 ((uint16_t)0x8000)
#define GPIO_Pin_All ((uint16_t)0xFFFF)
// Accepts any non-empty set of pins, for the calls that work on several at once.
#define IS_GPIO_PIN(P) (((P) != 0) && (((P) & ~0xFFFFUL) == 0))
// Accepts exactly one pin: P & (P - 1) drops the lowest set bit. 0x0010 & 0x000F is 0 and passes;
// 0x0030 & 0x002F is 0x0020 and fails.
#define IS_GET_GPIO_PIN(P) (((P) != 0) && (((P) & ((P) - 1)) == 0) && ((P) <= 0x8000U))

// Pin numbers for GPIO_PinAFConfig, not masks. Mixing the two can go unnoticed: GPIO_Pin_3 is
// 0x0008, which passes IS_GPIO_PIN_SOURCE and selects pin 8.
#define GPIO_PinSource0 ((uint8_t)0)
#define GPIO_PinSource1 ((uint8_t)1)
#define GPIO_PinSource2 ((uint8_t)2)
#define GPIO_PinSource3 ((uint8_t)3)
#define GPIO_PinSource4 ((uint8_t)4)
#define GPIO_PinSource5 ((uint8_t)5)
#define GPIO_PinSource6 ((uint8_t)6)
#define GPIO_PinSource7 ((uint8_t)7)
#define GPIO_PinSource8 ((uint8_t)8)
#define GPIO_PinSource9 ((uint8_t)9)
#define GPIO_PinSource10 ((uint8_t)10)
#define GPIO_PinSource11 ((uint8_t)11)
#define GPIO_PinSource12 ((uint8_t)12)
#define GPIO_PinSource13 ((uint8_t)13)
#define GPIO_PinSource14 ((uint8_t)14)
#define GPIO_PinSource15 ((uint8_t)15)
#define IS_GPIO_PIN_SOURCE(S) ((S) <= 15U)

// Alternate functions (AFRL/AFRH codes); on this board AF5 is SPI2, AF6 SPI3, AF7 USART2.
#define GPIO_AF_0 ((uint8_t)0x00)
#define GPIO_AF_1 ((uint8_t)0x01)
#define GPIO_AF_2 ((uint8_t)0x02)
#define GPIO_AF_3 ((uint8_t)0x03)
#define GPIO_AF_4 ((uint8_t)0x04)
#define GPIO_AF_5 ((uint8_t)0x05)
#define GPIO_AF_6 ((uint8_t)0x06)
#define GPIO_AF_7 ((uint8_t)0x07)
#define GPIO_AF_8 ((uint8_t)0x08)
#define GPIO_AF_9 ((uint8_t)0x09)
#define GPIO_AF_10 ((uint8_t)0x0A)
#define GPIO_AF_11 ((uint8_t)0x0B)
#define GPIO_AF_12 ((uint8_t)0x0C)
#define GPIO_AF_13 ((uint8_t)0x0D)
#define GPIO_AF_14 ((uint8_t)0x0E)
#define GPIO_AF_15 ((uint8_t)0x0F)
// Each pin has a 4-bit field in AFRL/AFRH, so 15 is the highest code.
#define IS_GPIO_AF(AF) ((AF) <= 15U)

// The ports match the RCC_AHBPeriph_GPIOx clock bits; a port added here needs its clock bit there
// too.
#define IS_GPIO_ALL_PERIPH(P) \
    (((P) == GPIOA) || ((P) == GPIOB) || ((P) == GPIOC) || ((P) == GPIOD) || ((P) == GPIOF))

extern "C" {
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
// Selects the function only; the pin follows it once GPIO_Init has set GPIO_Mode_AF. Selecting it
// first keeps the pin from briefly carrying another function.
void GPIO_PinAFConfig(GPIO_TypeDef* GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF);
// The three write calls take a mask of one or more pins, whereas the two read calls below take a
// single pin.
void GPIO_WriteBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
}
