/* engine_fixture - the small plan of engine_fixture.h. */
#include "engine_fixture.h"

#include <math.h>
#include <stdio.h>

namespace {

// Size of the input row and of the result row. Columns are laid out by running totals that nothing
// checks against it, so the declared lengths in either row must add up to no more than this.
const int32_t ROW_BYTES = 8192;

}  // namespace

// Forms the probability inside [-|t|, |t|] and returns its complement; df must be at least 1. With
// t = 1 and df = 1, theta is pi/4, the series stays 0, inside is 2/pi * pi/4 = 0.5 and the result
// is 0.5.
long double t_two_sided_tail(long double t, int32_t df) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const long double theta = atanl(fabsl(t) / sqrtl(static_cast<long double>(df)));
    const long double s = sinl(theta), c = cosl(theta);
    long double inside;
    if (df % 2 == 1) {
        // For df = 1 the series stays 0 and only the arc counts. For df = 3 it is just c, as the
        // loop limit is 0; df = 5 adds one term, c^3 * 2/3.
        long double series = 0.0L, term = c;
        if (df > 1) series = term;
        for (int32_t k = 1; k <= (df - 3) / 2; ++k) {
            term *= c * c * (2.0L * k) / (2.0L * k + 1.0L);
            series += term;
        }
        inside = 2.0L / pi * (theta + s * series);
    } else {
        // Here the leading 1 is present from the start: df = 2 runs no loop and gives sin(theta),
        // df = 4 adds c^2 / 2.
        long double series = 1.0L, term = 1.0L;
        for (int32_t k = 1; k <= (df - 2) / 2; ++k) {
            term *= c * c * (2.0L * k - 1.0L) / (2.0L * k);
            series += term;
        }
        inside = s * series;
    }
    return 1.0L - inside;
}

void load_engine_module() {
    static bool loaded = false;
    if (loaded) return;
    sql_processor_start();
    vidllinit(0, 1, 0);
    U_MAIN_QIVSQXS();
    loaded = true;
}

EnginePlan::EnginePlan() {
    load_engine_module();
    statement_ = sql_statement_create(0);
    context_ = sql_statement_context(statement_);
    node_ = sql_node_create(statement_, SQL_NODE_KIND_GROUP_SUMMARY, 0);
    run_ = node_->run;
    input_ = static_cast<uint8_t*>(sql_pool_allocate(context_, ROW_BYTES));
    output_ = static_cast<uint8_t*>(sql_pool_allocate(context_, ROW_BYTES));
    // These indexes must match the buffer numbers given to make_column(): 1 for accumulator and
    // group columns, 2 for function results.
    run_->row_buffers[1] = input_;
    run_->row_buffers[2] = output_;
    run_->distinct_word = 0x5EED;
}

// Nothing is freed singly, since rows, columns and block come from the statement's context.
// Pointers taken from the plan must not be used afterwards.
EnginePlan::~EnginePlan() { sql_statement_destroy(statement_); }

// One shape serves every kind of column: accumulators pass a need and a zero stat_word, functions
// the reverse, and group columns zero for both. Only functions pass on a caller's accum_index.
SqxSumPlanColumn* EnginePlan::make_column(int16_t type, int16_t length, int32_t offset, int16_t buffer,
                                          uint32_t need, uint32_t stat_word, bool distinct,
                                          int16_t accum_index) {
    auto* function = static_cast<SqxSumPlanFunc*>(sql_pool_allocate(context_, sizeof(SqxSumPlanFunc)));
    auto* column = static_cast<SqxSumPlanColumn*>(sql_pool_allocate(context_, sizeof(SqxSumPlanColumn)));
    function->stat_word = stat_word;
    function->need = need;
    function->distinct = distinct ? 1 : 0;
    column->function = function;
    column->value_offset = offset;
    column->buffer_index = buffer;
    column->value_length = length;
    column->value_type = type;
    column->accum_index = accum_index;
    return column;
}

// List positions equal the indexes handed out at declaration. A kind with no columns gets a null
// list, not an empty one.
SqxSumPlanList* EnginePlan::make_list(const std::vector<SqxSumPlanColumn*>& columns) {
    if (columns.empty()) return nullptr;
    SqxSumPlanList* list = sql_list_create(statement_, static_cast<int32_t>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) sql_list_set(list, static_cast<int32_t>(i), columns[i]);
    return list;
}

// Plain, distinct and group columns share one running offset, in order of declaration and without
// alignment. Lengths 4, 3 and 8 land at 0, 4 and 7, so values must be copied in with memcpy. A
// length of zero or less takes no room.
int32_t EnginePlan::plain(int16_t type, int16_t length, uint32_t need) {
    plain_offsets_.push_back(input_used_);
    plain_columns_.push_back(make_column(type, length, input_used_, 1, need, 0, false, 0));
    input_used_ += length > 0 ? length : 0;
    return static_cast<int32_t>(plain_columns_.size()) - 1;
}

