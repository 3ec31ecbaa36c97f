/* extra_statistics - planning and computing the statistics sqxsum adds to
 * the summary module's (the design is in extra_statistics.h).
 *
 * Definitions, over the N nonmissing values x(1) <= ... <= x(N) of a
 * group (DISTINCT: over its distinct values):
 *   quantile(x, p)       h = (N - 1) p, x(floor h + 1) + frac(h) (x(floor h + 2) - x(floor h + 1))
 *   median(x)            quantile(x, 0.5)
 *   quantile_disc(x, p)  x(max(1, ceil(N p))): the smallest value whose
 *                        cumulative share is at least p
 *   mode(x)              the most frequent value, the smallest among ties
 *   skewness(x)          sqrt(N (N - 1)) / (N - 2) * m3 / m2^1.5; missing for
 *                        N < 3 or equal values
 *   kurtosis(x)          ((N + 1) g2 + 6) (N - 1) / ((N - 2) (N - 3)),
 *                        g2 = m4 / m2^2 - 3; missing for N < 4 or equal values
 *   covariance(x, y)     sum (x - mx)(y - my) / (N - 1) over the rows where
 *                        both are nonmissing; missing for N < 2
 *   correlation(x, y)    Pearson's r over the same rows; missing for N < 2
 *                        or when either is constant
 *   mean_lower/upper(x [, level])  mean -/+ t(1 - (1 - level)/2, N - 1) sd / sqrt(N);
 *                        missing for N <= 1
 * with mk the k-th central moment (divisor N).  The index arithmetic of
 * the quantiles takes p as the decimal constant written: N p is formed
 * exactly (fma), so quantile_disc(x, 0.1) of 10 values is the first value,
 * as 1/10 of them reaches 0.1, although the double nearest 0.1 is larger.  The moments
 * are taken about the mean (a compensated sum, refined by a second pass),
 * so large offsets cost no accuracy.  Values whose sums or powers of
 * deviations overflow or underflow (magnitudes near 1e308 or below 1e-150)
 * are taken again scaled by a power of two, which is exact; a statistic
 * whose value lies beyond the range of a double is missing, and message
 * 375-500 names it and its group when the statement opens its scan.
 */
#include "extra_statistics.h"

#include <math.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <unordered_map>

#include "planner_internal.h"
#include "range_runner.h"
#include "spill_file.h"
#include "driver.h"
#include "block_store.h"
#include "number_text.h"
#include "t_quantile.h"
#include "vifault.h"
#include "vihost.h"

namespace sqxsum {

namespace {

const ExtraStatistic EXTRA_STATISTICS[] = {
    {EXTRA_STAT_MEDIAN, "median", 1, 1, true, false, "median(x)"},
    {EXTRA_STAT_QUANTILE, "quantile", 2, 2, true, false, "quantile(x, p)"},
    {EXTRA_STAT_QUANTILE_DISC, "quantile_disc", 2, 2, true, false, "quantile_disc(x, p)"},
    {EXTRA_STAT_MODE, "mode", 1, 1, true, true, "mode(x)"},
    {EXTRA_STAT_SKEWNESS, "skewness", 1, 1, true, false, "skewness(x)"},
    {EXTRA_STAT_KURTOSIS, "kurtosis", 1, 1, true, false, "kurtosis(x)"},
    {EXTRA_STAT_COVARIANCE, "covariance", 2, 2, false, false, "covariance(x, y)"},
    {EXTRA_STAT_CORRELATION, "correlation", 2, 2, false, false, "correlation(x, y)"},
    {EXTRA_STAT_MEAN_LOWER, "mean_lower", 1, 2, true, false, "mean_lower(x [, level])"},
    {EXTRA_STAT_MEAN_UPPER, "mean_upper", 1, 2, true, false, "mean_upper(x [, level])"},
};

bool is_pair(int32_t code) { return code == EXTRA_STAT_COVARIANCE || code == EXTRA_STAT_CORRELATION; }

}  // namespace

const ExtraStatistic* extra_statistic(int32_t code) {
    for (const ExtraStatistic& statistic : EXTRA_STATISTICS)
        if (statistic.code == code) return &statistic;
    return nullptr;
}

const ExtraStatistic* extra_statistic_named(const std::string& name) {
    for (const ExtraStatistic& statistic : EXTRA_STATISTICS)
        if (strcasecmp(name.c_str(), statistic.name) == 0) return &statistic;
    return nullptr;
}

std::string extra_statistic_names() {
    std::string names;
    for (const ExtraStatistic& statistic : EXTRA_STATISTICS) names += std::string(", ") + statistic.name;
    return names;
}

std::string extra_call_fault(const ExtraStatistic& statistic, const Expr& call) {
    const int32_t count = static_cast<int32_t>(call.operands.size());
    if (count < statistic.min_operands || count > statistic.max_operands)
        return std::string(statistic.name) + " takes " +
               (statistic.min_operands == statistic.max_operands
                    ? std::to_string(statistic.min_operands)
                    : std::to_string(statistic.min_operands) + " or " +
                          std::to_string(statistic.max_operands)) +
               (statistic.max_operands == 1 ? " argument: " : " arguments: ") + statistic.usage;
    if (call.distinct && !statistic.takes_distinct)
        return std::string(statistic.name) + " does not take DISTINCT (it pairs the values of each row)";
    return "";
}

/* ---- per-group values ------------------------------------------------------- */

namespace {

uint64_t bits_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

double double_of(const uint8_t* bytes) {
    double value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

/* A numeric result: missing when it is not a finite number. */
uint64_t result_bits(double value) { return isfinite(value) ? bits_of(value) : SQL_MISSING_VALUE_BITS; }

/* Appends a group key value in a form where values the grouping treats as
 * equal are equal: 0 and -0, the missing values of one rank, a character
 * value with or without trailing blanks. */
void append_key(std::string* key, const uint8_t* at, int16_t type, int32_t length) {
    if (type == SQL_TYPE_NUMERIC) {
        uint64_t bits = 0;
        memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - length), at, static_cast<size_t>(length));
        if (is_missing_bits(bits)) {
            const unsigned char kind = static_cast<unsigned char>(~(bits >> 40));
            bits = kind == 0x2D || (kind >= 'A' && kind <= 'Z') ? sql_missing_bits(kind)
                                                                : SQL_MISSING_VALUE_BITS;
        } else if (double_of(reinterpret_cast<const uint8_t*>(&bits)) == 0.0) {
            bits = 0;
        }
        key->append(reinterpret_cast<const char*>(&bits), sizeof bits);
    } else {
        int32_t used = length;
        while (used > 0 && at[used - 1] == ' ') --used;
        const uint32_t size = static_cast<uint32_t>(used);
        key->append(reinterpret_cast<const char*>(&size), sizeof size);
        key->append(reinterpret_cast<const char*>(at), static_cast<size_t>(used));
    }
}

/* The records (fixed width) of one group, in memory up to a limit and in a
 * temporary file beyond it. */
class GroupStore {
public:
    GroupStore(int32_t width, size_t memory_limit)
        : width_(width), limit_(std::max<size_t>(memory_limit, static_cast<size_t>(width) * 1024)) {}
    ~GroupStore() { sql_spill_close(&file_); }

