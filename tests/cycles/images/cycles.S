@ Instruction sequences whose cycle counts the Cortex-M4's timing table gives. Each runs
@ from seq_NAME to seq_NAME_end; most are functions a test can call (a BX LR follows the
@ end) with SRAM addresses in r0-r3 for their loads and stores.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text

    .macro seq name
    .global seq_\name
    .global seq_\name\()_end
    .endm

    .word 0x20004000            @ initial SP
    .word cycles_reset + 1
    .rept 12
    .word cycles_reset + 1      @ NMI .. SVCall, debug monitor: none taken here
    .endr
    .word cycles_handler + 1    @ PendSV
    .word cycles_handler + 1    @ SysTick

    .global cycles_reset
    .thumb_func
cycles_reset:
    b cycles_reset

    seq data_processing
seq_data_processing:
    adds r0, r1, r2
    lsls r3, r3, #2
    mov r4, r5
    cmp r0, #1
    add.w r0, r1, #0x100
    movw r2, #0x1234
    ubfx r3, r4, #2, #5
seq_data_processing_end:
    bx lr

    seq multiplies
seq_multiplies:
    muls r0, r1, r0
    mla r2, r3, r4, r5
    mls r2, r3, r4, r5
    umull r0, r1, r2, r3
    smlal r0, r1, r2, r3
seq_multiplies_end:
    bx lr

    seq loads_pipelined
seq_loads_pipelined:
    ldr r0, [r1]
    ldr r2, [r3, #4]
    str r2, [r1, #8]
seq_loads_pipelined_end:
    bx lr

    seq load_dependent
seq_load_dependent:
    ldr r0, [r1]
    ldr r2, [r0]
seq_load_dependent_end:
    bx lr

    seq store_then_load
seq_store_then_load:
    str r0, [r1]
    ldr r2, [r3]
seq_store_then_load_end:
    bx lr

    seq push_pop
seq_push_pop:
    push {r4-r7, lr}
    pop {r4-r7}
seq_push_pop_end:
    bx lr

    seq pop_pc
seq_pop_pc:
    pop {r4, pc}
seq_pop_pc_end:

    seq multiple
seq_multiple:
    ldmia r0, {r4-r6}
    stmia r1!, {r4-r7}
seq_multiple_end:
    bx lr

    seq exclusive
seq_exclusive:
    ldrex r4, [r0]
    strex r5, r4, [r0]
seq_exclusive_end:
    bx lr

    seq dual
seq_dual:
    ldrd r0, r1, [r2]
    strd r0, r1, [r3, #8]
seq_dual_end:
    bx lr

    seq literal
seq_literal:
    ldr r0, =0x40003800
seq_literal_end:
    bx lr
    .ltorg

    seq it_folded
seq_it_folded:
    cmp r0, #1
    it eq
    moveq r1, #2
seq_it_folded_end:
    bx lr

    seq it_after_wide
seq_it_after_wide:
    cmp.w r8, #1
    it eq
    moveq r1, #2
seq_it_after_wide_end:
    bx lr

    seq poll
seq_poll:
    ldr r3, [r2, #8]
    tst.w r3, #1
    beq.n seq_poll
seq_poll_end:
    bx lr

    seq cbz
seq_cbz:
    adds r0, #1
    cbz r0, 1f
seq_cbz_end:
    bx lr
1:  bx lr

    seq call
seq_call:
    mov r0, r4
    bl cycles_reset
seq_call_end:

    seq bx_lr
    .thumb_func
seq_bx_lr:
    bx lr
seq_bx_lr_end:

    seq table_branch
seq_table_branch:
    tbb [pc, r0]
seq_table_branch_end:
    .byte 2, 3
    .balign 2
    nop
    nop

    seq divide
seq_divide:
    udiv r0, r1, r2
    sdiv r0, r1, r2
seq_divide_end:
    bx lr

    seq system
seq_system:
    mrs r0, primask
    cpsid i
    msr basepri, r1
    dsb
    isb
    nop
seq_system_end:
    bx lr

    seq store_after_load
seq_store_after_load:
    ldr r0, [r1]
    str r2, [r3]
seq_store_after_load_end:
    bx lr

    seq store_dependent
seq_store_dependent:
    ldr r0, [r1]
    str r2, [r0]
seq_store_dependent_end:
    bx lr

    seq isb
seq_isb:
    isb
seq_isb_end:
    bx lr

    seq dsb_dmb
seq_dsb_dmb:
    dsb
    dmb
seq_dsb_dmb_end:
    bx lr

    .balign 8
    seq straight_line
seq_straight_line:
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
seq_straight_line_end:
    bx lr

@ Two reads of SysTick VAL (r1) 20 cycles of NOPs apart; returns the first minus the second.
    .global systick_pair
    .thumb_func
systick_pair:
    ldr r2, [r1]
    .rept 20
    nop
    .endr
    ldr r3, [r1]
    subs r0, r2, r3
    bx lr

@ Two reads of SysTick VAL (r1) with r0 / r2 between them; returns the first minus the second.
    .global systick_divide
    .thumb_func
systick_divide:
    ldr r3, [r1]
    udiv r0, r0, r2
    ldr r2, [r1]
    subs r0, r3, r2
    bx lr

@ Writes r1 to ICSR (r0): with PENDSVSET the PendSV handler runs at the next block.
    .global pend_pendsv
    .thumb_func
pend_pendsv:
    str r1, [r0]
    b 1f
1:  nop
    bx lr

@ Waits for an interrupt, or for an event, and returns.
    .global wait_wfi
    .thumb_func
wait_wfi:
    wfi
    bx lr

    .global wait_wfe
    .thumb_func
wait_wfe:
    wfe
    bx lr

    .global cycles_handler
    .thumb_func
cycles_handler:
    bx lr

@ One load from r1 (a peripheral or SRAM).
    .global load_r1
    .thumb_func
load_r1:
    ldr r0, [r1]
    bx lr
