/* fuzz_support.h - what the harnesses share: a scratch directory of their
 * own for the files they write, and the number syntax of CSV fields
 * written out independently of the reader's recognizer. */
#ifndef SQX_FUZZ_SUPPORT_H
#define SQX_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* A directory for this process's files, made at the first call. */
const std::string& scratch_directory();
/* Writes `length` bytes to `path`, replacing it; aborts on failure. */
void write_bytes(const std::string& path, const uint8_t* data, size_t length);
/* True when text[0, length) is a number by the CSV syntax: optional sign,
 * digits with an optional point (one digit at least), optional exponent. */
bool has_number_syntax(const char* text, size_t length);
/* Stops the process with a report of a broken oracle: prints the lines and
 * aborts, which libFuzzer records as a crash with its input. */
[[noreturn]] void oracle_failure(const std::string& what);

#endif
