// An image that holds HOG_RAM_BYTES of zero-initialised data and HOG_FLASH_BYTES of
// constants, both in use, beside the chip layer.
#include <cstdint>

extern "C" {
volatile uint8_t ram_hog[HOG_RAM_BYTES];
extern const uint8_t flash_hog[HOG_FLASH_BYTES];
const uint8_t flash_hog[HOG_FLASH_BYTES] = {1};

void SysTick_Handler(void) {}

[[noreturn]] void assert_failed(uint8_t*, uint32_t)
{
    for (;;) {
        __asm volatile("");
    }
}

int main(void)
{
    static volatile uint32_t index;
    ram_hog[index] = flash_hog[index];
    return ram_hog[index];
}
}