    int64_t count() const { return count_; }
    bool failed() const { return failed_; }

    void clear() {
        count_ = 0;
        memory_.clear();
        file_records_ = 0;
    }
    /* Throws std::bad_alloc when the memory cannot grow. */
    void append(const uint8_t* record) {
        if (failed_) return;
        if (memory_.size() + static_cast<size_t>(width_) > memory_.capacity() && vifaulthit(VI_FAULT_ALLOC))
            throw std::bad_alloc();
        ++count_;
        memory_.insert(memory_.end(), record, record + width_);
        if (memory_.size() >= limit_) flush();
    }
    /* Record i (0-based) into `out` (width bytes). */
    void get(int64_t i, uint8_t* out) {
        if (i >= file_records_) {
            memcpy(out, memory_.data() + static_cast<size_t>(i - file_records_) * width_,
                   static_cast<size_t>(width_));
            return;
        }
        if (sql_spill_read(&file_, i * width_, out, static_cast<size_t>(width_), "the values of a group") !=
            0) {
            failed_ = true;
            memset(out, 0, static_cast<size_t>(width_));
        }
    }
    /* Calls visit(record) for every record in order. */
    template <typename Visit>
    void for_each(Visit visit) {
        std::vector<uint8_t> chunk;
        const int64_t per_chunk = std::max<int64_t>(1, static_cast<int64_t>(65536 / width_));
        for (int64_t i = 0; i < file_records_ && !failed_; i += per_chunk) {
            const int64_t n = std::min(per_chunk, file_records_ - i);
            chunk.resize(static_cast<size_t>(n * width_));
            if (sql_spill_read(&file_, i * width_, chunk.data(), chunk.size(), "the values of a group") !=
                0) {
                failed_ = true;
                return;
            }
            for (int64_t j = 0; j < n; ++j) visit(chunk.data() + j * width_);
        }
        for (size_t at = 0; at < memory_.size(); at += static_cast<size_t>(width_))
            visit(memory_.data() + at);
    }

private:
    void flush() {
        if (!sql_spill_is_open(&file_) && sql_spill_open(&file_, "the values of a group") != 0) {
            failed_ = true;
            return;
        }
        if (sql_spill_write(&file_, file_records_ * width_, memory_.data(), memory_.size(),
                            "the values of a group") != 0) {
            failed_ = true;
            return;
        }
        file_records_ += static_cast<int64_t>(memory_.size() / static_cast<size_t>(width_));
        memory_.clear();
    }

    int32_t width_;
    size_t limit_;
    int64_t count_ = 0;
    int64_t file_records_ = 0; /* the first records, in the file */
    std::vector<uint8_t> memory_;
    SqlSpillFile file_{};
    bool failed_ = false;
};

/* The floor, fraction and ceiling of a * b, for a whole a below 2^53 and
 * b the double nearest a decimal constant p: a * b is formed exactly (with
 * fma), and a product within a * ulp(b) / 2 of a whole number counts as
 * that number, since that is how far a * b may lie from a * p.  So 10 * 0.1
 * is 1 and 10 * 0.3 is 3, as the query means, while 10 times the double
 * above 0.3 (0.30000000000000004) stays above 3. */
void exact_product(double a, double b, double* floor_part, double* fraction, double* ceiling) {
    const double product = a * b;
    const double error = fma(a, b, -product); /* a * b = product + error exactly */
    const double nearest = nearbyint(product);
    const double offset = (product - nearest) + error;
    if (nearest >= 1 && fabs(offset) <= a * ((nextafter(b, INFINITY) - b) / 2)) {
        *floor_part = *ceiling = nearest;
        *fraction = 0;
        return;
    }
    double low = floor(product);
    double frac = (product - low) + error;
    if (frac < 0) {
        low -= 1;
        frac += 1;
    }
    *floor_part = low;
    *fraction = frac;
    *ceiling = frac > 0 ? low + 1 : low;
}

}  // namespace

/* ---- the registry ------------------------------------------------------------ */

struct ExtraOccurrence {
    const Expr* call = nullptr;
    int32_t code = 0;
    bool distinct = false;
    double parameter = 0.5; /* p, or the level */
    SqlLocator slot{};      /* in the scan row */
    int32_t index = 0;      /* in its select's occurrences */
    int32_t result_offset = 0;
    int32_t result_length = 8;
};

struct ExtraPass {
    std::vector<std::string> argument_texts; /* one, or two for a pair */
    std::vector<std::string> argument_keys;
    bool pair = false;
    bool character = false; /* a character argument (mode) */
    int32_t char_length = 0;
    std::vector<ExtraOccurrence*> occurrences;
};

/* A statistic of a group that could not be formed (its value is beyond the
 * range of a double): message 375-500 with `insert`. */
struct ExtraNote {
    uint32_t group = 0; /* index of its results */
    int32_t occurrence = 0;
    std::string insert;
};

