@ Instruction sequences whose cycle counts the Cortex-M4's timing table gives. Each runs
@ from seq_NAME to seq_NAME_end; the test assembles nothing itself and only reads these.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text

    .macro seq name
    .global seq_\name
    .global seq_\name\()_end
    .endm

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

    seq multiplies
seq_multiplies:
    muls r0, r1, r0
    mla r2, r3, r4, r5
    mls r2, r3, r4, r5
    umull r0, r1, r2, r3
    smlal r0, r1, r2, r3
seq_multiplies_end:

    seq loads_pipelined
seq_loads_pipelined:
    ldr r0, [r1]
    ldr r2, [r3, #4]
    str r4, [r5]
seq_loads_pipelined_end:

    seq load_dependent
seq_load_dependent:
    ldr r0, [r1]
    ldr r2, [r0]
seq_load_dependent_end:

    seq store_then_load
seq_store_then_load:
    str r0, [r1]
    ldr r2, [r3]
seq_store_then_load_end:

    seq push_pop
seq_push_pop:
    push {r4-r7, lr}
    pop {r4-r7}
seq_push_pop_end:

    seq pop_pc
seq_pop_pc:
    pop {r4, pc}
seq_pop_pc_end:

    seq dual
seq_dual:
    ldrd r0, r1, [r2]
    strd r0, r1, [r3, #8]
seq_dual_end:

    seq literal
seq_literal:
    ldr r0, =0x40003800
seq_literal_end:
    .ltorg

    seq it_folded
seq_it_folded:
    cmp r0, #1
    it eq
    moveq r1, #2
seq_it_folded_end:

    seq it_after_wide
seq_it_after_wide:
    cmp.w r8, #1
    it eq
    moveq r1, #2
seq_it_after_wide_end:

    seq poll
seq_poll:
    ldr r3, [r2, #8]
    tst.w r3, #1
    beq.n seq_poll
seq_poll_end:

    seq cbz
seq_cbz:
    adds r0, #1
    cbz r0, 1f
seq_cbz_end:
    nop
1:  nop

    seq call
seq_call:
    mov r0, r4
    bl cycles_reset
seq_call_end:

    seq bx_lr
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

    seq system
seq_system:
    mrs r0, primask
    cpsid i
    msr basepri, r1
    dsb
    isb
    nop
seq_system_end:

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