// Indexes count separately from the plain ones, and the value has its own bytes in the row, so a
// test must fill both.
int32_t EnginePlan::distinct(int16_t type, int16_t length, uint32_t need) {
    distinct_offsets_.push_back(input_used_);
    distinct_columns_.push_back(make_column(type, length, input_used_, 1, need, 0, true, 0));
    input_used_ += length > 0 ? length : 0;
    return static_cast<int32_t>(distinct_columns_.size()) - 1;
}

int32_t EnginePlan::group_column(int16_t type, int16_t length) {
    group_offsets_.push_back(input_used_);
    group_columns_.push_back(make_column(type, length, input_used_, 1, 0, 0, false, 0));
    input_used_ += length;
    return static_cast<int32_t>(group_columns_.size()) - 1;
}

int32_t EnginePlan::function(uint32_t stat_word, int32_t accum, bool distinct, int16_t result_type,
                             int16_t result_length) {
    function_offsets_.push_back(output_used_);
    function_columns_.push_back(make_column(result_type, result_length, output_used_, 2, 0, stat_word,
                                            distinct, static_cast<int16_t>(accum)));
    output_used_ += result_length;
    return static_cast<int32_t>(function_columns_.size()) - 1;
}

// Takes a snapshot of the declarations, so columns and functions declared later are missing from
// the lists and counts. It must run before setup(), which needs block_.
void EnginePlan::prepare(uint32_t flags) {
    node_->functions = make_list(function_columns_);
    node_->accum_columns = make_list(plain_columns_);
    node_->distinct_columns = make_list(distinct_columns_);
    node_->group_columns = make_list(group_columns_);
    run_->flags = flags;
    block_ = static_cast<SqxSumBlock*>(sql_pool_allocate(context_, sizeof(SqxSumBlock)));
    run_->private_block = block_;
    block_->flags = flags;
    block_->entry_count = static_cast<int32_t>(function_columns_.size());
    block_->accum_count = static_cast<int32_t>(plain_columns_.size());
    block_->distinct_accum_count = static_cast<int32_t>(distinct_columns_.size());
    block_->accum_columns = node_->accum_columns;
    block_->distinct_columns = node_->distinct_columns;
    // The sum starts from what the pool memory holds, so that must be zero. A numeric of 8 and a
    // character column of 5 give 13.
    for (const SqxSumPlanColumn* column : group_columns_) block_->group_key_length += column->value_length;
    if (block_->entry_count > 0) {
        block_->entries = static_cast<SqxSumFuncEntry*>(
            sql_pool_allocate(context_, block_->entry_count * static_cast<int32_t>(sizeof(SqxSumFuncEntry))));
        SQXSISF(node_->functions, block_->entries, block_->entry_count);
    }
}

int32_t EnginePlan::setup() { return SQXSCIN(block_, run_, 1, 0); }

int32_t EnginePlan::open(uint32_t flags) {
    prepare(flags);
    return setup();
}

// The input row is not cleared between calls: a column left unwritten repeats its last value, and
// a row that failed can be tried again as it stands.
int32_t EnginePlan::accumulate() {
    int32_t status = 0;
    SQXSACC(block_->accums, block_->accum_count, block_->distinct_accums, block_->distinct_accum_count, run_,
            &status);
    return status;
}

// Copies the pattern rather than a double, so the sign of zero and the kind of a missing value are
// kept. Character and short numeric columns keep their earlier contents.
int32_t EnginePlan::accumulate_bits(uint64_t bits) {
    for (size_t i = 0; i < plain_columns_.size(); ++i)
        if (plain_columns_[i]->value_type == SQXS_TYPE_NUMERIC && plain_columns_[i]->value_length == 8)
            memcpy(plain_value(static_cast<int32_t>(i)), &bits, 8);
    for (size_t i = 0; i < distinct_columns_.size(); ++i)
        if (distinct_columns_[i]->value_type == SQXS_TYPE_NUMERIC && distinct_columns_[i]->value_length == 8)
            memcpy(distinct_value(static_cast<int32_t>(i)), &bits, 8);
    return accumulate();
}

int32_t EnginePlan::finalize() {
    return SQXSRED(block_->entries, block_->entry_count, block_->accums, block_->accum_count,
                   block_->distinct_accums, block_->distinct_accum_count, run_);
}

// Restarts the accumulators but need not empty the distinct sets: without keys by group, values
// seen in an earlier group are not counted again. Call it after finalize(), or the group's results
// are lost.
void EnginePlan::next_group() {
    SQXSISS(context_, block_->accum_columns, block_->accums, block_->accum_count, 0);
    int32_t status = 0;
    if (block_->distinct_accum_count > 0)
        SQXSIDS(block_->distinct_columns, block_->distinct_entries, block_->distinct_accums,
                block_->distinct_accum_count, 0, block_, run_, &status);
}