struct ExtraSelect {
    const planning::Analysis* analysis = nullptr;
    std::string text; /* the query text the select was parsed from */
    std::vector<SqlLocator> keys;
    std::vector<std::unique_ptr<ExtraOccurrence>> occurrences;
    std::vector<std::unique_ptr<ExtraPass>> passes;
    int32_t results_length = 0;
    /* group key -> index of its results (results_length bytes each) in results */
    std::unordered_map<std::string, uint32_t> groups;
    std::vector<uint8_t> results;
    /* statistics that could not be formed, noted when the statement opens its scan */
    std::vector<ExtraNote> notes;
    bool noted = false;
    bool built = false;                               /* its passes are planned */
    bool done = false;                                /* its passes ran */
    std::vector<planning::Builder::SelectPlan> plans; /* of its passes */
    std::vector<int32_t> key_counts;                  /* group columns of each pass */
    size_t nested_begin = 0, nested_end = 0;          /* selects its passes' plans registered */
    /* the source wrapper */
    SqlSource inner{};
    SqlSource* outer = nullptr;
    std::string last_key;
    const uint8_t* last_results = nullptr;
    bool has_last = false;
    std::string key_buffer;
};

struct ExtraStatistics {
    std::vector<std::unique_ptr<ExtraSelect>> selects;
    bool pending = false; /* the passes are planned and wait for run_pending_extra_statistics */
    /* the pre-passes' queries and analyses, kept while the plan lives */
    std::vector<std::unique_ptr<std::string>> texts;
    std::vector<std::unique_ptr<Select>> queries;
    std::vector<std::unique_ptr<planning::Analysis>> analyses;
};

int32_t extra_statistic_passes(const QueryPlan& plan) {
    if (!plan.extra_statistics) return 0;
    const std::vector<std::unique_ptr<ExtraSelect>>& selects = plan.extra_statistics->selects;
    if (selects.size() != 1) return -1;
    return static_cast<int32_t>(selects.front()->passes.size());
}

bool extra_statistics_pending(const QueryPlan& plan) {
    return plan.extra_statistics && plan.extra_statistics->pending;
}

