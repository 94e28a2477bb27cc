@ Probe image for the memory guards, linked with the chip's linker script so that it has
@ the same heap and stack symbols as the firmware: an idle reset handler, a SysTick
@ handler that stores nothing, and small functions the tests call with an address.
@ Each *_at label marks the instruction that makes the access under test; a few
@ instructions before it keep it away from the start of its block.
    .syntax unified
    .thumb

    .section .isr_vector, "a"
    .word _estack
    .word Reset_Handler + 1
    .rept 13
    .word Default_Handler + 1
    .endr
    .word probe_systick + 1     @ SysTick
    .rept 16
    .word Default_Handler + 1
    .endr

    .bss
    .global probe_counter
probe_counter:
    .space 12

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    b Reset_Handler

    .thumb_func
    .global Default_Handler
Default_Handler:
    b Default_Handler

    .thumb_func
probe_systick:
    bx lr

@ *(uint32_t*)r0 = r1
    .thumb_func
    .global guard_store32
guard_store32:
    movs r2, #0
    adds r2, #1
    .global guard_store32_at
guard_store32_at:
    str r1, [r0]
    bx lr

@ *(uint8_t*)r0 = r1
    .thumb_func
    .global guard_store8
guard_store8:
    movs r2, #0
    .global guard_store8_at
guard_store8_at:
    strb r1, [r0]
    bx lr

@ *(uint32_t*)(r0 - 4) = r1, then *(uint32_t*)r0 = r1: two stores of one block
    .thumb_func
    .global guard_two_stores
guard_two_stores:
    subs r0, #4
    str r1, [r0]
    adds r0, #4
    .global guard_two_stores_at
guard_two_stores_at:
    str r1, [r0]
    bx lr

@ stores r1, r2, r3 at r0 with one instruction
    .thumb_func
    .global guard_store_multiple
guard_store_multiple:
    movs r2, #2
    movs r3, #3
    .global guard_store_multiple_at
guard_store_multiple_at:
    stmia r0!, {r1, r2, r3}
    bx lr

@ r0 = *(uint32_t*)r0
    .thumb_func
    .global guard_load32
guard_load32:
    movs r2, #0
    .global guard_load32_at
guard_load32_at:
    ldr r0, [r0]
    bx lr

@ r0 levels of recursion, 16 bytes of stack each (all stored)
    .thumb_func
    .global guard_push_deep
guard_push_deep:
    push {r4, r5, r6, lr}
    subs r0, #1
    beq 1f
    bl guard_push_deep
1:  pop {r4, r5, r6, pc}

@ moves SP to r0 and spins: an exception taken here pushes its frame there
    .thumb_func
    .global guard_spin_at_sp
guard_spin_at_sp:
    mov sp, r0
    .global guard_spin_at_sp_loop
guard_spin_at_sp_loop:
    b guard_spin_at_sp_loop
