// RFM69 registers and bits under their datasheet names, for the two radio drivers
// (rfm_link.h and packet_driver.h) only; constexpr values, so they take no room in a
// module. The simulator's radio model keeps a table of its own on purpose: it is the
// independent check of these values.
#pragma once

#include <cstdint>

namespace {
namespace rfm69 {

// Registers.
constexpr std::uint8_t RegFifo = 0x00;
constexpr std::uint8_t RegOpMode = 0x01;
constexpr std::uint8_t RegDataModul = 0x02;
constexpr std::uint8_t RegBitrateMsb = 0x03;
constexpr std::uint8_t RegBitrateLsb = 0x04;
constexpr std::uint8_t RegFdevMsb = 0x05;
constexpr std::uint8_t RegFdevLsb = 0x06;
constexpr std::uint8_t RegFrfMsb = 0x07;
constexpr std::uint8_t RegFrfMid = 0x08;
constexpr std::uint8_t RegFrfLsb = 0x09;
constexpr std::uint8_t RegOsc1 = 0x0A;
constexpr std::uint8_t RegPaLevel = 0x11;
constexpr std::uint8_t RegOcp = 0x13;
constexpr std::uint8_t RegLna = 0x18;
constexpr std::uint8_t RegRxBw = 0x19;
constexpr std::uint8_t RegAfcFei = 0x1E;
constexpr std::uint8_t RegRssiConfig = 0x23;
constexpr std::uint8_t RegRssiValue = 0x24;
constexpr std::uint8_t RegDioMapping1 = 0x25;
constexpr std::uint8_t RegDioMapping2 = 0x26;
constexpr std::uint8_t RegIrqFlags1 = 0x27;
constexpr std::uint8_t RegIrqFlags2 = 0x28;
constexpr std::uint8_t RegRssiThresh = 0x29;
constexpr std::uint8_t RegPreambleMsb = 0x2C;
constexpr std::uint8_t RegPreambleLsb = 0x2D;
constexpr std::uint8_t RegSyncConfig = 0x2E;
constexpr std::uint8_t RegSyncValue1 = 0x2F;
constexpr std::uint8_t RegSyncValue2 = 0x30;
constexpr std::uint8_t RegPacketConfig1 = 0x37;
constexpr std::uint8_t RegPayloadLength = 0x38;
constexpr std::uint8_t RegFifoThresh = 0x3C;
constexpr std::uint8_t RegPacketConfig2 = 0x3D;
constexpr std::uint8_t RegTestLna = 0x58;
constexpr std::uint8_t RegTestPa1 = 0x5A;
constexpr std::uint8_t RegTestPa2 = 0x5C;
constexpr std::uint8_t RegTestDagc = 0x6F;

// RegOpMode: the Mode field (bits 4-2) with the sequencer on.
constexpr std::uint8_t ModeStandby = 0x04;
constexpr std::uint8_t ModeTx = 0x0C;
constexpr std::uint8_t ModeRx = 0x10;

// RegOsc1.
constexpr std::uint8_t RcCalStart = 0x80;
constexpr std::uint8_t RcCalDone = 0x40;

// RegPaLevel.
constexpr std::uint8_t Pa0On = 0x80;
constexpr std::uint8_t Pa1On = 0x40;
constexpr std::uint8_t Pa2On = 0x20;
constexpr std::uint8_t OutputPower = 0x1F;

// RegAfcFei.
constexpr std::uint8_t AfcDone = 0x10;

// RegRssiConfig.
constexpr std::uint8_t RssiDone = 0x02;

// RegIrqFlags1.
constexpr std::uint8_t ModeReady = 0x80;
constexpr std::uint8_t RxReady = 0x40;
constexpr std::uint8_t TxReady = 0x20;

// RegIrqFlags2.
constexpr std::uint8_t FifoNotEmpty = 0x40;
constexpr std::uint8_t FifoOverrun = 0x10;
constexpr std::uint8_t PacketSent = 0x08;
constexpr std::uint8_t PayloadReady = 0x04;

}  // namespace rfm69
}  // namespace