namespace planning {

namespace {

bool constant_value(const Expr& expr, double* value) {
    if (expr.kind != Expr::Kind::NUMBER) return false;
    *value = double_of(reinterpret_cast<const uint8_t*>(&expr.number_bits));
    return !is_missing_bits(expr.number_bits);
}

ExtraSelect* select_of(QueryPlan* plan, const Analysis& analysis) {
    if (!plan->extra_statistics) return nullptr;
    for (const auto& select : plan->extra_statistics->selects)
        if (select->analysis == &analysis) return select.get();
    return nullptr;
}

}  // namespace

bool extra_statistic_type(const Expr& call, const std::vector<TypeInfo>& operands, const std::string& text,
                          PlanFault* fault, TypeInfo* type) {
    const ExtraStatistic& statistic = *extra_statistic(call.statistic);
    const auto text_of = [&](const Expr& expr) { return text.substr(expr.begin, expr.end - expr.begin); };
    const size_t values = is_pair(call.statistic) ? 2 : 1;
    for (size_t i = 0; i < values; ++i) {
        if (operands[i].kind == ValueKind::NUMERIC) continue;
        if (operands[i].kind == ValueKind::CHAR && statistic.accepts_character) continue;
        return query_fault(fault,
                           std::string(statistic.name) + " needs a numeric argument (" +
                               text_of(*call.operands[i]) + " is " + kind_name(operands[i].kind) +
                               (statistic.accepts_character ? ")" : "; mode also takes character values)"),
                           call.operands[i]->begin, call.operands[i]->end);
    }
    if (call.operands.size() > values) {
        const Expr& constant = *call.operands[values];
        const bool level = call.statistic == EXTRA_STAT_MEAN_LOWER || call.statistic == EXTRA_STAT_MEAN_UPPER;
        double value = 0;
        const bool known = constant_value(constant, &value);
        if (!known || (level ? !(value > 0 && value < 1) : !(value >= 0 && value <= 1)))
            return query_fault(fault,
                               std::string(statistic.name) + "'s " +
                                   (level ? "level must be a constant between 0 and 1 (exclusive)"
                                          : "p must be a constant from 0 to 1") +
                                   ", not " + text_of(constant),
                               constant.begin, constant.end);
    }
    *type = TypeInfo{};
    if (call.statistic == EXTRA_STAT_MODE && operands[0].kind == ValueKind::CHAR) *type = operands[0];
    return true;
}

void register_extra_statistic(QueryPlan* plan, const Analysis& analysis, const Expr& call, SqlLocator slot,
                              const std::map<int32_t, SqlLocator>& columns, const std::string& text) {
    if (!plan->extra_statistics) plan->extra_statistics = std::make_shared<ExtraStatistics>();
    ExtraSelect* select = select_of(plan, analysis);
    if (select == nullptr) {
        plan->extra_statistics->selects.push_back(std::make_unique<ExtraSelect>());
        select = plan->extra_statistics->selects.back().get();
        select->analysis = &analysis;
        select->text = text;
        for (int32_t column : analysis.group_columns) select->keys.push_back(columns.at(column));
    }
    auto occurrence = std::make_unique<ExtraOccurrence>();
    occurrence->call = &call;
    occurrence->code = call.statistic;
    occurrence->distinct = call.distinct;
    const size_t values = is_pair(call.statistic) ? 2 : 1;
    if (call.operands.size() > values)
        constant_value(*call.operands[values], &occurrence->parameter);
    else if (call.statistic == EXTRA_STAT_MEAN_LOWER || call.statistic == EXTRA_STAT_MEAN_UPPER)
        occurrence->parameter = 0.95;
    occurrence->slot = slot;
    occurrence->index = static_cast<int32_t>(select->occurrences.size());
    occurrence->result_length = slot.length;
    occurrence->result_offset = select->results_length;
    select->results_length += slot.length;
    std::vector<std::string> keys, texts;
    for (size_t i = 0; i < values; ++i) {
        keys.push_back(canonical(*call.operands[i], analysis));
        texts.push_back(
            text.substr(call.operands[i]->begin, call.operands[i]->end - call.operands[i]->begin));
    }
    ExtraPass* pass = nullptr;
    for (const auto& candidate : select->passes)
        if (candidate->argument_keys == keys) pass = candidate.get();
    if (pass == nullptr) {
        select->passes.push_back(std::make_unique<ExtraPass>());
        pass = select->passes.back().get();
        pass->argument_keys = keys;
        pass->argument_texts = texts;
        pass->pair = values == 2;
    }
    pass->occurrences.push_back(occurrence.get());
    select->occurrences.push_back(std::move(occurrence));
}

namespace {

/* The source wrapper: the CSV source's row, then each slot from the
 * results of the row's group. */
int32_t wrapped_open(SqlSource* source, char* message, int32_t size) {
    ExtraSelect* self = static_cast<ExtraSelect*>(source->state);
    self->has_last = false;
    /* In the group order of the pre-passes, so that every number of key
     * ranges notes them alike. */
    if (!self->noted) {
        self->noted = true;
        std::stable_sort(self->notes.begin(), self->notes.end(), [](const ExtraNote& a, const ExtraNote& b) {
            return a.group != b.group ? a.group < b.group : a.occurrence < b.occurrence;
        });
        /* a statistic written twice is noted once */
        size_t group_begin = 0;
        for (size_t i = 0; i < self->notes.size(); ++i) {
            const ExtraNote& note = self->notes[i];
            if (i > 0 && note.group != self->notes[i - 1].group) group_begin = i;
            bool repeated = false;
            for (size_t j = group_begin; j < i && !repeated; ++j)
                repeated = self->notes[j].insert == note.insert;
            if (!repeated) ypmlog(VI_GROUP_QIVSQXS, 500, note.insert.c_str());
        }
    }
    return self->inner.routines->open(&self->inner, message, size);
}

int32_t wrapped_next(SqlSource* source, uint8_t* row, char* message, int32_t size) {
    ExtraSelect* self = static_cast<ExtraSelect*>(source->state);
    const int32_t got = self->inner.routines->next(&self->inner, row, message, size);
    if (got != 0) return got;
    std::string& key = self->key_buffer;
    key.clear();
    for (const SqlLocator& at : self->keys) append_key(&key, row + at.offset, at.type, at.length);
    if (!self->has_last || key != self->last_key) {
        const auto found = self->groups.find(key);
        self->last_results = found == self->groups.end()
                                 ? nullptr
                                 : self->results.data() + static_cast<size_t>(found->second) *
                                                              static_cast<size_t>(self->results_length);
        self->last_key = key;
        self->has_last = true;
    }
    for (const auto& occurrence : self->occurrences) {
        uint8_t* slot = row + occurrence->slot.offset;
        if (self->last_results != nullptr) {
            memcpy(slot, self->last_results + occurrence->result_offset,
                   static_cast<size_t>(occurrence->result_length));
        } else if (occurrence->slot.type == SQL_TYPE_NUMERIC) {
            const uint64_t missing = SQL_MISSING_VALUE_BITS;
            memcpy(slot, &missing, sizeof missing);
        } else {
            memset(slot, ' ', static_cast<size_t>(occurrence->result_length));
        }
    }
    return 0;
}

void wrapped_close(SqlSource* source) {
    ExtraSelect* self = static_cast<ExtraSelect*>(source->state);
    self->inner.routines->close(&self->inner);
}

const SqlSourceRoutines WRAPPED_ROUTINES = {&wrapped_open, &wrapped_next, &wrapped_close};

}  // namespace

void attach_extra_statistics(QueryPlan* plan, const Analysis& analysis, CsvScanSource* source) {
    ExtraSelect* select = select_of(plan, analysis);
    if (select == nullptr) return;
    for (const auto& occurrence : select->occurrences) {
        source->names.push_back(std::string(extra_statistic(occurrence->code)->name) + "()");
        source->columns.push_back(SqlSourceColumn{nullptr, occurrence->slot.offset, occurrence->slot.length,
                                                  occurrence->slot.type});
    }
    for (size_t i = 0; i < source->columns.size(); ++i) source->columns[i].name = source->names[i].c_str();
    source->source.column_count = static_cast<int32_t>(source->columns.size());
    source->source.columns = source->columns.data();
    select->inner = source->source;
    select->outer = &source->source;
    source->source.routines = &WRAPPED_ROUTINES;
    source->source.state = select;
}

/* ---- the statistics of one group ----------------------------------------------- */

namespace {

struct Moments {
    int64_t n = 0;
    int32_t shift = 0; /* the values were scaled by 2^-shift */
    double mean = 0;
    double m2 = 0, m3 = 0, m4 = 0; /* central sums, divisor N */
    double sum_squares = 0;        /* sum of squared deviations */
    bool constant = true;
};

/* The exponent e with 2^e <= the largest magnitude among the first doubles
 * at `offset` of the records of `store` (0 when all are 0). */
int32_t magnitude_exponent(GroupStore& store, int32_t offset) {
    double largest = 0;
    store.for_each(
        [&](const uint8_t* record) { largest = std::max(largest, fabs(double_of(record + offset))); });
    /* at least -1022, so that 2^-e is a double */
    return largest > 0 ? std::max(ilogb(largest), -1022) : 0;
}

/* Moments of the numeric records of `store` (first 8 bytes of each), each
 * value scaled by 2^-shift (exact, short of values that become subnormal,
 * which lie more than 2^1022 below the largest and do not count);
 * `distinct` visits each distinct value once (the records are sorted). */
Moments moments_of(GroupStore& store, bool distinct, int32_t shift = 0) {
    Moments result;
    result.shift = shift;
    const double scale = ldexp(1.0, -shift); /* multiplying by it is exact */
    double sum = 0, compensation = 0, first = 0, previous = 0;
    bool have = false;
    store.for_each([&](const uint8_t* record) {
        const double x = double_of(record);
        if (distinct && have && x == previous) return;
        if (!have) first = x;
        if (x != first) result.constant = false;
        have = true;
        previous = x;
        ++result.n;
        const double v = x * scale;
        const double t = sum + v; /* Neumaier's compensated sum */
        compensation += fabs(sum) >= fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    });
    if (result.n == 0) return result;
    const double n = static_cast<double>(result.n);
    double mean = (sum + compensation) / n;
    double d1 = 0, d2 = 0, d3 = 0, d4 = 0;
    have = false;
    store.for_each([&](const uint8_t* record) {
        const double x = double_of(record);
        if (distinct && have && x == previous) return;
        have = true;
        previous = x;
        const double d = x * scale - mean;
        const double dd = d * d;
        d1 += d;
        d2 += dd;
        d3 += dd * d;
        d4 += dd * dd;
    });
    result.mean = mean + d1 / n;
    result.sum_squares = result.constant ? 0 : std::max(0.0, d2 - d1 * d1 / n);
    result.m2 = result.sum_squares / n;
    /* about the refined mean: shift the sums by c = d1 / n */
    const double c = d1 / n;
    result.m3 = (d3 - 3 * c * d2 + 2 * c * c * d1) / n;
    result.m4 = (d4 - 4 * c * d3 + 6 * c * c * d2 - 3 * c * c * c * d1) / n;
    return result;
}

/* Whether a quantity that should be a nonzero normal double came out
 * infinite, not a number, zero or subnormal: the values' magnitude made a
 * power of their deviations overflow or underflow. */
bool out_of_range(double value) { return !isnormal(value); }

bool same_value(const uint8_t* a, const uint8_t* b, bool character, int32_t width) {
    return character ? memcmp(a, b, static_cast<size_t>(width)) == 0 : double_of(a) == double_of(b);
}

/* The values of one group and its statistics. */
class GroupComputer {
public:
    GroupComputer(ExtraPass& pass, size_t memory_limit)
        : pass_(pass),
          width_(pass.pair ? 16 : (pass.character ? pass.char_length : 8)),
          values_(width_, memory_limit / 2),
          distinct_(width_, memory_limit / 2) {
        for (const ExtraOccurrence* occurrence : pass.occurrences) need_distinct_ |= occurrence->distinct;
        last_.resize(static_cast<size_t>(width_));
    }

