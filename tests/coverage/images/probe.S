@ A small image whose coverage and cycles are known by construction: each instruction's
@ line says how often it runs (hits=), a conditional branch's or IT block's outcomes
@ (br=TAKEN/NOT, - where it never runs), a function's first line its entries (entries=),
@ and the cycles the Cortex-M4's table gives the line over the run (cycles=; 0 wait
@ states with the prefetch buffer on, as after reset; P = 1). A call's line says how
@ often it calls and the cycles spent inside (calls=N/INCLUSIVE). The run goes from reset
@ until the PC reaches `done`. Exceptions cost 12 cycles to enter and 10 to return.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text

    .word 0x20004000
    .word probe_reset
    .rept 12
    .word probe_reset           @ NMI .. SVCall, debug monitor: none taken here
    .endr
    .word pendsv_handler
    .word systick_handler

    .global probe_reset
    .type probe_reset, %function
probe_reset:
    movs r0, #3                 @ hits=1 cycles=1 entries=1
    bl count_down               @ hits=1 cycles=2 calls=1/11
    .global second_call
second_call:
    movs r0, #0                 @ hits=1 cycles=1
    bl count_down               @ hits=1 cycles=2 calls=1/4
    movs r0, #5                 @ hits=1 cycles=1
    bl choose                   @ hits=1 cycles=2 calls=1/5
    movs r0, #0                 @ hits=1 cycles=1
    bl choose                   @ hits=1 cycles=2 calls=1/5
    bl tail_caller              @ hits=1 cycles=2 calls=1/6
    ldr r3, =leaf               @ hits=1 cycles=2
    blx r3                      @ hits=1 cycles=2 calls=1/3
    bl pend_both                @ hits=1 cycles=2 calls=1/9
    bl it_flags                 @ hits=1 cycles=2 calls=1/6
done:
    b done                      @ hits=0 cycles=0
    .size probe_reset, . - probe_reset

@ r0 down to zero: CBZ skips the loop for 0.
    .type count_down, %function
count_down:
    cbz r0, 2f                  @ hits=2 cycles=3 br=1/1 entries=2
1:  subs r0, r0, #1             @ hits=3 cycles=3
    bne 1b                      @ hits=3 cycles=5 br=2/1
2:  bx lr                       @ hits=2 cycles=4
    .size count_down, . - count_down

@ r1 = 1 when r0 > 4, else 2: an IT block, its IT folded onto the CMP before it. The
@ instruction whose condition fails does not run, but takes its cycle.
    .type choose, %function
choose:
    cmp r0, #4                  @ hits=2 cycles=2 entries=2
    ite gt                      @ hits=2 cycles=0 br=1/1
    movgt r1, #1                @ hits=1 cycles=2
    movle r1, #2                @ hits=1 cycles=2
    bx lr                       @ hits=2 cycles=4
    .size choose, . - choose

@ A tail call: leaf returns straight to tail_caller's caller.
    .type tail_caller, %function
tail_caller:
    movs r1, #7                 @ hits=1 cycles=1 entries=1
    b.w leaf                    @ hits=1 cycles=2 calls=1/3
    .size tail_caller, . - tail_caller

    .type leaf, %function
leaf:
    adds r1, r1, #1             @ hits=2 cycles=2 entries=2
    bx lr                       @ hits=2 cycles=4
    .size leaf, . - leaf

@ PendSV and SysTick pended at once (ICSR PENDSVSET, PENDSTSET): PendSV, the lower number,
@ is taken at the next block, SysTick chained after its return; each has a root of its own.
    .type pend_both, %function
pend_both:
    ldr r0, =0xE000ED04         @ hits=1 cycles=2 entries=1
    mov.w r1, #0x14000000       @ hits=1 cycles=1
    str r1, [r0]                @ hits=1 cycles=2
    b 1f                        @ hits=1 cycles=2
1:  bx lr                       @ hits=1 cycles=2
    .size pend_both, . - pend_both

    .type pendsv_handler, %function
pendsv_handler:
    movs r2, #1                 @ hits=1 cycles=1 entries=1
    bx lr                       @ hits=1 cycles=2
    .size pendsv_handler, . - pendsv_handler

    .type systick_handler, %function
systick_handler:
    movs r2, #2                 @ hits=1 cycles=1 entries=1
    bx lr                       @ hits=1 cycles=2
    .size systick_handler, . - systick_handler

@ An IT block whose first instruction sets the flags again: the second is a decision of
@ its own (CMPEQ holds, then MOVEQ finds 1 != 2).
    .type it_flags, %function
it_flags:
    movs r0, #1                 @ hits=1 cycles=1 entries=1
    cmp r0, #1                  @ hits=1 cycles=1
    itt eq                      @ hits=1 cycles=0 br=1/0
    cmpeq r0, #2                @ hits=1 cycles=1
    moveq r1, #3                @ hits=0 cycles=1 br=0/1
    bx lr                       @ hits=1 cycles=2
    .size it_flags, . - it_flags

    .ltorg
