// SPI (the ports with data-size field and FIFOs): set-up, CRC, enable, flags, data.
// Included through stm32f30x.h.
#pragma once

#include "stm32f30x.h"

// Apart from the polynomial, each field holds bits already in register position, which lets
// SPI_Init OR them in without shifts. All nine are checked, so fill in each one, even for features
// not used.
struct SPI_InitTypeDef {
    uint16_t SPI_Direction;
    uint16_t SPI_Mode;
    // Goes into CR2; the other option fields go into CR1.
    uint16_t SPI_DataSize;
    uint16_t SPI_CPOL;
    uint16_t SPI_CPHA;
    uint16_t SPI_NSS;
    uint16_t SPI_BaudRatePrescaler;
    uint16_t SPI_FirstBit;
    uint16_t SPI_CRCPolynomial;
};
// Nine half-words without padding: 9 x 2 = 18.
static_assert(sizeof(SPI_InitTypeDef) == 18);

// CR1 BIDIMODE/BIDIOE/RXONLY
#define SPI_Direction_2Lines_FullDuplex ((uint16_t)0x0000)
#define SPI_Direction_2Lines_RxOnly ((uint16_t)SPI_CR1_RXONLY)
#define SPI_Direction_1Line_Rx ((uint16_t)SPI_CR1_BIDIMODE)
// On a single line BIDIOE picks the direction: set it sends, clear it receives.
#define SPI_Direction_1Line_Tx ((uint16_t)(SPI_CR1_BIDIMODE | SPI_CR1_BIDIOE))
#define IS_SPI_DIRECTION_MODE(D)                                                               \
    (((D) == SPI_Direction_2Lines_FullDuplex) || ((D) == SPI_Direction_2Lines_RxOnly) ||        \
     ((D) == SPI_Direction_1Line_Rx) || ((D) == SPI_Direction_1Line_Tx))

// CR1 MSTR; a master with software slave management also needs SSI, or it faults (MODF).
#define SPI_Mode_Master ((uint16_t)(SPI_CR1_MSTR | SPI_CR1_SSI))
// Leaves both MSTR and SSI clear, so a slave under software management counts as selected.
#define SPI_Mode_Slave ((uint16_t)0x0000)
#define IS_SPI_MODE(M) (((M) == SPI_Mode_Master) || ((M) == SPI_Mode_Slave))

// CR2 DS[11:8]: code n means n + 1 bits, from 4 to 16.
#define SPI_DataSize_4b ((uint16_t)0x0300)
#define SPI_DataSize_5b ((uint16_t)0x0400)
#define SPI_DataSize_6b ((uint16_t)0x0500)
#define SPI_DataSize_7b ((uint16_t)0x0600)
// 8 bits is code 7 in bits 11:8, hence 0x0700.
#define SPI_DataSize_8b ((uint16_t)0x0700)
#define SPI_DataSize_9b ((uint16_t)0x0800)
#define SPI_DataSize_10b ((uint16_t)0x0900)
#define SPI_DataSize_11b ((uint16_t)0x0A00)
#define SPI_DataSize_12b ((uint16_t)0x0B00)
#define SPI_DataSize_13b ((uint16_t)0x0C00)
#define SPI_DataSize_14b ((uint16_t)0x0D00)
#define SPI_DataSize_15b ((uint16_t)0x0E00)
#define SPI_DataSize_16b ((uint16_t)0x0F00)
// The mask caps the size at 16 bits, and the lower bound refuses the codes 0 to 2, which would
// mean 1 to 3 bits.
#define IS_SPI_DATA_SIZE(S) \
    ((((S) & ~SPI_CR2_DS) == 0) && ((S) >= SPI_DataSize_4b))

// Clock level when idle. Together with CPHA it gives the four usual SPI modes: Low with 1Edge is
// mode 0, High with 2Edge is mode 3.
#define SPI_CPOL_Low ((uint16_t)0x0000)
#define SPI_CPOL_High ((uint16_t)SPI_CR1_CPOL)
#define IS_SPI_CPOL(C) (((C) == SPI_CPOL_Low) || ((C) == SPI_CPOL_High))

