@ Probe image for the simulator's own tests: a vector table, a SysTick handler that
@ counts ticks and records what it saw on entry, and small functions the tests call.
@ SRAM: 0x20000000 tick count, 0x20000004 SP in the handler, 0x20000008 stacked xPSR.
    .syntax unified
    .thumb
    .text

    .word 0x20004000            @ initial SP
    .word probe_reset + 1
    .rept 12
    .word Default_Handler + 1   @ NMI .. SVC, debug monitor, reserved slots
    .endr
    .word Default_Handler + 1   @ PendSV
    .word probe_systick + 1     @ SysTick
    .rept 16
    .word Default_Handler + 1   @ first interrupts
    .endr

    .thumb_func
    .global probe_reset
probe_reset:
    b probe_reset

    .thumb_func
    .global Default_Handler
Default_Handler:
    b Default_Handler

    .thumb_func
    .global probe_systick
probe_systick:
    ldr r0, =0x20000000
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    mov r1, sp
    str r1, [r0, #4]
    ldr r1, [sp, #28]
    str r1, [r0, #8]
    bx lr

@ r0 = *(uint32_t*)r0
    .thumb_func
    .global probe_read
probe_read:
    ldr r0, [r0]
    bx lr

@ *(uint32_t*)r0 = r1
    .thumb_func
    .global probe_write
probe_write:
    str r1, [r0]
    bx lr

    .thumb_func
    .global probe_udf
probe_udf:
    udf #0
    bx lr

    .thumb_func
    .global probe_svc
probe_svc:
    svc #0
    bx lr

    .thumb_func
    .global probe_bkpt
probe_bkpt:
    bkpt #0
    bx lr

@ Waits until r0 more ticks have counted, with SP 4 bytes off 8-byte alignment and
@ r4-r11 holding patterns. Returns 0 when every register survived the exceptions.
    .thumb_func
    .global probe_wait_ticks
probe_wait_ticks:
    push {r4-r11, lr}           @ 9 words: SP is now 4 mod 8
    ldr r1, =0x20000000
    ldr r2, [r1]
    adds r2, r2, r0
    ldr r4, =0x44444444
    ldr r5, =0x55555555
    ldr r6, =0x66666666
    ldr r7, =0x77777777
    ldr r8, =0x88888888
    ldr r9, =0x99999999
    ldr r10, =0xAAAAAAAA
    ldr r11, =0xBBBBBBBB
1:  ldr r3, [r1]
    cmp r3, r2
    bne 1b
    movs r0, #0
    ldr r3, =0x44444444
    cmp r4, r3
    bne 2f
    ldr r3, =0x55555555
    cmp r5, r3
    bne 2f
    ldr r3, =0x66666666
    cmp r6, r3
    bne 2f
    ldr r3, =0x77777777
    cmp r7, r3
    bne 2f
    ldr r3, =0x88888888
    cmp r8, r3
    bne 2f
    ldr r3, =0x99999999
    cmp r9, r3
    bne 2f
    ldr r3, =0xAAAAAAAA
    cmp r10, r3
    bne 2f
    ldr r3, =0xBBBBBBBB
    cmp r11, r3
    beq 3f
2:  movs r0, #1
3:  pop {r4-r11, pc}

@ With PRIMASK set, spins r0 times; returns how many ticks counted meanwhile.
    .thumb_func
    .global probe_masked
probe_masked:
    ldr r1, =0x20000000
    ldr r2, [r1]
    cpsid i
1:  subs r0, #1
    bne 1b
    ldr r3, [r1]
    cpsie i
    subs r0, r3, r2
    bx lr

@ Spins in one block until (*r0 & r1) != 0; returns the value read.
    .thumb_func
    .global probe_poll
probe_poll:
1:  ldr r2, [r0]
    tst r2, r1
    beq 1b
    mov r0, r2
    bx lr

@ Pends PendSV, whose vector is Default_Handler.
    .thumb_func
    .global probe_pendsv
probe_pendsv:
    ldr r0, =0xE000ED04
    ldr r1, =0x10000000
    str r1, [r0]
    nop
    bx lr

    .pool
