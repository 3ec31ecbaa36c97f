/* fuzz_support - scratch files and the reference number syntax of the
 * harnesses. */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

const std::string& scratch_directory() {
    static const std::string directory = [] {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sqxfuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        return pattern;
    }();
    return directory;
}

void write_bytes(const std::string& path, const uint8_t* data, size_t length) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) abort();
    if (length > 0 && fwrite(data, 1, length, file) != length) abort();
    if (fclose(file) != 0) abort();
}

bool has_number_syntax(const char* text, size_t length) {
    size_t i = 0, digits = 0;
    if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < length && text[i] == '.') {
        ++i;
        while (i < length && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < length && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == length;
}

void oracle_failure(const std::string& what) {
    /* Bytes other than printable ASCII and LF are written as \xHH, so that
     * a NUL or a stray control byte in a message does not cut the log. */
    std::string shown;
    for (const char c : what) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n' || (u >= 0x20 && u < 0x7f && c != '\\')) {
            shown.push_back(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            shown += hex;
        }
    }
    fprintf(stderr, "==oracle== %s\n", shown.c_str());
    fflush(stderr);
    abort();
}
