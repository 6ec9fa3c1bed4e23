# OFF.COM: ends a FreeDOS session under qemu. DOS's buffers are written
# out (int 21h AH=0Dh), and a write to qemu's isa-debug-exit port (0F4h)
# stops the machine.
    .code16
    .text
    .globl _start
_start:
    movb $0x0D, %ah
    int $0x21
    xorb %al, %al
    outb %al, $0xF4
    int $0x20
