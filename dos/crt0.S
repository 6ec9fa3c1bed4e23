# The start of VEXMARL.COM. DOS loads it at 100h in a segment of its own
# and jumps here with CS = DS = ES = SS. The code the compiler makes is
# 32-bit code run in real mode, which uses the whole of ESP: its upper half
# is cleared, and the stack starts at the segment's top, which is there
# only if DOS gave the program the whole 64 KiB segment (the word at 2 in
# the program segment prefix is the paragraph just past its memory): with
# less, it ends at once with ERRORLEVEL 1, before it opens anything. The
# BSS is cleared, since DOS leaves the memory as it found it, and the
# Ctrl-C and critical-error handlers are set; cstart takes the arguments and runs the static
# initialisers, main runs, and cexit ends the program with main's status.
# Calls pass their arguments on the stack, 32 bits each.
    .code16
    .section .text.start,"ax"
    .globl _start
_start:
    movw 2, %ax
    movw %cs, %bx
    subw %bx, %ax
    cmpw $0x1000, %ax
    jae 1f
    movw $0x4C01, %ax
    int $0x21
1:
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
    # int 21h AH=25h: int 23h and int 24h, which DOS restores as the
    # program ends.
    movw $0x2523, %ax
    movw $ctrlc, %dx
    int $0x21
    movw $0x2524, %ax
    movw $critical, %dx
    int $0x21
    calll cstart
    pushl startargv
    pushl %eax
    calll main
    addl $8, %esp
    pushl %eax
    calll cexit

# Called by DOS, inside an int 21h call, on a critical error (a disk that
# is write-protected, not ready or missing): fails the call (AL = 3), so
# that it returns its error and the run tells it, rather than asking the
# console Abort, Retry, Fail and waiting for a key no batch will press.
critical:
    movb $3, %al
    iret

# Called by DOS, inside an int 21h call, on Ctrl-C or Ctrl-Break: notes
# it, and returns with IRET, which lets DOS go on with the call. Any
# register but the flags would be DOS's to keep, so none is touched.
ctrlc:
    movb $1, %cs:breakseen
    iret
