/* csv_input.h - the bytes of one input file, readable at any offset by
 * several threads at once.
 *
 * A regular file is read in place with pread.  Everything else (standard
 * input, pipes, named pipes, character devices, and gzip or zstd files,
 * recognized by their first bytes) is a stream: its bytes are copied to an
 * anonymous temporary file (the spool) as a first reader asks for them, so
 * that the stream is read once, no further than the readers need, and later
 * passes read the spool.  A regular file's size and modification time are
 * kept from the open, so that a change during the read can be detected.
 */
#ifndef SQXSUM_CSV_INPUT_H
#define SQXSUM_CSV_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace sqxsum {

class CsvInput {
public:
    /* Opens `path` ("-": standard input), shown as `name` in messages.
     * Null with *error set on failure. */
    static std::unique_ptr<CsvInput> open(const std::string& path, const std::string& name,
                                          std::string* error);
    virtual ~CsvInput();

    /* Reads up to `size` bytes at `offset` into `buffer`: the count, 0 at
     * the end of the data, -1 with *error set on failure.  Safe from any
     * thread. */
    virtual int64_t read_at(uint64_t offset, char* buffer, size_t size, std::string* error) = 0;
    /* The size known so far: a regular file's size at the open, or the
     * bytes a stream gave so far (its size once it has ended). */
    virtual uint64_t known_size() const = 0;
    /* True for a stream: its size is known only once it was read through. */
    virtual bool streamed() const = 0;
    /* False with *error when the file's size or modification time is no
     * longer what it was at the open (streams never change). */
    virtual bool unchanged(std::string* error) const = 0;
    /* "gzip", "zstd" or "" (plain). */
    virtual const char* compression() const = 0;
};

/* The files a glob pattern names, in byte order of their paths; a pattern
 * without wildcards names itself.  False with *error when nothing matches. */
bool expand_csv_glob(const std::string& pattern, std::vector<std::string>* paths, std::string* error);

/* An anonymous temporary file in $TMPDIR (or /tmp); -1 on failure. */
int csv_temporary_file();

}  // namespace sqxsum

#endif
