// A strict decoder of the tests' own, independent of the encoder: it checks
// the whole layout of the text to64 puts out (lines of 72 characters with
// a single LF, a shorter last line, "=" only in the last group, no bits
// set under the padding) and gives back the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Decodes text into out. Returns an empty string when the text is sound,
// or what is wrong with it.
inline std::string decode64(const std::string &text, std::vector<unsigned char> &out)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        if (lf == std::string::npos) {
            return "text does not end with LF";
        }
        const std::size_t len = lf - pos;
        const bool last = lf + 1 == text.size();
        if (len == 0 || len % 4 != 0 || len > 72 || (!last && len != 72)) {
            return "line of " + std::to_string(len) + " characters at " + std::to_string(pos);
        }
        for (std::size_t g = pos; g < lf; g += 4) {
            std::uint32_t v = 0;
            int pads = 0;
            for (std::size_t k = g; k < g + 4; ++k) {
                v <<= 6;
                if (text[k] == '=') {
                    ++pads;
                    continue;
                }
                const std::size_t idx = alphabet.find(text[k]);
                if (idx == std::string::npos || pads != 0) {
                    return "character " + std::to_string(static_cast<unsigned char>(text[k])) + " at " +
                           std::to_string(k);
                }
                v |= static_cast<std::uint32_t>(idx);
            }
            if (pads > 2 || (pads != 0 && !(last && g + 4 == lf))) {
                return "padding outside the last group, at " + std::to_string(g);
            }
            if ((pads == 1 && (v & 0xFF) != 0) || (pads == 2 && (v & 0xFFFF) != 0)) {
                return "bits set under the padding at " + std::to_string(g);
            }
            out.push_back(static_cast<unsigned char>(v >> 16));
            if (pads < 2) {
                out.push_back(static_cast<unsigned char>(v >> 8));
            }
            if (pads < 1) {
                out.push_back(static_cast<unsigned char>(v));
            }
        }
        pos = lf + 1;
    }
    return "";
}
