/* fuzz_statement - whole statements over the statically linked module.
 *
 * The input is a query, then a NUL byte and the bytes of the file f.csv it
 * reads (without the NUL, f.csv is a small fixed file); g.csv is always a
 * small fixed file.  Queries that name any other file are skipped.  Each
 * statement runs three times: in one thread with the default budgets, in
 * three threads over small read chunks with the smallest memory budget and
 * block size (so stores and sorts spill), and as JSON.  The first two must
 * give the same status, output and messages.  The JSON output must be
 * valid (UTF-8 strings, distinct keys) with every number in the shortest
 * form that reads back to its value.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "csv_source.h"
#include "fuzz_support.h"
#include "number_text.h"
#include "query.h"
#include "runner.h"
#include "statement_module.h"
#include "../support/statement_outcome.h"

using sqxsum::Expr;
using sqxsum::Select;

namespace {

const char DEFAULT_FILE[] =
    "g,k,x,y,c\n"
    "a,1,1.5,-2,red\n"
    "b,2,.,3e2,\"blue, dark\"\n"
    "a,1,7,.A,red\n"
    "c,3,-0.25,,green\n"
    "b,2,1e-3,4,\n";
const char SECOND_FILE[] = "g,v\na,10\nb,.\nc,-3\n";

bool known_sources(const Select& select);

bool known_sources(const Expr& expr) {
    for (const auto& operand : expr.operands)
        if (!known_sources(*operand)) return false;
    return !expr.subquery || known_sources(*expr.subquery);
}

/* Only f.csv and g.csv may be read: no other file, no standard input. */
bool known_sources(const Select& select) {
    if (select.source_path != "f.csv" && select.source_path != "g.csv") return false;
    for (const auto& item : select.items)
        if (item.expr && !known_sources(*item.expr)) return false;
    for (const auto& order : select.order_by)
        if (order.expr && !known_sources(*order.expr)) return false;
    return (!select.where || known_sources(*select.where)) &&
           (!select.having || known_sources(*select.having));
}

using Outcome = StatementOutcome;

Outcome run(const std::string& query, sqxsum::OutputFormat format, int32_t threads, size_t chunk,
            size_t memory, int32_t block) {
    sqxsum::CsvTable::set_threads(threads);
    sqxsum::CsvTable::set_read_size(chunk);
    sqxsum::CsvTable::set_chunk_size(chunk);
    sqxsum::RunSettings settings;
    settings.output.format = format;
    settings.quiet = true;
    settings.memory_budget = memory;
    settings.block_size = block;
    return run_statement_outcome(query, settings);
}

std::string describe(const char* how, const Outcome& outcome) {
    return std::string(how) + ": status " + std::to_string(outcome.status) + "\n--- output\n" + outcome.out +
           "--- messages\n" + outcome.err;
}

/* A strict reader of the JSON output: one value, strings of valid UTF-8
 * without raw control characters, distinct keys in each object, and every
 * number in the shortest form that reads back to its value.  fault() is ""
 * when the whole text is such a value followed by a line end. */