    bool failed() const { return values_.failed() || distinct_.failed(); }

    void add(const uint8_t* record) {
        values_.append(record);
        if (need_distinct_ &&
            (distinct_.count() == 0 || !same_value(record, last_.data(), pass_.character, width_))) {
            distinct_.append(record);
            memcpy(last_.data(), record, static_cast<size_t>(width_));
        }
    }

    /* Writes each occurrence's result into `results`, and the statistics
     * that could not be formed into `not_formed`, then starts afresh. */
    void finish(uint8_t* results, std::vector<const ExtraOccurrence*>* not_formed) {
        for (ExtraOccurrence* occurrence : pass_.occurrences) {
            uint8_t* out = results + occurrence->result_offset;
            GroupStore& store = occurrence->distinct ? distinct_ : values_;
            not_formed_ = false;
            compute(*occurrence, store, out);
            if (not_formed_) not_formed->push_back(occurrence);
        }
        values_.clear();
        distinct_.clear();
    }

private:
    void store_number(uint8_t* out, double value) {
        const uint64_t bits = result_bits(value);
        memcpy(out, &bits, sizeof bits);
    }
    /* A value that exists but lies beyond the range of a double: missing,
     * and noted. */
    void store_formed(uint8_t* out, double value) {
        if (!isfinite(value)) not_formed_ = true;
        store_number(out, value);
    }
    double value_at(GroupStore& store, int64_t i) {
        uint8_t record[8];
        store.get(i, record);
        return double_of(record);
    }

