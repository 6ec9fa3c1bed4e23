# The start of VEXMARL.COM. DOS loads it at 100h in a segment of its own
# and jumps here with CS = DS = ES = SS. The code the compiler makes is
# 32-bit code run in real mode, which uses the whole of ESP: its upper half
# is cleared, and the stack starts at the segment's top. The BSS is
# cleared, since DOS leaves the memory as it found it; cstart takes the
# arguments and runs the static initialisers, main runs, and cexit ends
# the program with main's status. Calls pass their arguments on the stack,
# 32 bits each.
    .code16
    .section .text.start,"ax"
    .globl _start
_start:
    cli
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    xorl %esp, %esp
    movw $0xFFFC, %sp
    sti
    cld
    movw $bssstart, %di
    movw $bssend, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    calll cstart
    pushl startargv
    pushl %eax
    calll main
    addl $8, %esp
    pushl %eax
    calll cexit
