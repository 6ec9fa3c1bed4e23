// The MS-DOS system layer's rules for telling files apart that need no
// DOS to run, so that the host's tests can check them: which drive a
// path that TRUENAME resolved is on, and whether a redirected standard
// stream, which DOS knows only by its drive and its length, may be a
// file opened or looked up by name.
#pragma once

#include <cstdint>

// The drive of a full path as TRUENAME gives it: its letter ("C:\..."),
// or 0 where DOS does not say it: a drive redirected to a network gives
// "\\SERVER\SHARE\...".
inline std::uint64_t dosdrive(const char *full)
{
    return full[0] == '\\' && full[1] == '\\' ? 0 : static_cast<unsigned char>(full[0]);
}

// Whether a stream's file, on the given drive (its letter) and of the
// given length, may be a named file on the given drive (0: one DOS does
// not say) and of the given length. Another length is another file;
// another drive is another file, unless the named file's drive is not
// known.
inline bool dosmayshare(std::uint64_t streamdrive, std::uint64_t streamlength, std::uint64_t nameddrive,
                        std::uint64_t namedlength)
{
    return (nameddrive == 0 || nameddrive == streamdrive) && streamlength == namedlength;
}
