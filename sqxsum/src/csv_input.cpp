/* csv_input - regular files read in place, streams through a spool, and
 * glob expansion (the design is in csv_input.h). */
/* 64-bit file offsets on this 32-bit target: files beyond 2 GiB. */
#define _FILE_OFFSET_BITS 64

#include "csv_input.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <mutex>

#include "vifault.h"

namespace sqxsum {

namespace {

// Gives the CSV reader bytes at any offset, whatever the input is. CsvInput::open looks at the
// first bytes: a plain regular file is read directly by FileInput, while pipes and compressed
// files go to StreamInput. That class decodes forward only, as far as a read demands, and appends
// the result to a temporary file from which reads are served. Its decoding state is shared by its
// readers under one mutex. Failures come back as a message that starts with the input's name; this
// helper reads errno, so it must run before another call can change it.
std::string system_error(const std::string& what, const std::string& name) {
    return name + ": " + what + ": " + strerror(errno);
}

/* ---- regular files ------------------------------------------------------- */

class FileInput : public CsvInput {
public:
    FileInput(int fd, const std::string& name, const struct stat& info)
        : fd_(fd), name_(name), size_(static_cast<uint64_t>(info.st_size)), mtime_(info.st_mtim) {
#ifdef POSIX_FADV_SEQUENTIAL
        (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    ~FileInput() override { close(fd_); }

    /* Reads stop at the size of the open: bytes appended later are not
     * data of this read (unchanged() reports them). */
    int64_t read_at(uint64_t offset, char* buffer, size_t size, std::string* error) override {
        if (offset >= size_) return 0;
        // Cut to the size seen at the open: with 100 bytes, a read of 64 at offset 90 asks for 10.
        // A caller may get fewer bytes than it asked for, and 0 only at the end or for an empty
        // request.
        size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
        for (;;) {
            const ssize_t got = pread(fd_, buffer, size, static_cast<off_t>(offset));
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            *error = system_error("cannot read", name_);
            return -1;
        }
    }
    uint64_t known_size() const override { return size_; }
    bool streamed() const override { return false; }
    bool unchanged(std::string* error) const override {
        struct stat info;
        if (fstat(fd_, &info) != 0) {
            *error = system_error("cannot examine", name_);
            return false;
        }
        // Nanoseconds are compared too, so that a rewrite to the same size within one second can
        // still be noticed.
        if (static_cast<uint64_t>(info.st_size) != size_ || info.st_mtim.tv_sec != mtime_.tv_sec ||
            info.st_mtim.tv_nsec != mtime_.tv_nsec) {
            *error = name_ +
                     ": the file changed while it was read (its size or modification time "
                     "is no longer that of the first pass)";
            return false;
        }
        return true;
    }
    const char* compression() const override { return ""; }

private:
    int fd_;
    std::string name_;
    uint64_t size_;
    struct timespec mtime_;
};

/* ---- streams --------------------------------------------------------------- */

enum class Codec { PLAIN, GZIP, ZSTD };

constexpr size_t STREAM_BLOCK = 1u << 20;

// Turns a source that can only be read forward into one readable at any offset. Bytes pass from
// the source through raw_, and for compressed data through the decoder and out_, to the spool. The
// spool only grows, and spooled_ is both its length and the place of the next write. The object
// owns the spool, and the source only if own_source_ is set.
class StreamInput : public CsvInput {
public:
    StreamInput(int source, bool own_source, int spool, const std::string& name, Codec codec,
                std::string prefix)
        : source_(source),
          own_source_(own_source),
          spool_(spool),
          name_(name),
          codec_(codec),
          pending_(std::move(prefix)) {}
    ~StreamInput() override {
        if (own_source_) close(source_);
        close(spool_);
        if (gzip_started_) inflateEnd(&gzip_);
        if (zstd_ != nullptr) ZSTD_freeDCtx(zstd_);
    }

    // Must succeed before the first read_at, since pull() uses the buffers and decoder made here.
    // On failure the destructor still releases whatever was set up.
    bool start(std::string* error) {
        if (vifaulthit(VI_FAULT_ALLOC)) {
            *error = name_ + ": no memory for the read buffers of a stream";
            return false;
        }
        raw_.resize(STREAM_BLOCK);
        if (codec_ != Codec::PLAIN) out_.resize(STREAM_BLOCK);
        if (codec_ == Codec::GZIP) {
            memset(&gzip_, 0, sizeof gzip_);
            // 15 is the largest window, and adding 32 makes zlib detect the gzip or zlib header by
            // itself.
            if (inflateInit2(&gzip_, 15 + 32) != Z_OK) {
                *error = name_ + ": no memory for the gzip decompressor";
                return false;
            }
            gzip_started_ = true;
        } else if (codec_ == Codec::ZSTD) {
            zstd_ = ZSTD_createDCtx();
            if (zstd_ == nullptr) {
                *error = name_ + ": no memory for the zstd decompressor";
                return false;
            }
        }
        return true;
    }

    int64_t read_at(uint64_t offset, char* buffer, size_t size, std::string* error) override {
        uint64_t available;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Decodes until the wanted range is covered, the data ends or a failure is kept. One
            // pull may add no bytes, as when only a header was consumed, hence the loop.
            while (offset + size > spooled_ && !ended_) {
                if (!failure_.empty() || !pull()) break;
            }
            /* The bytes decoded before a failure are read first, so that
             * the reader meets a fault in them before the failure, however
             * large its reads. */
            if (!failure_.empty() && offset >= spooled_) {
                *error = failure_;
                return -1;
            }
            // The limit is taken under the lock, but the read below runs without it: bytes under
            // spooled_ are not written again, so other threads may go on appending. After a
            // failure at 3 MiB, a read of 4 MiB from 2 MiB still gets up to 1 MiB, and only one
            // from 3 MiB on fails.
            available = spooled_;
        }
        if (offset >= available) return 0;
        size = static_cast<size_t>(std::min<uint64_t>(size, available - offset));
        for (;;) {
            const ssize_t got = pread(spool_, buffer, size, static_cast<off_t>(offset));
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            *error = system_error("cannot read the temporary copy", name_);
            return -1;
        }
    }
    uint64_t known_size() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return spooled_;
    }
    bool streamed() const override { return true; }
    // Bytes already spooled come from the private copy, so a later change of the source cannot
    // alter them.
    bool unchanged(std::string*) const override { return true; }
    const char* compression() const override {
        return codec_ == Codec::GZIP ? "gzip" : codec_ == Codec::ZSTD ? "zstd" : "";
    }

private:
    /* Reads raw bytes from the source (the prefix first); 0 at its end. */
    ssize_t read_raw(char* buffer, size_t size) {
        // The bytes open() took from a pipe to recognize the codec cannot be read twice, so they
        // are handed out before the source is touched.
        if (!pending_.empty()) {
            const size_t n = std::min(size, pending_.size());
            memcpy(buffer, pending_.data(), n);
            pending_.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            const ssize_t got = read(source_, buffer, size);
            if (got >= 0) return got;
            if (errno == EINTR) continue;
            failure_ = system_error("cannot read", name_);
            return -1;
        }
    }

