# LOWMEM.COM: runs \VEXMARL.COM, with this program's own command tail, in
# less memory than the 64 KiB segment it needs, and ends with its
# ERRORLEVEL (255 if it cannot be run at all).
#
# A .COM program is given the largest free block. This one keeps only its
# own 4 KiB, takes all the memory above that but the top 48 KiB, and runs
# VEXMARL.COM in what is left.
    .code16
    .text
    .globl _start
_start:
    movw $0x1000, %sp
    movw $0x4A00, %ax          # this program's block: 4 KiB
    movw $0x100, %bx
    int $0x21
    jc fail
    movw $0x4800, %ax          # the largest free block's size, in BX
    movw $0xFFFF, %bx
    int $0x21
    subw $0xC00, %bx           # all of it but 48 KiB
    jbe fail
    movw $0x4800, %ax
    int $0x21
    jc fail
    movw %cs, block+4          # the tail and the FCBs are this PSP's
    movw %cs, block+8
    movw %cs, block+12
    movw %ss, savedss
    movw %sp, savedsp
    movw $0x4B00, %ax          # run it
    movw $path, %dx
    movw $block, %bx
    int $0x21
    cli
    movw %cs:savedss, %ss      # DOS 2 keeps no register across EXEC
    movw %cs:savedsp, %sp
    sti
    pushw %cs
    popw %ds
    jc fail
    movb $0x4D, %ah            # its ERRORLEVEL, in AL
    int $0x21
    movb $0x4C, %ah
    int $0x21
fail:
    movw $0x4CFF, %ax
    int $0x21

path:
    .asciz "\\VEXMARL.COM"
block:
    .word 0                    # the environment: this program's own
    .word 0x80, 0              # the command tail
    .word 0x5C, 0              # the two FCBs
    .word 0x6C, 0
savedss:
    .word 0
savedsp:
    .word 0