class JsonCheck {
public:
    explicit JsonCheck(const std::string& text) : text_(text) {
        value();
        skip_blanks();
        if (fault_.empty() && at_ != text_.size()) fail("text after the value");
    }
    const std::string& fault() const { return fault_; }

private:
    void fail(const std::string& what) {
        if (fault_.empty()) fault_ = what + " at byte " + std::to_string(at_);
    }
    void skip_blanks() {
        while (at_ < text_.size() && strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
    }
    bool take(char c) {
        skip_blanks();
        if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
        return false;
    }
    void value() {
        skip_blanks();
        if (!fault_.empty() || at_ >= text_.size()) return fail("a value is missing");
        const char c = text_[at_];
        if (c == '[') {
            ++at_;
            if (take(']')) return;
            do value();
            while (fault_.empty() && take(','));
            if (!take(']')) fail("expected ]");
        } else if (c == '{') {
            ++at_;
            if (take('}')) return;
            std::vector<std::string> keys;
            do {
                skip_blanks();
                keys.push_back(string());
                for (size_t k = 0; k + 1 < keys.size(); ++k)
                    if (keys[k] == keys.back()) fail("the key \"" + keys.back() + "\" twice");
                if (!take(':')) fail("expected :");
                value();
            } while (fault_.empty() && take(','));
            if (!take('}')) fail("expected }");
        } else if (c == '"') {
            string();
        } else if (text_.compare(at_, 4, "null") == 0 || text_.compare(at_, 4, "true") == 0) {
            at_ += 4;
        } else if (text_.compare(at_, 5, "false") == 0) {
            at_ += 5;
        } else {
            number();
        }
    }
    std::string string() {
        std::string decoded;
        if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a string"), decoded;
        for (++at_; at_ < text_.size();) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return ++at_, decoded;
            if (c < 0x20) return fail("a raw control character in a string"), decoded;
            if (c == '\\') {
                const char e = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
                if (strchr("\"\\/bfnrt", e) == nullptr && e != 'u') return fail("a bad escape"), decoded;
                decoded.append(text_, at_, e == 'u' ? 6 : 2);
                at_ += e == 'u' ? 6 : 2;
                continue;
            }
            /* one UTF-8 sequence: its length from the lead byte, then
             * continuation bytes, no overlong form, no surrogate */
            const size_t length = c < 0x80         ? 1
                                  : (c >> 5) == 6  ? 2
                                  : (c >> 4) == 14 ? 3
                                  : (c >> 3) == 30 ? 4
                                                   : 0;
            if (length == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || at_ + length > text_.size())
                return fail("invalid UTF-8 in a string"), decoded;
            uint32_t point = length == 1 ? c : c & (0x7Fu >> length);
            for (size_t k = 1; k < length; ++k) {
                const unsigned char follow = static_cast<unsigned char>(text_[at_ + k]);
                if ((follow >> 6) != 2) return fail("invalid UTF-8 in a string"), decoded;
                point = point << 6 | (follow & 0x3Fu);
            }
            if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
                (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
                return fail("invalid UTF-8 in a string"), decoded;
            decoded.append(text_, at_, length);
            at_ += length;
        }
        fail("an unterminated string");
        return decoded;
    }
    void number() {
        const size_t begin = at_;
        while (at_ < text_.size() && strchr("+-.0123456789eE", text_[at_]) != nullptr) ++at_;
        const std::string token = text_.substr(begin, at_ - begin);
        uint64_t bits = 0;
        char written[32];
        if (token.empty() ||
            sqxsum::parse_numeric_field(token.data(), token.size(), &bits) != sqxsum::NumberResult::NUMBER)
            return fail("not a value: \"" + text_.substr(begin, 20) + "\"");
        const std::string again(written, sqxsum::format_numeric_value(bits, written));
        if (again != token) fail("the number " + token + " reads back as " + again);
    }

    const std::string& text_;
    size_t at_ = 0;
    std::string fault_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_static_module();
    write_bytes(scratch_directory() + "/g.csv", reinterpret_cast<const uint8_t*>(SECOND_FILE),
                sizeof SECOND_FILE - 1);
    return 0;
}

/* Runs the statements in the scratch directory, where f.csv and g.csv
 * are, and returns to the directory that libFuzzer's paths start from. */
struct InScratchDirectory {
    int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    InScratchDirectory() {
        if (previous < 0 || chdir(scratch_directory().c_str()) != 0) abort();
    }
    ~InScratchDirectory() {
        if (fchdir(previous) != 0) abort();
        close(previous);
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* separator = static_cast<const uint8_t*>(memchr(data, 0, size));
    const std::string query(reinterpret_cast<const char*>(data),
                            separator != nullptr ? static_cast<size_t>(separator - data) : size);
    sqxsum::QueryError error;
    const std::unique_ptr<Select> select = sqxsum::parse_query(query, &error);
    if (select && !known_sources(*select)) return -1; /* not added to the corpus */
    const InScratchDirectory in_scratch;
    if (separator != nullptr)
        write_bytes("f.csv", separator + 1, size - static_cast<size_t>(separator + 1 - data));
    else
        write_bytes("f.csv", reinterpret_cast<const uint8_t*>(DEFAULT_FILE), sizeof DEFAULT_FILE - 1);

    const Outcome plain = run(query, sqxsum::OutputFormat::CSV, 1, 2u << 20, 0, 0);
    const Outcome squeezed = run(query, sqxsum::OutputFormat::CSV, 3, 4096, 4096, 64);
    if (plain.status != squeezed.status || plain.out != squeezed.out || plain.err != squeezed.err)
        oracle_failure("the query \"" + query + "\" gives different results\n" +
                       describe("one thread", plain) +
                       describe("three threads, --memory 4K, --block-size 64", squeezed));
    if (plain.status == sqxsum::EXIT_OK) {
        const Outcome json = run(query, sqxsum::OutputFormat::JSON, 2, 2u << 20, 0, 0);
        if (json.status != sqxsum::EXIT_OK)
            oracle_failure("the query \"" + query + "\" fails as JSON\n" + describe("json", json));
        const JsonCheck check(json.out);
        if (!check.fault().empty())
            oracle_failure("the JSON output of \"" + query + "\" is not valid: " + check.fault() + "\n" +
                           json.out);
    }
    return 0;
}