    bool append(const char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t put = pwrite(spool_, data + done, size - done, static_cast<off_t>(spooled_));
            if (put < 0) {
                if (errno == EINTR) continue;
                failure_ = system_error("cannot write the temporary copy", name_);
                return false;
            }
            done += static_cast<size_t>(put);
            // Counted after every partial write, so that bytes stored before a failure remain
            // readable.
            spooled_ += static_cast<uint64_t>(put);
        }
        return true;
    }

    /* Adds the next block of data to the spool (with the lock held). */
    bool pull() {
        switch (codec_) {
        case Codec::PLAIN: {
            const ssize_t got = read_raw(raw_.data(), raw_.size());
            if (got < 0) return false;
            if (got == 0) {
                // The end is a success: the caller's loop stops on ended_, not on a false result,
                // which stands for a failure.
                ended_ = true;
                return true;
            }
            return append(raw_.data(), static_cast<size_t>(got));
        }
        case Codec::GZIP:
            return pull_gzip();
        case Codec::ZSTD:
            return pull_zstd();
        }
        return false;
    }

    // Runs one inflate step, with at most one block of output. Input left over stays in raw_ for
    // the next call, so raw_ is refilled only once avail_in is 0.
    bool pull_gzip() {
        if (gzip_.avail_in == 0 && !raw_ended_) {
            const ssize_t got = read_raw(raw_.data(), raw_.size());
            if (got < 0) return false;
            if (got == 0) raw_ended_ = true;
            gzip_.next_in = reinterpret_cast<Bytef*>(raw_.data());
            gzip_.avail_in = static_cast<uInt>(got);
        }
        if (gzip_.avail_in == 0 && raw_ended_) {
            // Input that stops between members is the normal end; inside a member, its trailer has
            // not been reached.
            if (member_open_) {
                failure_ = name_ + ": the gzip data is truncated";
                return false;
            }
            ended_ = true;
            return true;
        }
        gzip_.next_out = reinterpret_cast<Bytef*>(out_.data());
        gzip_.avail_out = static_cast<uInt>(out_.size());
        // Set before inflating, so that a member whose header is cut short also counts as open.
        member_open_ = true;
        const int status = inflate(&gzip_, Z_NO_FLUSH);
        // Z_BUF_ERROR only says that this step could make no progress; more input or a fresh
        // output buffer lets the next one go on.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            failure_ = name_ + ": the gzip data is corrupt" +
                       (gzip_.msg != nullptr ? std::string(" (") + gzip_.msg + ")" : std::string());
            return false;
        }
        if (status == Z_STREAM_END) {
            member_open_ = false; /* a further member may follow */
            // Gzip files may be joined end to end. The reset prepares for another header and keeps
            // next_in and avail_in, so the rest of the block is decoded as the next member.
            if (inflateReset(&gzip_) != Z_OK) {
                failure_ = name_ + ": the gzip decompressor failed";
                return false;
            }
        }
        return append(out_.data(), out_.size() - gzip_.avail_out);
    }

