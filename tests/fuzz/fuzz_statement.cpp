/* fuzz_statement - whole statements over the statically linked module.
 *
 * The input is a query, then a NUL byte and the bytes of the file f.csv it
 * reads (without the NUL, f.csv is a small fixed file); g.csv is always a
 * small fixed file.  Queries that name any other file are skipped.  Each
 * statement runs three times: in one thread with the default budgets, in
 * three threads over small read chunks with the smallest memory budget and
 * block size (so stores and sorts spill), and as JSON.  The first two must
 * give the same status, output and messages; every number of the JSON
 * output must be in the shortest form that reads back to its value.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "csv_source.h"
#include "fuzz_support.h"
#include "number_text.h"
#include "query.h"
#include "runner.h"
#include "statement_module.h"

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

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_stream(FILE* file) {
    std::string text;
    rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    return text;
}

Outcome run(const std::string& query, sqxsum::OutputFormat format, int32_t threads, size_t chunk,
            size_t memory, int32_t block) {
    sqxsum::CsvTable::set_threads(threads);
    sqxsum::CsvTable::set_read_size(chunk);
    sqxsum::CsvTable::set_chunk_size(chunk);
    sqxsum::RunSettings settings;
    settings.format = format;
    settings.quiet = true;
    settings.memory_budget = memory;
    settings.block_size = block;
    settings.out = tmpfile();
    settings.err = tmpfile();
    if (settings.out == nullptr || settings.err == nullptr) abort();
    Outcome outcome;
    outcome.status = sqxsum::run_statement(query, settings);
    outcome.out = read_stream(settings.out);
    outcome.err = read_stream(settings.err);
    fclose(settings.out);
    fclose(settings.err);
    return outcome;
}

std::string describe(const char* how, const Outcome& outcome) {
    return std::string(how) + ": status " + std::to_string(outcome.status) + "\n--- output\n" + outcome.out +
           "--- messages\n" + outcome.err;
}

/* Every number outside the strings of a JSON text reads back to itself. */
void check_json_numbers(const std::string& query, const std::string& json) {
    for (size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (c == '"') {
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const size_t begin = i;
        while (i < json.size() && strchr("+-.0123456789eE", json[i]) != nullptr) ++i;
        const std::string token = json.substr(begin, i - begin);
        uint64_t bits = 0;
        char written[32];
        const bool number =
            sqxsum::parse_numeric_field(token.data(), token.size(), &bits) == sqxsum::NumberResult::NUMBER;
        const std::string again =
            number ? std::string(written, sqxsum::format_numeric_value(bits, written)) : std::string();
        if (!number || again != token)
            oracle_failure("the JSON number " + token + " reads back as \"" + again +
                           "\" in the output of \"" + query + "\":\n" + json);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_static_module();
    if (chdir(scratch_directory().c_str()) != 0) abort();
    write_bytes("g.csv", reinterpret_cast<const uint8_t*>(SECOND_FILE), sizeof SECOND_FILE - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* separator = static_cast<const uint8_t*>(memchr(data, 0, size));
    const std::string query(reinterpret_cast<const char*>(data),
                            separator != nullptr ? static_cast<size_t>(separator - data) : size);
    sqxsum::QueryError error;
    const std::unique_ptr<Select> select = sqxsum::parse_query(query, &error);
    if (select && !known_sources(*select)) return -1; /* not added to the corpus */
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
        check_json_numbers(query, json.out);
    }
    return 0;
}
