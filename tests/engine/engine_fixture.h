/* engine_fixture.h - a small plan for the summary engine, built with the
 * processor's API: plan columns and functions, the lists of a summary node,
 * its run-time record with an input row (buffer 1) and a result row
 * (buffer 2), and the summary block.  Message recording and the bit
 * helpers come from the fixture support shared with the processor's tests.
 *
 * Usage: declare accumulators, group columns and functions, open(), then
 * put values into the input row and accumulate() row by row, finalize() and
 * read the results.
 */
#ifndef ENGINE_FIXTURE_H
#define ENGINE_FIXTURE_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "executor.h"
#include "statistic_names.h"
#include "sqxsmod.h"
#include "sqxsstat.h"
#include "sqxsum.h"
#include "../support/message_recorder.h"
#include "vihost.h"

/* Short names of the module's own constants: every need bit
 * (SQXS_ACC_ALL) and the pattern of MISSING_VALUE. */
const uint32_t ALL_NEEDS = SQXS_ACC_ALL;
const uint64_t MISSING_BITS = SQXS_MISSING_VALUE_BITS;

/* The bit pattern of a missing value of kind byte k (the complement of
 * byte 5). */
inline uint64_t missing_of_kind(uint8_t kind) {
    return (MISSING_BITS & ~(0xFFull << 40)) | (static_cast<uint64_t>(static_cast<uint8_t>(~kind)) << 40);
}
/* The distinct-set tests' names for the shared recorder. */
using MessageCapture = MessageRecorder;
using CapturedMessage = RecordedMessage;

/* P(|T| > |t|) for Student's t with df degrees of freedom, from the closed
 * finite series in theta = atan(|t| / sqrt(df)) (odd df: arc plus a cosine
 * series; even df: sine times a cosine series), in long double.  An
 * independent reference for the numeric library's incomplete beta route;
 * O(df) terms, meant for df up to a few thousand. */
long double t_two_sided_tail(long double t, int32_t df);

/* Loads the module from its static archive once per process. */
void load_engine_module();

class EnginePlan {
public:
    /* A statement with no pool limit; the module is loaded. */
    EnginePlan();
    ~EnginePlan();
    EnginePlan(const EnginePlan&) = delete;
    EnginePlan& operator=(const EnginePlan&) = delete;

    /* Declares an accumulator column of the input row; returns its index in
     * its array (plain or distinct). */
    int32_t plain(int16_t type, int16_t length, uint32_t need);
    int32_t distinct(int16_t type, int16_t length, uint32_t need);
    /* Declares a group-by column of the input row; returns its index. */
    int32_t group_column(int16_t type, int16_t length);
    /* Declares a summary function reading accumulator `accum`; its result
     * goes to the result row.  Returns the function's index. */
    int32_t function(uint32_t stat_word, int32_t accum, bool distinct,
                     int16_t result_type = SQXS_TYPE_NUMERIC, int16_t result_length = 8);

    /* Builds the lists, the block and the function entries (SQXSISF). */
    void prepare(uint32_t flags = 0);
    /* SQXSCIN with the first-time flag; returns its result. */
    int32_t setup();
    /* prepare() and setup(). */
    int32_t open(uint32_t flags = 0);

    /* Input row access: a value of plain accumulator i, distinct
     * accumulator i, group column j. */
    uint8_t* plain_value(int32_t i) { return input_ + plain_offsets_[i]; }
    uint8_t* distinct_value(int32_t i) { return input_ + distinct_offsets_[i]; }
    uint8_t* group_value(int32_t j) { return input_ + group_offsets_[j]; }

    /* SQXSACC on the current input row; returns the status it leaves. */
    int32_t accumulate();
    /* Puts `bits` into every numeric 8-byte accumulator column (plain and
     * distinct) and accumulates; returns the status. */
    int32_t accumulate_bits(uint64_t bits);
    int32_t accumulate_double(double value) { return accumulate_bits(bits_of(value)); }
    /* SQXSRED into the result row; returns its result. */
    int32_t finalize();
    /* SQXSISS and SQXSIDS without the first-time flag, as between groups. */
    void next_group();

    uint8_t* result(int32_t function) { return output_ + function_offsets_[function]; }
    uint64_t result_bits(int32_t function) { return load_bits(result(function)); }
    double result_double(int32_t function) { return double_of(result_bits(function)); }

    SqlStatement* statement() { return statement_; }
    SqxSumExecContext* context() { return context_; }
    SqxSumRunRecord* run() { return run_; }
    SqxSumBlock* block() { return block_; }
    SqxSumAccum* plain_accum(int32_t i) { return &block_->accums[i]; }
    SqxSumAccum* distinct_accum(int32_t i) { return &block_->distinct_accums[i]; }
    SqxSumDistinctEntry* distinct_entry(int32_t i) { return &block_->distinct_entries[i]; }

private:
    SqxSumPlanColumn* make_column(int16_t type, int16_t length, int32_t offset, int16_t buffer, uint32_t need,
                                  uint32_t stat_word, bool distinct, int16_t accum_index);
    SqxSumPlanList* make_list(const std::vector<SqxSumPlanColumn*>& columns);

    SqlStatement* statement_;
    SqxSumExecContext* context_;
    SqxSumNode* node_;
    SqxSumRunRecord* run_;
    SqxSumBlock* block_ = nullptr;
    uint8_t* input_;
    uint8_t* output_;
    int32_t input_used_ = 0;
    int32_t output_used_ = 0;
    std::vector<SqxSumPlanColumn*> plain_columns_, distinct_columns_, group_columns_, function_columns_;
    std::vector<int32_t> plain_offsets_, distinct_offsets_, group_offsets_, function_offsets_;
};

#endif