    // Runs one zstd step in the same way, but the end is judged differently: the decoder can hold
    // output after all input is consumed, so an open frame is stepped on without input until it
    // yields nothing.
    bool pull_zstd() {
        if (zstd_in_.pos == zstd_in_.size && !raw_ended_) {
            const ssize_t got = read_raw(raw_.data(), raw_.size());
            if (got < 0) return false;
            if (got == 0) raw_ended_ = true;
            zstd_in_.src = raw_.data();
            zstd_in_.size = static_cast<size_t>(got);
            zstd_in_.pos = 0;
        }
        if (zstd_in_.pos == zstd_in_.size && raw_ended_ && !frame_open_) {
            ended_ = true;
            return true;
        }
        ZSTD_outBuffer output{out_.data(), out_.size(), 0};
        const size_t status = ZSTD_decompressStream(zstd_, &output, &zstd_in_);
        if (ZSTD_isError(status)) {
            failure_ = name_ + ": the zstd data is corrupt (" + ZSTD_getErrorName(status) + ")";
            return false;
        }
        // The decoder returns 0 only when a frame is fully decoded and flushed; other values that
        // are not errors mean it wants more input or output room.
        frame_open_ = status != 0;
        // With no input left and no output gained, an open frame can never finish. Without this
        // test the reading loop would not end.
        if (output.pos == 0 && zstd_in_.pos == zstd_in_.size && raw_ended_ && frame_open_) {
            failure_ = name_ + ": the zstd data is truncated";
            return false;
        }
        return append(out_.data(), output.pos);
    }

    int source_;
    bool own_source_;
    int spool_;
    std::string name_;
    Codec codec_;
    std::string pending_; /* raw bytes read to recognize the codec */
    mutable std::mutex mutex_;
    uint64_t spooled_ = 0;
    bool ended_ = false;
    bool raw_ended_ = false;
    std::string failure_;
    std::vector<char> raw_;
    std::vector<char> out_;
    z_stream gzip_{};
    bool gzip_started_ = false;
    bool member_open_ = false;
    ZSTD_DCtx* zstd_ = nullptr;
    ZSTD_inBuffer zstd_in_{nullptr, 0, 0};
    bool frame_open_ = false;
};

// Judges by content, not by file name. Input shorter than a signature, even an empty one, is
// plain.
Codec codec_of(const char* bytes, size_t size) {
    if (size >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
        static_cast<unsigned char>(bytes[1]) == 0x8B)
        return Codec::GZIP;
    if (size >= 4 && memcmp(bytes, "\x28\xB5\x2F\xFD", 4) == 0) return Codec::ZSTD;
    return Codec::PLAIN;
}

}  // namespace

