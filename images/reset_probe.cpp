// Test image for the chip's reset: after the spine's bring-up it prints what reset the
// chip (RCC_CSR's reset flags) and clears the flags with RMVF. After any reset but a
// software one it requests a system reset (AIRCR SYSRESETREQ) once the console has sent
// its last byte; after the software reset it says so and idles.
#include <cstdint>

#include "stm32f30x.h"
#include "stm32f30x_usart.h"

#include "console.h"
#include "radio.h"
#include "timer.h"

namespace {

// RCC_CSR
constexpr uint32_t csr_rmvf = 1UL << 24, csr_pinrstf = 1UL << 26, csr_porrstf = 1UL << 27,
                   csr_sftrstf = 1UL << 28, csr_iwdgrstf = 1UL << 29, csr_wwdgrstf = 1UL << 30,
                   csr_lpwrrstf = 1UL << 31;
// SCB AIRCR: the key a write needs, PRIGROUP kept, SYSRESETREQ
constexpr uint32_t aircr_vectkey = 0x05FAUL << 16, aircr_prigroup = 7UL << 8, aircr_sysresetreq = 1UL << 2;

// The most specific cause first: an internal reset also pulls NRST low.
const char* reset_cause(uint32_t csr)
{
    if ((csr & csr_porrstf) != 0U) {
        return "power-on";
    }
    if ((csr & csr_sftrstf) != 0U) {
        return "software";
    }
    if ((csr & csr_iwdgrstf) != 0U) {
        return "independent watchdog";
    }
    if ((csr & csr_wwdgrstf) != 0U) {
        return "window watchdog";
    }
    if ((csr & csr_lpwrrstf) != 0U) {
        return "low-power";
    }
    if ((csr & csr_pinrstf) != 0U) {
        return "pin";
    }
    return "none recorded";
}

[[noreturn]] void system_reset()
{
    while (USART_GetFlagStatus(USART2, USART_FLAG_TC) != SET) {
    }
    SCB->AIRCR = aircr_vectkey | (SCB->AIRCR & aircr_prigroup) | aircr_sysresetreq;
    __asm volatile("dsb" ::: "memory");
    for (;;) {
        __asm volatile("");
    }
}

}  // namespace

extern "C" {

void listener_init(void)
{
    const uint32_t csr = RCC->CSR;
    uart_printf("reset cause: %s (RCC_CSR 0x%08lx)", reset_cause(csr), static_cast<unsigned long>(csr));
    RCC->CSR = csr | csr_rmvf;
    if ((csr & csr_sftrstf) == 0U) {
        uart_printf("system reset requested");
        system_reset();
    }
}

void beacon_init(void) {}

void send_testdata(void) {}

void recv(void)
{
    uart_printf("running after the software reset");
    for (;;) {
        delay_ms(1000);
    }
}

}  // extern "C"
