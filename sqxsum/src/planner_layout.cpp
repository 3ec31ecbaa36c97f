/* planner_layout - the third phase of planning: where each value lies.
 * The scan row holds the columns the select reads (numerics first, 8 bytes
 * each, then character columns as wide as their longest field) and behind
 * them the derived slots the scan's output assignments fill: summary
 * arguments that are expressions, and a detail query's items.  Each
 * distinct summary argument gets one accumulator (plain and, when used
 * with DISTINCT, distinct) with the union of its statistics' needs; each
 * summary occurrence a result slot in the results buffer.
 */
#include "extra_statistics.h"
#include "planner_internal.h"

namespace sqxsum::planning {

std::string row_too_long(const char* row) {
    return std::string(row) + " would be longer than the limit of " + std::to_string(MAX_ROW_BYTES) +
           " bytes";
}

// Works in one sweep: the columns read, the key expressions, the summary arguments with their
// results, then a detail query's items, each slot added behind the last. It needs the tables
// surveyed, for column types and widths, and scope.types filled, since the at() lookups throw for
// an expression without a type. Along the way it fills the scope's locator maps, through which
// later expressions find their values. It returns false with the fault set when a limit is passed.
bool Builder::lay_out(const Analysis& analysis, const QueryShape& shape, Scope& scope, SelectLayout* layout,
                      SelectPlan* out) {
    const Select& select = *analysis.select;
    const std::vector<const Expr*>& summaries = shape.summaries;
    const bool summary_query = shape.summary_query;
    const std::vector<std::string> names = output_names(select);
    /* The scan row: used columns, numerics first. */
    CsvTable& table = *analysis.table;
    layout->source = std::make_unique<CsvScanSource>();
    CsvScanSource* source = layout->source.get();
    source->table = &table;
    RowLayout scan_row;
    // Pass 0 takes the numerics, pass 1 the character columns, each in ascending column index
    // because the set is ordered. With column 0 character of width 3, column 1 numeric and column
    // 2 character of width 5, the offsets are 8, 0 and 11, and the row is 16 bytes long. Numerics
    // first keeps each of them on a multiple of 8.
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t column : analysis.used) {
            const CsvColumn& info = table.columns()[static_cast<size_t>(column)];
            if (info.numeric != (pass == 0)) continue;
            CsvSlot slot;
            slot.column = column;
            slot.type = info.numeric ? VALUE_TYPE_NUMERIC : VALUE_TYPE_CHAR;
            // A column of width 0 still gets one byte, so no slot is empty.
            slot.length = info.numeric ? 8 : std::max(info.width, 1);
            slot.offset = scan_row.add(slot.length);
            source->slots.push_back(slot);
        }
    }
    // The too_long mark stays set once raised and further slots get offset 0, so one test after
    // the loops is enough, provided it comes before the offsets are used.
    if (scan_row.too_long)
        return query_fault(fault_, row_too_long("the row of the columns the query reads"),
                           select.source_begin, select.source_end);
    // Rounds the column part up to a multiple of 8, and to 8 when no column is read, so the first
    // derived slot starts aligned. The limit is itself a multiple of 8, so this padding cannot
    // exceed it.
    scan_row.add(scan_row.padded() - scan_row.length);
    // Covers the columns only; row_length, set at the end, also takes in the derived slots.
    source->data_length = static_cast<int32_t>(scan_row.length);
    for (const CsvSlot& slot : source->slots)
        scope.column_locators[slot.column] = locator(slot.offset, BUFFER_INPUT, slot.length, slot.type);

    /* Summary arguments: columns, or derived slots the scan fills. */
    std::vector<Argument>& arguments = layout->arguments;
    std::vector<SummaryUse>& uses = layout->uses;
    auto& pending_derived = layout->derived; /* built once the scan exists */
    // Derived slots are packed without padding: after a 3-byte character slot at 16, a numeric one
    // starts at 19. An overflow shows only in scan_row.too_long, which is tested once all slots
    // are added.
    auto add_slot = [&](int16_t type, int32_t length) {
        const int32_t bytes = type == VALUE_TYPE_NUMERIC ? 8 : length;
        return locator(scan_row.add(bytes), BUFFER_INPUT, bytes, type);
    };
    // The fault points at the first entry beyond the limit: index 32767 is the 32768th.
    if (static_cast<int64_t>(summaries.size()) > MAX_LIST_ENTRIES)
        return query_fault(fault_,
                           "the query has " + std::to_string(summaries.size()) +
                               " summary functions; the limit is " + std::to_string(MAX_LIST_ENTRIES),
                           summaries[MAX_LIST_ENTRIES]->begin, summaries[MAX_LIST_ENTRIES]->end);
    if (static_cast<int64_t>(analysis.group_keys.size()) > MAX_LIST_ENTRIES)
        return query_fault(fault_,
                           "the query has " + std::to_string(analysis.group_keys.size()) +
                               " group columns; the limit is " + std::to_string(MAX_LIST_ENTRIES),
                           select.group_by[MAX_LIST_ENTRIES].begin, select.group_by[MAX_LIST_ENTRIES].end);
    if (static_cast<int64_t>(select.items.size()) > MAX_LIST_ENTRIES)
        return query_fault(fault_,
                           "the query has " + std::to_string(select.items.size()) + " items; the limit is " +
                               std::to_string(MAX_LIST_ENTRIES),
                           select.items[MAX_LIST_ENTRIES].begin, select.items[MAX_LIST_ENTRIES].end);
    /* Expression keys of GROUP BY: slots the scan fills, sorted on like columns. */
    for (const GroupKey& key : analysis.group_keys) {
        if (key.expr == nullptr) continue;
        const TypeInfo& type = scope.types.at(key.expr);
        const SqlLocator slot =
            add_slot(type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC, type.length);
        pending_derived.emplace_back(key.expr, slot);
        // Filed under the canonical text, not the node, so that an equal expression elsewhere in
        // the select finds the same slot.
        scope.group_slots[canonical(*key.expr, analysis)] = slot;
    }
    RowLayout results_row;
    for (const Expr* summary : summaries) {
        // These statistics use no accumulator and no place in the results buffer. Their value lies
        // in the scan row, sized by the type of the result rather than of the argument, and the
        // registration ties the slot to the statistic. Through summary_results, expressions find
        // it like any other summary.
        if (is_extra_statistic(summary->statistic)) {
            const TypeInfo& type = scope.types.at(summary);
            const SqlLocator slot =
                add_slot(type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC, type.length);
            scope.summary_results[summary] = slot;
            register_extra_statistic(plan_, analysis, *summary, slot, scope.column_locators, *query_text_);
            continue;
        }
        SummaryUse use;
        use.expr = summary;
        const SqlStatistic* function = sql_statistic(summary->statistic);
        std::string key;
        const Expr* argument = summary->count_star ? nullptr : summary->operands[0].get();
        if (argument != nullptr) {
            const TypeInfo& type = scope.types.at(argument);
            if (type.kind == ValueKind::CHAR && !function->accepts_character) {
                return query_fault(fault_,
                                   summary->function_name + " needs a numeric argument (" +
                                       text_of(*argument) +
                                       " is character; counts, minimum and maximum take character values)",
                                   argument->begin, argument->end);
            }
            // Equal texts share one argument, so sum(x) and avg(x) feed from a single accumulator.
            key = canonical(*argument, analysis);
        } else {
            key = "*";
        }
        int32_t index = -1;
        for (size_t i = 0; i < arguments.size(); ++i)
            if (arguments[i].key == key) index = static_cast<int32_t>(i);
        if (index < 0) {
            Argument made;
            made.key = key;
            made.expr = argument;
            if (argument == nullptr) {
                /* count(*): any value of the row does; a placeholder slot
                 * when no other argument exists (fixed below). */
                made.locator = locator(-1, BUFFER_INPUT, 8, VALUE_TYPE_NUMERIC);
            } else if (argument->kind == Expr::Kind::COLUMN && analysis.columns.count(argument) != 0) {
                // A plain column is read where the scan already puts it, without a second copy in
                // the row.
                made.locator = scope.column_locators.at(analysis.columns.at(argument));
            } else {
                const TypeInfo& type = scope.types.at(argument);
                made.derived = true;
                made.locator = add_slot(type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC,
                                        type.length);
                pending_derived.emplace_back(argument, made.locator);
            }
            arguments.push_back(made);
            index = static_cast<int32_t>(arguments.size()) - 1;
        }
        // Taken only after the push_back above, which may move the vector's elements.
        Argument& target = arguments[static_cast<size_t>(index)];
        const uint32_t need = statistic_need(summary->statistic);
        // One argument can collect both kinds of need: sum(x) with count(distinct x) gives a
        // single entry with two masks.
        if (summary->distinct)
            target.distinct_need |= need;
        else
            target.plain_need |= need;
        use.argument = index;
        // Only the minimum and maximum of a character argument are character, as long as the
        // argument; other results are 8-byte numerics. For count(*) the placeholder's numeric type
        // decides this, before its locator is replaced below.
        const bool char_result =
            target.locator.type == VALUE_TYPE_CHAR &&
            (summary->statistic == SQXS_STAT_MAXIMUM || summary->statistic == SQXS_STAT_MINIMUM);
        const int32_t result_length = char_result ? target.locator.length : 8;
        use.result = locator(results_row.add(result_length), BUFFER_RESULTS, result_length,
                             char_result ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC);
        if (results_row.too_long)
            return query_fault(fault_, row_too_long("the results of the summary functions"), summary->begin,
                               summary->end);
        scope.summary_results[summary] = use.result;
        uses.push_back(use);
    }
    /* count(*) reads the first plain argument's value, or a placeholder. */
    int32_t star = -1;
    for (size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i].expr == nullptr) star = static_cast<int32_t>(i);
    if (star >= 0) {
        int32_t host = -1;
        // The host must have a plain need already; an argument used only with DISTINCT does not
        // qualify.
        for (size_t i = 0; i < arguments.size(); ++i)
            if (static_cast<int32_t>(i) != star && arguments[i].plain_need != 0 && host < 0)
                host = static_cast<int32_t>(i);
        if (host >= 0) {
            arguments[static_cast<size_t>(host)].plain_need |=
                arguments[static_cast<size_t>(star)].plain_need;
            // Uses move to the host before the erase, and indexes behind the gap then drop by one.
            // For count(*), sum(x) the arguments are *, x and the uses 0, 1; they become 1, 1 and,
            // after the erase, 0, 0.
            for (SummaryUse& use : uses)
                if (use.argument == star) use.argument = host;
            arguments.erase(arguments.begin() + star);
            for (SummaryUse& use : uses)
                if (use.argument > star) --use.argument;
        } else if (!source->slots.empty()) {
            /* any column of the row counts the rows: the first one */
            const CsvSlot& first = source->slots.front();
            arguments[static_cast<size_t>(star)].locator =
                locator(first.offset, BUFFER_INPUT, first.length, first.type);
        } else {
            // With no columns and no other derived slot, the column part is 8 bytes, this slot
            // lies at 8 and the row is 16 bytes long.
            arguments[static_cast<size_t>(star)].locator = add_slot(VALUE_TYPE_NUMERIC, 8);
        }
    }
    // Even an item that is a bare column gets a slot of its own here, so the output columns point
    // into the scan row, behind the columns read.
    if (!summary_query) {
        /* A detail query: the scan computes the items into slots of its own row. */
        for (size_t i = 0; i < select.items.size(); ++i) {
            const SelectItem& item = select.items[i];
            const TypeInfo& type = scope.types.at(item.expr.get());
            const SqlLocator slot =
                add_slot(type.kind == ValueKind::CHAR ? VALUE_TYPE_CHAR : VALUE_TYPE_NUMERIC, type.length);
            pending_derived.emplace_back(item.expr.get(), slot);
            OutputColumn column;
            column.name = names[i];
            column.type = slot.type;
            column.offset = slot.offset;
            column.length = slot.length;
            out->columns.push_back(column);
        }
    }
    // Catches an overflow by any slot added since the column check, before row_length is set from
    // the layout.
    if (scan_row.too_long)
        return query_fault(fault_, row_too_long("the row of the scan with its computed values"), select.begin,
                           select.end);
    layout->row_length = scan_row.padded();
    return true;
}

}  // namespace sqxsum::planning