CsvInput::~CsvInput() = default;

// Returns a descriptor the caller must close, or -1 with errno from the last attempt. The file has
// no name from the start or loses it at once, so its space is freed when the last descriptor is
// closed.
int csv_temporary_file() {
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string pattern = std::string(directory) + "/sqxsum-XXXXXX";
    fd = mkstemp(pattern.data());
    if (fd >= 0) unlink(pattern.c_str());
    return fd;
}

// The path "-" means standard input. The name is used only in messages, so it may differ from the
// path.
std::unique_ptr<CsvInput> CsvInput::open(const std::string& path, const std::string& name,
                                         std::string* error) {
    int fd = 0;
    const bool standard_input = path == "-";
    if (!standard_input) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = system_error("cannot open", name);
            return nullptr;
        }
    }
    // Callers build the message before this runs, so close() cannot disturb the errno it reports.
    auto fail = [&](const std::string& message) {
        *error = message;
        if (!standard_input) close(fd);
        return nullptr;
    };
    struct stat info;
    if (fstat(fd, &info) != 0) return fail(system_error("cannot examine", name));
    if (S_ISDIR(info.st_mode)) return fail(name + ": is a directory, not a CSV file");

    /* The first bytes tell the codec; a stream's are kept for its reader. */
    char magic[4];
    size_t magic_size = 0;
    const bool regular = S_ISREG(info.st_mode);
    // A pipe may deliver the four bytes in pieces, so reading goes on until they are complete or
    // the input ends. A regular file is read with pread, which leaves its position alone for the
    // stream reader.
    while (magic_size < sizeof magic) {
        const ssize_t got =
            regular ? pread(fd, magic + magic_size, sizeof magic - magic_size, static_cast<off_t>(magic_size))
                    : read(fd, magic + magic_size, sizeof magic - magic_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(system_error("cannot read", name));
        }
        if (got == 0) break;
        magic_size += static_cast<size_t>(got);
    }
    const Codec codec = codec_of(magic, magic_size);
    if (regular && codec == Codec::PLAIN) return std::make_unique<FileInput>(fd, name, info);

    const int spool = csv_temporary_file();
    if (spool < 0) return fail(system_error("cannot create a temporary file", name));
    // Only bytes really consumed are passed on. For a compressed regular file they would otherwise
    // be decoded twice.
    std::string prefix = regular ? std::string() : std::string(magic, magic_size);
    auto stream = std::make_unique<StreamInput>(fd, !standard_input, spool, name, codec, std::move(prefix));
    // The stream already owns the descriptors and closes them when it is destroyed; going through
    // fail() here would close fd a second time.
    if (!stream->start(error)) return nullptr;
    return stream;
}

// Text without a wildcard is passed through unchecked, so a missing file is reported when it is
// opened, not here.
bool expand_csv_glob(const std::string& pattern, std::vector<std::string>* paths, std::string* error) {
    paths->clear();
    if (pattern.find_first_of("*?[") == std::string::npos) {
        paths->push_back(pattern);
        return true;
    }
    glob_t found;
    memset(&found, 0, sizeof found);
    // Sorting is left to the end of the function, because glob would order names by the locale.
    const int status = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
    if (status == GLOB_NOSPACE) {
        globfree(&found);
        *error = pattern + ": no memory to expand the file pattern";
        return false;
    }
    for (size_t i = 0; status == 0 && i < found.gl_pathc; ++i) {
        struct stat info;
        // Directories that match are skipped. A name that cannot be examined is kept, so that
        // opening it reports the reason.
        if (stat(found.gl_pathv[i], &info) == 0 && S_ISDIR(info.st_mode)) continue;
        paths->emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    // Also reached when glob itself found nothing, since the loop runs only for status 0, and when
    // every match was a directory.
    if (paths->empty()) {
        *error = pattern + ": no file matches the pattern";
        return false;
    }
    // Byte order makes the sequence of files the same in every locale: "B.csv" comes before
    // "a.csv", and "p10.csv" before "p2.csv".
    std::sort(paths->begin(), paths->end());
    return true;
}

}  // namespace sqxsum
