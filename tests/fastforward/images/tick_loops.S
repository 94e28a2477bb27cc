@ Loops that a SysTick tick interrupts, for the fast-forward's tests. SysTick ticks every
@ 1 ms at the 8 MHz HSI and its handler counts the ticks at 0x20000000. The word at
@ 0x20000010, written by the test before the run, picks the loop:
@   0: writes GPIOA's ODR each pass and reads nothing the handler counts;
@   1: the same until 500 ticks have counted (the count leaves no trace in the registers),
@      then stores the count at 0x20000014 and SysTick's VAL at 0x20000018, and stays.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text

    .word 0x20004000            @ initial SP
    .word ff_reset + 1
    .rept 13
    .word ff_default + 1        @ NMI .. PendSV: none taken here
    .endr
    .word ff_systick + 1        @ SysTick

    .thumb_func
    .global ff_reset
ff_reset:
    ldr r0, =0xE000E010         @ SysTick: LOAD 7999, VAL 0, CTRL core clock + TICKINT + ENABLE
    ldr r1, =7999
    str r1, [r0, #4]
    movs r1, #0
    str r1, [r0, #8]
    movs r1, #7
    str r1, [r0]
    ldr r0, =0x40021014         @ RCC AHBENR: GPIOA's clock
    ldr r1, [r0]
    orr r1, r1, #(1 << 17)
    str r1, [r0]
    ldr r3, =0x48000014         @ GPIOA ODR
    movs r2, #0
    ldr r1, =0x20000000
    ldr r0, [r1, #16]
    cmp r0, #1
    beq ff_reads_ticks

    .global ff_plain
ff_plain:
    str r2, [r3]
    b ff_plain

    .global ff_reads_ticks
ff_reads_ticks:
    str r2, [r3]
    ldr r0, [r1]
    cmp r0, #500
    mov.w r0, #0                @ leaves the flags
    blo ff_reads_ticks
    ldr r0, [r1]
    str r0, [r1, #20]
    ldr r0, =0xE000E018
    ldr r0, [r0]
    str r0, [r1, #24]
1:  b 1b

    .thumb_func
    .global ff_systick
ff_systick:
    ldr r0, =0x20000000
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
    .global ff_default
ff_default:
    b ff_default
