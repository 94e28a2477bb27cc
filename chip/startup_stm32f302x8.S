/* Start-up for the STM32F302x8: vector table at the start of flash, Reset_Handler and
   Default_Handler. */
    .syntax unified
    .cpu cortex-m4
    .thumb

/* Reset: SP again from _estack, .data from its flash image word by word, .bss cleared word
   by word (both are word aligned by the linker script), clock set-up, the runtime library's
   initialisers, main; spin should main return. */
    .section .text.Reset_Handler, "ax", %progbits
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr   r0, =_estack
    mov   sp, r0

    ldr   r0, =_sdata
    ldr   r1, =_edata
    ldr   r2, =_sidata
1:  cmp   r0, r1
    bhs   2f
    ldr   r3, [r2], #4
    str   r3, [r0], #4
    b     1b

2:  ldr   r0, =_sbss
    ldr   r1, =_ebss
    movs  r3, #0
3:  cmp   r0, r1
    bhs   4f
    str   r3, [r0], #4
    b     3b

4:  bl    SystemInit
    bl    __libc_init_array
    bl    main
5:  b     5b
    .size Reset_Handler, . - Reset_Handler

/* Every fault and every interrupt but SysTick ends here, silently. */
    .section .text.Default_Handler, "ax", %progbits
    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
1:  b     1b
    .size Default_Handler, . - Default_Handler

/* Word 0 the initial SP (0x20004000, the 8-byte aligned top of SRAM), then the 15 system
   exception slots and the 82 interrupt slots of the x8 parts; reserved slots hold 0. */
    .section .isr_vector, "a", %progbits
    .global vector_table
    .type vector_table, %object
    .p2align 2
vector_table:
    .word _estack
    .word Reset_Handler
    .word Default_Handler      /* NMI */
    .word Default_Handler      /* HardFault */
    .word Default_Handler      /* MemManage */
    .word Default_Handler      /* BusFault */
    .word Default_Handler      /* UsageFault */
    .word 0, 0, 0, 0
    .word Default_Handler      /* SVCall */
    .word Default_Handler      /* DebugMonitor */
    .word 0
    .word Default_Handler      /* PendSV */
    .word SysTick_Handler      /* strong reference: a missing handler fails the link */
    .word Default_Handler      /*  0 WWDG */
    .word Default_Handler      /*  1 PVD */
    .word Default_Handler      /*  2 TAMP_STAMP */
    .word Default_Handler      /*  3 RTC_WKUP */
    .word Default_Handler      /*  4 FLASH */
    .word Default_Handler      /*  5 RCC */
    .word Default_Handler      /*  6 EXTI0 */
    .word Default_Handler      /*  7 EXTI1 */
    .word Default_Handler      /*  8 EXTI2_TS */
    .word Default_Handler      /*  9 EXTI3 */
    .word Default_Handler      /* 10 EXTI4 */
    .word Default_Handler      /* 11 DMA1_Channel1 */
    .word Default_Handler      /* 12 DMA1_Channel2 */
    .word Default_Handler      /* 13 DMA1_Channel3 */
    .word Default_Handler      /* 14 DMA1_Channel4 */
    .word Default_Handler      /* 15 DMA1_Channel5 */
    .word Default_Handler      /* 16 DMA1_Channel6 */
    .word Default_Handler      /* 17 DMA1_Channel7 */
    .word Default_Handler      /* 18 ADC1 */
    .word Default_Handler      /* 19 USB_HP_CAN1_TX */
    .word Default_Handler      /* 20 USB_LP_CAN1_RX0 */
    .word Default_Handler      /* 21 CAN1_RX1 */
    .word Default_Handler      /* 22 CAN1_SCE */
    .word Default_Handler      /* 23 EXTI9_5 */
    .word Default_Handler      /* 24 TIM1_BRK_TIM15 */
    .word Default_Handler      /* 25 TIM1_UP_TIM16 */
    .word Default_Handler      /* 26 TIM1_TRG_COM_TIM17 */
    .word Default_Handler      /* 27 TIM1_CC */
    .word Default_Handler      /* 28 TIM2 */
    .word 0, 0                 /* 29, 30 */
    .word Default_Handler      /* 31 I2C1_EV */
    .word Default_Handler      /* 32 I2C1_ER */
    .word Default_Handler      /* 33 I2C2_EV */
    .word Default_Handler      /* 34 I2C2_ER */
    .word 0                    /* 35 */
    .word Default_Handler      /* 36 SPI2 */
    .word Default_Handler      /* 37 USART1 */
    .word Default_Handler      /* 38 USART2 */
    .word Default_Handler      /* 39 USART3 */
    .word Default_Handler      /* 40 EXTI15_10 */
    .word Default_Handler      /* 41 RTC_Alarm */
    .word Default_Handler      /* 42 USBWakeUp */
    .word 0, 0, 0, 0, 0, 0, 0, 0  /* 43-50 */
    .word Default_Handler      /* 51 SPI3 */
    .word 0, 0                 /* 52, 53 */
    .word Default_Handler      /* 54 TIM6_DAC */
    .word 0, 0, 0, 0, 0, 0, 0, 0, 0  /* 55-63 */
    .word Default_Handler      /* 64 COMP2 */
    .word Default_Handler      /* 65 COMP4_6 */
    .word 0, 0, 0, 0, 0, 0     /* 66-71 */
    .word Default_Handler      /* 72 I2C3_EV */
    .word Default_Handler      /* 73 I2C3_ER */
    .word Default_Handler      /* 74 USB_HP */
    .word Default_Handler      /* 75 USB_LP */
    .word Default_Handler      /* 76 USBWakeUp_RMP */
    .word 0, 0, 0, 0           /* 77-80 */
    .word Default_Handler      /* 81 FPU */
    .if (. - vector_table) != (16 + 82) * 4
    .error "vector table must hold 16 system and 82 interrupt slots"
    .endif
    .size vector_table, . - vector_table