    void compute(const ExtraOccurrence& occurrence, GroupStore& store, uint8_t* out) {
        const int64_t count = store.count();
        const double n = static_cast<double>(count);
        const double missing = NAN;
        switch (occurrence.code) {
        case EXTRA_STAT_MEDIAN:
        case EXTRA_STAT_QUANTILE: {
            if (count == 0) return store_number(out, missing);
            const double p = occurrence.code == EXTRA_STAT_MEDIAN ? 0.5 : occurrence.parameter;
            double low, fraction, ceiling;
            exact_product(n - 1, p, &low, &fraction, &ceiling);
            const int64_t i = static_cast<int64_t>(low);
            const double a = value_at(store, i);
            if (fraction == 0 || i + 1 >= count) return store_number(out, a);
            const double b = value_at(store, i + 1);
            if (a == b) return store_number(out, a);
            const double step = b - a;
            return store_number(out,
                                isfinite(step) ? a + fraction * step : a * (1 - fraction) + b * fraction);
        }
        case EXTRA_STAT_QUANTILE_DISC: {
            if (count == 0) return store_number(out, missing);
            double low, fraction, ceiling;
            exact_product(n, occurrence.parameter, &low, &fraction, &ceiling);
            const int64_t i = std::clamp<int64_t>(static_cast<int64_t>(ceiling) - 1, 0, count - 1);
            return store_number(out, value_at(store, i));
        }
        case EXTRA_STAT_MODE: {
            std::vector<uint8_t> best, current;
            int64_t best_run = 0, run = 0;
            store.for_each([&](const uint8_t* record) {
                if (run > 0 && same_value(record, current.data(), pass_.character, width_)) {
                    ++run;
                } else {
                    current.assign(record, record + width_);
                    run = 1;
                }
                if (run > best_run) {
                    best_run = run;
                    best = current;
                }
            });
            if (pass_.character) {
                if (best_run == 0) best.assign(static_cast<size_t>(width_), ' ');
                memcpy(out, best.data(), static_cast<size_t>(std::min(occurrence.result_length, width_)));
                return;
            }
            return store_number(out, best_run == 0 ? missing : double_of(best.data()));
        }
        case EXTRA_STAT_SKEWNESS:
        case EXTRA_STAT_KURTOSIS:
        case EXTRA_STAT_MEAN_LOWER:
        case EXTRA_STAT_MEAN_UPPER: {
            Moments m = moments_of(store, false);
            const double k = static_cast<double>(m.n);
            const int64_t least = occurrence.code == EXTRA_STAT_SKEWNESS   ? 3
                                  : occurrence.code == EXTRA_STAT_KURTOSIS ? 4
                                                                           : 2;
            if (m.n < least || (m.constant && least > 2)) return store_number(out, missing);
            /* Values near the ends of the double range overflow their sum
             * or their powers of deviations (tiny ones underflow): then the
             * moments are taken of the values scaled by a power of two,
             * which changes nothing else. */
            bool scale = !isfinite(m.mean) || !isfinite(m.sum_squares) || (!m.constant && out_of_range(m.m2));
            if (occurrence.code == EXTRA_STAT_SKEWNESS)
                scale = scale || !isfinite(m.m3) || out_of_range(pow(m.m2, 1.5));
            if (occurrence.code == EXTRA_STAT_KURTOSIS)
                scale = scale || !isfinite(m.m4) || out_of_range(m.m2 * m.m2);
            if (scale) m = moments_of(store, false, magnitude_exponent(store, 0));
            if (occurrence.code == EXTRA_STAT_SKEWNESS)
                return store_formed(out, sqrt(k * (k - 1)) / (k - 2) * (m.m3 / pow(m.m2, 1.5)));
            if (occurrence.code == EXTRA_STAT_KURTOSIS) {
                const double g2 = m.m4 / (m.m2 * m.m2) - 3;
                return store_formed(out, ((k + 1) * g2 + 6) * (k - 1) / ((k - 2) * (k - 3)));
            }
            const double t = t_quantile(1 - (1 - occurrence.parameter) / 2, k - 1);
            const double half = t * (sqrt(m.sum_squares / (k - 1)) / sqrt(k));
            return store_formed(
                out,
                ldexp(occurrence.code == EXTRA_STAT_MEAN_LOWER ? m.mean - half : m.mean + half, m.shift));
        }
        case EXTRA_STAT_COVARIANCE:
        case EXTRA_STAT_CORRELATION: {
            /* two passes: the means (compensated), then the co-moments about
             * them, of the values scaled by 2^-shift_x and 2^-shift_y */
            struct CoMoments {
                int64_t rows = 0;
                bool constant_x = true, constant_y = true;
                double mx = 0, my = 0, sxx = 0, syy = 0, sxy = 0;
            };
            auto co_moments = [&](int32_t shift_x, int32_t shift_y) {
                CoMoments c;
                const double scale_x = ldexp(1.0, -shift_x), scale_y = ldexp(1.0, -shift_y);
                double sx = 0, sy = 0, cx = 0, cy = 0, fx = 0, fy = 0;
                auto add = [](double* sum, double* compensation, double v) {
                    const double t = *sum + v;
                    *compensation += fabs(*sum) >= fabs(v) ? (*sum - t) + v : (v - t) + *sum;
                    *sum = t;
                };
                store.for_each([&](const uint8_t* record) {
                    const double x = double_of(record), y = double_of(record + 8);
                    if (c.rows == 0) {
                        fx = x;
                        fy = y;
                    }
                    c.constant_x &= x == fx;
                    c.constant_y &= y == fy;
                    ++c.rows;
                    add(&sx, &cx, x * scale_x);
                    add(&sy, &cy, y * scale_y);
                });
                if (c.rows < 2) return c;
                const double r = static_cast<double>(c.rows);
                c.mx = (sx + cx) / r;
                c.my = (sy + cy) / r;
                double dx1 = 0, dy1 = 0;
                store.for_each([&](const uint8_t* record) {
                    const double dx = double_of(record) * scale_x - c.mx;
                    const double dy = double_of(record + 8) * scale_y - c.my;
                    dx1 += dx;
                    dy1 += dy;
                    c.sxx += dx * dx;
                    c.syy += dy * dy;
                    c.sxy += dx * dy;
                });
                c.sxy -= dx1 * dy1 / r;
                c.sxx = std::max(0.0, c.sxx - dx1 * dx1 / r);
                c.syy = std::max(0.0, c.syy - dy1 * dy1 / r);
                return c;
            };
            CoMoments c = co_moments(0, 0);
            if (c.rows < 2) return store_number(out, missing);
            const double r = static_cast<double>(c.rows);
            /* Values near the ends of the double range overflow their sums
             * or the products of their deviations (tiny ones underflow):
             * then each column is scaled by a power of two, which changes
             * nothing else. */
            int32_t shift_x = 0, shift_y = 0;
            if (!isfinite(c.mx) || !isfinite(c.my) || !isfinite(c.sxx) || !isfinite(c.syy) ||
                !isfinite(c.sxy) || (!c.constant_x && out_of_range(c.sxx)) ||
                (!c.constant_y && out_of_range(c.syy)) || (c.sxy != 0 && out_of_range(c.sxy))) {
                shift_x = magnitude_exponent(store, 0);
                shift_y = magnitude_exponent(store, 8);
                c = co_moments(shift_x, shift_y);
            }
            if (occurrence.code == EXTRA_STAT_COVARIANCE)
                return store_formed(out, ldexp(c.sxy / (r - 1), shift_x + shift_y));
            if (c.constant_x || c.constant_y) return store_number(out, missing);
            const double product = c.sxx * c.syy; /* one rounding, unless it over- or underflows */
            const double rho =
                isnormal(product) ? c.sxy / sqrt(product) : c.sxy / (sqrt(c.sxx) * sqrt(c.syy));
            return store_formed(out, std::clamp(rho, -1.0, 1.0));
        }
        default:
            return store_number(out, missing);
        }
    }

    ExtraPass& pass_;
    int32_t width_;
    GroupStore values_;
    GroupStore distinct_;
    bool need_distinct_ = false;
    bool not_formed_ = false; /* of the statistic computed last */
    std::vector<uint8_t> last_;
};

/* Receives the pre-pass's rows: group columns, then the value(s). */
struct PassConsumer {
    ExtraSelect* select = nullptr;
    ExtraPass* pass = nullptr;
    std::vector<OutputColumn> columns;
    std::unique_ptr<GroupComputer> computer;
    std::string key, current;
    bool open = false;
    std::vector<uint8_t> record;

    void finish_group() {
        if (!open) return;
        const size_t width = static_cast<size_t>(select->results_length);
        if (vifaulthit(VI_FAULT_ALLOC)) throw std::bad_alloc();
        const auto [found, added] =
            select->groups.emplace(current, static_cast<uint32_t>(select->results.size() / width));
        if (added) select->results.resize(select->results.size() + width);
        not_formed.clear();
        computer->finish(select->results.data() + static_cast<size_t>(found->second) * width, &not_formed);
        for (const ExtraOccurrence* occurrence : not_formed) {
            const std::string group = group_text();
            select->notes.push_back(
                ExtraNote{found->second, occurrence->index,
                          select->text.substr(occurrence->call->begin,
                                              occurrence->call->end - occurrence->call->begin) +
                              (group.empty() ? "" : " in the group " + group)});
        }
        open = false;
    }