#define SPI_CPHA_1Edge ((uint16_t)0x0000)
#define SPI_CPHA_2Edge ((uint16_t)SPI_CR1_CPHA)
#define IS_SPI_CPHA(C) (((C) == SPI_CPHA_1Edge) || ((C) == SPI_CPHA_2Edge))

// The select level comes from the SSI bit and not from the NSS pin, so a master drives its slaves'
// select lines by other means, such as GPIO outputs.
#define SPI_NSS_Soft ((uint16_t)SPI_CR1_SSM)
#define SPI_NSS_Hard ((uint16_t)0x0000)
#define IS_SPI_NSS(N) (((N) == SPI_NSS_Soft) || ((N) == SPI_NSS_Hard))

// CR1 BR[5:3]: SCK = PCLK / 2^(BR + 1)
#define SPI_BaudRatePrescaler_2 ((uint16_t)0x0000)
#define SPI_BaudRatePrescaler_4 ((uint16_t)0x0008)
// BR = 2 gives 2^3 = 8, so a PCLK1 of 36 MHz yields SCK at 4.5 MHz.
#define SPI_BaudRatePrescaler_8 ((uint16_t)0x0010)
#define SPI_BaudRatePrescaler_16 ((uint16_t)0x0018)
#define SPI_BaudRatePrescaler_32 ((uint16_t)0x0020)
#define SPI_BaudRatePrescaler_64 ((uint16_t)0x0028)
#define SPI_BaudRatePrescaler_128 ((uint16_t)0x0030)
#define SPI_BaudRatePrescaler_256 ((uint16_t)0x0038)
// All eight codes of the 3-bit field are valid, so it is enough that no bit lies outside it.
#define IS_SPI_BAUDRATE_PRESCALER(P) (((P) & ~SPI_CR1_BR) == 0)

#define SPI_FirstBit_MSB ((uint16_t)0x0000)
#define SPI_FirstBit_LSB ((uint16_t)SPI_CR1_LSBFIRST)
#define IS_SPI_FIRST_BIT(B) (((B) == SPI_FirstBit_MSB) || ((B) == SPI_FirstBit_LSB))

// Zero is refused even when CRC stays off, so callers have to set the field.
#define IS_SPI_CRC_POLYNOMIAL(P) ((P) >= 0x1U)

// SR flags
#define SPI_I2S_FLAG_RXNE ((uint16_t)0x0001)
#define SPI_I2S_FLAG_TXE ((uint16_t)0x0002)
#define I2S_FLAG_CHSIDE ((uint16_t)0x0004)
#define I2S_FLAG_UDR ((uint16_t)0x0008)
#define SPI_FLAG_CRCERR ((uint16_t)0x0010)
#define SPI_FLAG_MODF ((uint16_t)0x0020)
#define SPI_I2S_FLAG_OVR ((uint16_t)0x0040)
#define SPI_I2S_FLAG_BSY ((uint16_t)0x0080)
#define SPI_I2S_FLAG_FRE ((uint16_t)0x0100)
// Takes one flag at a time: 0x0003 & 0x0002 is not zero, so a pair fails. The FIFO level fields
// above bit 8 are out of reach by the upper bound.
#define IS_SPI_I2S_GET_FLAG(F) (((F) != 0) && (((F) & ((F) - 1)) == 0) && ((F) <= SPI_I2S_FLAG_FRE))

// The x8 parts have no SPI1.
#define IS_SPI_ALL_PERIPH(P) (((P) == SPI2) || ((P) == SPI3))

extern "C" {
// Order of use: peripheral clock on, SPI_Init, SPI_CalculateCRC if wanted, then SPI_Cmd with
// ENABLE.
void SPI_Init(SPI_TypeDef* SPIx, SPI_InitTypeDef* SPI_InitStruct);
void SPI_CalculateCRC(SPI_TypeDef* SPIx, FunctionalState NewState);
void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState);
FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, uint16_t SPI_I2S_FLAG);
void SPI_I2S_SendData16(SPI_TypeDef* SPIx, uint16_t Data);
uint16_t SPI_I2S_ReceiveData16(SPI_TypeDef* SPIx);
}
