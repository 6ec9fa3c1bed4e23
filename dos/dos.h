// The MS-DOS calls (int 21h) that vexmarl's runtime and its DOS system
// layer make. Every pointer is an offset in the program's one segment,
// which DS and ES hold. A call that fails returns -1 (or false), with
// DOS's error code in lasterror.
#pragma once

#include <cstdint>

// Set by the start-up's Ctrl-C handler (int 23h), which DOS calls when it
// sees Ctrl-C or Ctrl-Break: the handler only notes it and lets the
// program go on, so that the program ends the run itself.
extern "C" volatile unsigned char breakseen;

namespace dos {

extern unsigned short lasterror;

// The DOS error code the system layer tells apart.
inline constexpr unsigned short filenotfound = 2;
// Not DOS's: the code a read fails with once Ctrl-C has been seen.
inline constexpr unsigned short interrupted = 0xFFFF;

int open(const char *path, unsigned char mode); // 3Dh: 0 read, 1 write
int createnew(const char *path);                // 5Bh: fails if it exists
bool close(int handle);                         // 3Eh
bool remove(const char *path);                  // 41h
int dup(int handle);                            // 45h
// 3Fh and 40h move at most 65535 bytes; a write of 0 bytes cuts the file
// at its position, so write() never issues one: cut() does.
long read(int handle, void *to, unsigned short n);
long write(int handle, const void *from, unsigned short n);
bool cut(int handle, std::uint64_t length); // 40h with 0 bytes, at the length
// 42h: 0 from the start, 1 from here, 2 from the end; the new position,
// up to 4 GiB - 1, or -1.
std::int64_t seek(int handle, std::int64_t offset, unsigned char whence);
// 4400h: the handle's device information word, bit 7 set for a device.
int deviceinfo(int handle);
// 4401h: sets a device's information byte; bit 5 set is binary (raw)
// mode, in which its bytes pass unchanged.
bool setdeviceinfo(int handle, unsigned char info);
// 60h: the full, canonical path DOS resolves a path to.
bool truename(const char *path, char (&out)[128]);
// 4Eh: whether a name reaches a file, and its length.
bool findfile(const char *path, std::uint32_t &length);
[[noreturn]] void exit(int status); // 4Ch

} // namespace dos
