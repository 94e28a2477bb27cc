// SPI: CR1/CR2/CRCPR set-up, CRC and port enable, SR flags, 16-bit DR access.
#include "stm32f30x.h"
#include "stm32f30x_bits.h"

// Sets the port up without enabling it; SPI_Cmd does that afterwards. Call it while SPE is clear,
// because SPE is kept as found and the frame format must not change on a running port.
extern "C" void SPI_Init(SPI_TypeDef* SPIx, SPI_InitTypeDef* SPI_InitStruct)
{
    assert_param(IS_SPI_ALL_PERIPH(SPIx));
    assert_param(IS_SPI_DIRECTION_MODE(SPI_InitStruct->SPI_Direction));
    assert_param(IS_SPI_MODE(SPI_InitStruct->SPI_Mode));
    assert_param(IS_SPI_DATA_SIZE(SPI_InitStruct->SPI_DataSize));
    assert_param(IS_SPI_CPOL(SPI_InitStruct->SPI_CPOL));
    assert_param(IS_SPI_CPHA(SPI_InitStruct->SPI_CPHA));
    assert_param(IS_SPI_NSS(SPI_InitStruct->SPI_NSS));
    assert_param(IS_SPI_BAUDRATE_PRESCALER(SPI_InitStruct->SPI_BaudRatePrescaler));
    assert_param(IS_SPI_FIRST_BIT(SPI_InitStruct->SPI_FirstBit));
    assert_param(IS_SPI_CRC_POLYNOMIAL(SPI_InitStruct->SPI_CRCPolynomial));

    // One write of CR1: SSM and SSI arrive together with MSTR, so the master never
    // sees its slave select low. SPE and the CRC control bits stay as they are.
    constexpr uint16_t kept = SPI_CR1_SPE | SPI_CR1_CRCEN | SPI_CR1_CRCNEXT | SPI_CR1_CRCL;
    // Every CR1 bit outside `kept` is replaced, so nothing of an earlier set-up remains. The
    // fields occupy separate bits, which is why a plain OR joins them.
    SPIx->CR1 = static_cast<uint16_t>((SPIx->CR1 & kept) | SPI_InitStruct->SPI_Direction |
                                      SPI_InitStruct->SPI_Mode | SPI_InitStruct->SPI_CPOL |
                                      SPI_InitStruct->SPI_CPHA | SPI_InitStruct->SPI_NSS |
                                      SPI_InitStruct->SPI_BaudRatePrescaler |
                                      SPI_InitStruct->SPI_FirstBit);
    // Only the data size changes; the rest of CR2, such as interrupt and DMA enables and the
    // receive FIFO threshold, stays.
    SPIx->CR2 = static_cast<uint16_t>((SPIx->CR2 & ~SPI_CR2_DS) | SPI_InitStruct->SPI_DataSize);
    // Written even if CRC is unused; it takes effect only once SPI_CalculateCRC has set CRCEN.
    SPIx->CRCPR = SPI_InitStruct->SPI_CRCPolynomial;
}

extern "C" void SPI_CalculateCRC(SPI_TypeDef* SPIx, FunctionalState NewState)
{
    assert_param(IS_SPI_ALL_PERIPH(SPIx));
    assert_param(IS_FUNCTIONAL_STATE(NewState));
    // Change this only while SPE is clear, so between SPI_Init and SPI_Cmd.
    chip::set_bits(SPIx->CR1, SPI_CR1_CRCEN, NewState);
}

extern "C" void SPI_Cmd(SPI_TypeDef* SPIx, FunctionalState NewState)
{
    assert_param(IS_SPI_ALL_PERIPH(SPIx));
    assert_param(IS_FUNCTIONAL_STATE(NewState));
    // Disabling does not wait for a transfer to finish; the caller first polls until TXE is set
    // and BSY is clear.
    chip::set_bits(SPIx->CR1, SPI_CR1_SPE, NewState);
}

extern "C" FlagStatus SPI_I2S_GetFlagStatus(SPI_TypeDef* SPIx, uint16_t SPI_I2S_FLAG)
{
    assert_param(IS_SPI_ALL_PERIPH(SPIx));
    assert_param(IS_SPI_I2S_GET_FLAG(SPI_I2S_FLAG));
    return (SPIx->SR & SPI_I2S_FLAG) != 0 ? SET : RESET;
}

extern "C" void SPI_I2S_SendData16(SPI_TypeDef* SPIx, uint16_t Data)
{
    assert_param(IS_SPI_ALL_PERIPH(SPIx));
    // Does not wait for room, so poll TXE first. The 16-bit access matters with frames of 8 bits
    // or fewer: the FIFO takes it as two frames, so 0x1234 sends 0x34 and then 0x12.
    SPIx->DR = Data;
}

extern "C" uint16_t SPI_I2S_ReceiveData16(SPI_TypeDef* SPIx)
{
    assert_param(IS_SPI_ALL_PERIPH(SPIx));
    // The read takes the data out of the receive FIFO, so poll RXNE first and read once.
    return SPIx->DR;
}