    /* The open group's key as "g=a, h=2" ("" without group columns). */
    std::string group_text() const {
        std::string text;
        size_t at = 0;
        for (size_t i = 0; i < select->keys.size(); ++i) {
            if (!text.empty()) text += ", ";
            text += columns[i].name + "=";
            if (columns[i].type == VALUE_TYPE_NUMERIC) {
                uint64_t bits;
                memcpy(&bits, current.data() + at, sizeof bits);
                at += sizeof bits;
                char number[32];
                text.append(number, format_numeric_value(bits, number));
            } else {
                uint32_t size;
                memcpy(&size, current.data() + at, sizeof size);
                at += sizeof size;
                text.append(current, at, size);
                at += size;
            }
        }
        return text;
    }

    std::vector<const ExtraOccurrence*> not_formed;

    bool out_of_memory = false;

    /* The driver's consumer: no exception may cross the processor. */
    static int32_t take(void* context, const uint8_t* row, int32_t length) {
        PassConsumer* self = static_cast<PassConsumer*>(context);
        try {
            return self->take_row(row, length);
        } catch (const std::bad_alloc&) {
            self->out_of_memory = true;
            return 1;
        }
    }

    int32_t take_row(const uint8_t* row, int32_t) {
        PassConsumer* self = this;
        const size_t key_count = self->select->keys.size();
        self->key.clear();
        for (size_t i = 0; i < key_count; ++i) {
            const OutputColumn& column = self->columns[i];
            append_key(&self->key, row + column.offset, column.type, column.length);
        }
        if (!self->open || self->key != self->current) {
            self->finish_group();
            self->current = self->key;
            self->open = true;
        }
        const OutputColumn& value = self->columns[key_count];
        const uint8_t* at = row + value.offset;
        if (self->pass->pair) {
            const OutputColumn& second = self->columns[key_count + 1];
            const uint8_t* at2 = row + second.offset;
            uint64_t x, y;
            memcpy(&x, at, 8);
            memcpy(&y, at2, 8);
            if (is_missing_bits(x) || is_missing_bits(y)) return 0;
            memcpy(self->record.data(), &x, 8);
            memcpy(self->record.data() + 8, &y, 8);
        } else if (self->pass->character) {
            bool blank = true;
            for (int32_t i = 0; i < value.length && blank; ++i) blank = at[i] == ' ';
            if (blank) return 0;
            memcpy(self->record.data(), at, static_cast<size_t>(value.length));
        } else {
            uint64_t x;
            memcpy(&x, at, 8);
            if (is_missing_bits(x)) return 0;
            if (double_of(at) == 0.0) x = 0; /* -0 and 0 are one value */
            memcpy(self->record.data(), &x, 8);
        }
        self->computer->add(self->record.data());
        return self->computer->failed() ? 1 : 0;
    }
};

bool internal_fault(PlanFault* fault, const std::string& message) {
    fault->failure = PlanFailure::INTERNAL;
    fault->message = message;
    return false;
}

/* A name as a quoted query name. */
std::string quoted_name(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

namespace {

thread_local CsvFailure pass_source_failure = CsvFailure::NONE;

int32_t next_noting_failure(SqlSource* source, uint8_t* row, char* message, int32_t size) {
    const int32_t status = CsvScanSource::next(source, row, message, size);
    const CsvScanSource* self = static_cast<const CsvScanSource*>(source->state);
    if (status < 0 && pass_source_failure == CsvFailure::NONE && self->reader)
        pass_source_failure = self->reader->failure();
    return status;
}

const SqlSourceRoutines NOTING_SCAN_ROUTINES = {&CsvScanSource::open, &next_noting_failure,
                                                &CsvScanSource::close, &CsvScanSource::take_rows};

/* Keeps the host's messages of a pre-pass (the module's notes are
 * dropped), which say what failed beneath the processor's status (a file,
 * a store). */
void collect_errors(void* context, int32_t kind, int32_t group, int32_t number, const char*,
                    const char* text) {
    if (kind == VI_MSG_LOG && group == VI_GROUP_QIVSQXS) return;
    std::vector<std::string>* errors = static_cast<std::vector<std::string>*>(context);
    try {
        errors->push_back(std::to_string(group) + "-" + std::to_string(number) + ": " + (text ? text : ""));
    } catch (const std::bad_alloc&) {
    }
}

std::string text_of_call(const ExtraOccurrence& occurrence, const std::string& text) {
    return text.substr(occurrence.call->begin, occurrence.call->end - occurrence.call->begin);
}

/* Plans the pre-passes of `select`, then those of the selects their plans
 * registered (a statistic in a subquery of the pre-pass's WHERE, whose
 * value the pre-pass reads). */
bool build_select(ExtraSelect* select, const PlanSettings& settings, QueryPlan* plan, PlanFault* fault) {
    if (select->built) return true;
    select->built = true;
    ExtraStatistics& all = *plan->extra_statistics;
    const Select& query = *select->analysis->select;
    const std::string& text = select->text;
    const size_t registered = all.selects.size();
    std::vector<Builder::SelectPlan>& plans = select->plans;
    std::vector<int32_t>& key_counts = select->key_counts;
    for (const auto& pass : select->passes) {
        std::string pass_text = "SELECT ";
        int32_t items = 0;
        for (const GroupColumn& column : query.group_by) {
            pass_text += text.substr(column.begin, column.end - column.begin) + ", ";
            ++items;
        }
        const int32_t keys = items;
        for (size_t i = 0; i < pass->argument_texts.size(); ++i) {
            pass_text += (i > 0 ? ", " : "") + pass->argument_texts[i];
            ++items;
        }
        pass_text += " FROM " + text.substr(query.source_begin, query.source_end - query.source_begin);
        if (!query.source_name.empty()) pass_text += " AS " + quoted_name(query.source_name);
        if (query.where)
            pass_text += " WHERE " + text.substr(query.where->begin, query.where->end - query.where->begin);
        const int32_t sorted = pass->pair ? keys : items;
        for (int32_t i = 1; i <= sorted; ++i) pass_text += (i == 1 ? " ORDER BY " : ", ") + std::to_string(i);
        all.texts.push_back(std::make_unique<std::string>(pass_text));
        const std::string& stored = *all.texts.back();
        QueryError error;
        std::unique_ptr<Select> parsed = parse_query(stored, &error);
        if (!parsed)
            return internal_fault(fault, "the pre-pass of a statistic cannot be parsed: " + error.message);
        std::unique_ptr<Analysis> analysis = analyze_select(stored, *parsed, plan, fault);
        if (!analysis) return false;
        Builder builder(settings, plan, fault);
        builder.query_text_ = &stored;
        Builder::SelectPlan built;
        plan->outline_lines.push_back("  pre-pass of " + std::to_string(pass->occurrences.size()) +
                                      " statistics of " + pass->argument_texts[0] +
                                      (pass->pair ? ", " + pass->argument_texts[1] : std::string()) + ":");
        if (!builder.build(*analysis, &built, 2)) return false;
        all.queries.push_back(std::move(parsed));
        all.analyses.push_back(std::move(analysis));
        plans.push_back(built);
        key_counts.push_back(keys);
    }
    select->nested_begin = registered;
    select->nested_end = all.selects.size();
    for (size_t s = registered; s < all.selects.size(); ++s)
        if (!build_select(all.selects[s].get(), settings, plan, fault)) return false;
    return true;
}

/* Runs the pre-passes of the selects `select`'s passes read, then its own. */
bool run_select(ExtraSelect* select, size_t budget, QueryPlan* plan, PlanFault* fault) {
    if (select->done) return true;
    select->done = true;
    ExtraStatistics& all = *plan->extra_statistics;
    const std::string& text = select->text;
    for (size_t s = select->nested_begin; s < select->nested_end; ++s)
        if (!run_select(all.selects[s].get(), budget, plan, fault)) return false;
    const std::vector<Builder::SelectPlan>& plans = select->plans;
    const std::vector<int32_t>& key_counts = select->key_counts;
    for (size_t k = 0; k < plans.size(); ++k) {
        ExtraPass* pass = select->passes[k].get();
        const Builder::SelectPlan& built = plans[k];
        const int32_t keys = key_counts[k];
        PassConsumer consumer;
        consumer.select = select;
        consumer.pass = pass;
        consumer.columns = built.columns;
        const OutputColumn& value = built.columns[static_cast<size_t>(keys)];
        pass->character = !pass->pair && value.type == VALUE_TYPE_CHAR;
        pass->char_length = value.length;
        consumer.record.resize(pass->pair ? 16 : (pass->character ? static_cast<size_t>(value.length) : 8));
        consumer.computer = std::make_unique<GroupComputer>(*pass, budget / 4);
        SqlDriverResult result;
        /* Messages of a failed pre-pass reach the caller in the fault; a
         * thread without a sink of its own would print them raw. */
        void* previous_context = nullptr;
        std::vector<std::string> errors;
        const VIMSGSINK previous = vimsgthreadsink(&collect_errors, &errors, &previous_context);
        if (previous != nullptr) vimsgthreadsink(previous, previous_context, nullptr);
        /* The kind of a read failure, which the reader forgets when the scan
         * closes it. */
        pass_source_failure = CsvFailure::NONE;
        for (const auto& scan : plan->sources)
            if (scan->source.routines == &CSV_SCAN_ROUTINES) scan->source.routines = &NOTING_SCAN_ROUTINES;
        sql_driver_run(plan->statement, built.root, &PassConsumer::take, &consumer, &result);
        for (const auto& scan : plan->sources)
            if (scan->source.routines == &NOTING_SCAN_ROUTINES) scan->source.routines = &CSV_SCAN_ROUTINES;
        if (previous == nullptr) vimsgthreadsink(nullptr, nullptr, nullptr);
        try {
            if (result.status == 0 && !consumer.out_of_memory && !consumer.computer->failed())
                consumer.finish_group();
        } catch (const std::bad_alloc&) {
            consumer.out_of_memory = true;
        }
        if (consumer.out_of_memory)
            return internal_fault(fault, "no memory for the values or the per-group results of " +
                                             pass->argument_texts[0] + "'s statistics");
        if (result.status != 0 || consumer.computer->failed()) {
            const std::string source = plan->source_error();
            /* a source that ran out of a resource failed the run, not the input */
            const bool resource = pass_source_failure == CsvFailure::RESOURCE;
            fault->failure = source.empty() || resource ? PlanFailure::INTERNAL : PlanFailure::INPUT;
            fault->message = !source.empty() ? source
                             : result.status != 0
                                 ? "the values of " + text_of_call(*pass->occurrences[0], text) +
                                       " cannot be computed: " + result.message
                                 : "the values of a group cannot be kept in a temporary file";
            for (const std::string& error : errors)
                if (fault->message.find(error.substr(error.find(' ') + 1)) == std::string::npos)
                    fault->message += "; " + error;
            return false;
        }
    }
    return true;
}

bool run_pending(QueryPlan* plan, PlanFault* fault) {
    size_t budget = sql_store_memory_budget(plan->statement);
    if (budget == 0) budget = SQL_STORE_DEFAULT_MEMORY_BUDGET;
    plan->extra_statistics->pending = false;
    for (size_t s = 0; s < plan->extra_statistics->selects.size(); ++s)
        if (!run_select(plan->extra_statistics->selects[s].get(), budget, plan, fault)) return false;
    return true;
}

}  // namespace

bool run_extra_statistics(const PlanSettings& settings, QueryPlan* plan, PlanFault* fault) {
    if (!plan->extra_statistics) return true;
    for (size_t s = 0; s < plan->extra_statistics->selects.size(); ++s)
        if (!build_select(plan->extra_statistics->selects[s].get(), settings, plan, fault)) return false;
    /* A range's plan runs its passes over its own rows, in its thread; a
     * statement that may run in ranges leaves them to its ranges. */
    if (settings.scan_routines != nullptr || ranges_may_run(*plan)) {
        plan->extra_statistics->pending = true;
        return true;
    }
    return run_pending(plan, fault);
}

}  // namespace planning

bool run_pending_extra_statistics(QueryPlan* plan, planning::PlanFault* fault) {
    if (!extra_statistics_pending(*plan)) return true;
    return planning::run_pending(plan, fault);
}

void replace_wrapped_scan_routines(QueryPlan* plan, const SqlSourceRoutines* from,
                                   const SqlSourceRoutines* to) {
    if (!plan->extra_statistics) return;
    for (const auto& select : plan->extra_statistics->selects)
        if (select->outer != nullptr && select->inner.routines == from) select->inner.routines = to;
}

}  // namespace sqxsum
