/* memory_table - the in-memory table source, the column entries of a
 * source's rows, and the row helpers that build rows for tests and
 * programs.
 *
 * A table keeps its rows back to back in one growing buffer; its source
 * reads them in order from row 0 at each open.  The table is released with
 * its statement.
 *
 * INTERFACE ROUTINES
 *   sql_memory_table_create / _append / _rows / _source / _fail_after
 *   sql_source_column_entries   20-byte column entries and descriptors
 *   sql_row_set_number / _bits / _string, sql_row_number
 */
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "processor_internal.h"
#include "expression.h"
#include "sqlsource.h"

struct SqlMemoryTable {
    SqlSource source;                     /* the table as a source; state points back here */
    std::string name;                     /* for messages */
    std::vector<SqlSourceColumn> columns; /* the layout (names not owned) */
    std::vector<uint8_t> rows;            /* rows back to back */
    int32_t row_count = 0;                /* rows appended */
    int32_t next_row = -1;                /* next row to deliver; -1 while not open */
    int32_t fail_after = -1;              /* rows before the injected failure; -1 none */
    std::string fail_message;             /* its message */
};

namespace {

void release_table(void* resource) { delete static_cast<SqlMemoryTable*>(resource); }

int32_t table_open(SqlSource* source, char*, int32_t) {
    static_cast<SqlMemoryTable*>(source->state)->next_row = 0;
    return 0;
}

int32_t table_next(SqlSource* source, uint8_t* row, char* message, int32_t message_size) {
    SqlMemoryTable* table = static_cast<SqlMemoryTable*>(source->state);
    if (table->next_row < 0) {
        snprintf(message, static_cast<size_t>(message_size), "the table is not open.");
        return SQX_STATUS_SERVICE;
    }
    if (table->fail_after >= 0 && table->next_row >= table->fail_after) {
        snprintf(message, static_cast<size_t>(message_size), "row %d: %s", table->next_row + 1,
                 table->fail_message.c_str());
        return SQX_STATUS_SERVICE;
    }
    if (table->next_row >= table->row_count) return 1;
    const size_t length = static_cast<size_t>(source->row_length);
    memcpy(row, table->rows.data() + static_cast<size_t>(table->next_row) * length, length);
    ++table->next_row;
    return 0;
}

void table_close(SqlSource* source) { static_cast<SqlMemoryTable*>(source->state)->next_row = -1; }

const SqlSourceRoutines table_routines = {&table_open, &table_next, &table_close};

/* A column's layout is usable when it lies inside the row and has a length
 * its type allows. */
bool column_fits(const SqlSourceColumn& column, int32_t row_length) {
    if (column.offset < 0 || column.length <= 0 || column.offset + column.length > row_length) return false;
    if (column.type == SQL_TYPE_NUMERIC) return column.length >= 2 && column.length <= 8;
    return column.type == SQL_TYPE_CHAR;
}

}  // namespace

SqlMemoryTable* sql_memory_table_create(SqlStatement* statement, const char* name,
                                        const SqlSourceColumn* columns, int32_t column_count,
                                        int32_t row_length) {
    const char* shown = name ? name : "(unnamed)";
    if (statement == nullptr || column_count < 0 || (column_count > 0 && columns == nullptr) ||
        row_length <= 0) {
        sql_log_error("table %s: a table needs a statement, a row length above 0 and its columns", shown);
        return nullptr;
    }
    for (int32_t i = 0; i < column_count; ++i) {
        if (!column_fits(columns[i], row_length)) {
            sql_log_error(
                "table %s: column %d (offset %d, length %d, type %d) does not fit a row of %d bytes", shown,
                i + 1, columns[i].offset, columns[i].length, columns[i].type, row_length);
            return nullptr;
        }
    }
    SqlMemoryTable* table = new (std::nothrow) SqlMemoryTable;
    if (table == nullptr) return nullptr;
    try {
        table->name = shown;
        table->columns.assign(columns, columns + column_count);
    } catch (const std::bad_alloc&) {
        delete table;
        sql_log_error("table %s: no memory for its layout", shown);
        return nullptr;
    }
    table->source.routines = &table_routines;
    table->source.state = table;
    table->source.name = table->name.c_str();
    table->source.row_length = row_length;
    table->source.column_count = column_count;
    table->source.columns = table->columns.data();
    if (sql_statement_on_destroy(statement, &release_table, table) != 0) {
        delete table;
        return nullptr;
    }
    return table;
}

int32_t sql_memory_table_append(SqlMemoryTable* table, const uint8_t* row) {
    const size_t length = static_cast<size_t>(table->source.row_length);
    try {
        table->rows.insert(table->rows.end(), row, row + length);
    } catch (const std::bad_alloc&) {
        return SQX_STATUS_NO_MEMORY;
    }
    ++table->row_count;
    return 0;
}

int32_t sql_memory_table_rows(const SqlMemoryTable* table) { return table->row_count; }

SqlSource* sql_memory_table_source(SqlMemoryTable* table) { return &table->source; }

void sql_memory_table_fail_after(SqlMemoryTable* table, int32_t rows, const char* message) {
    table->fail_after = message ? rows : -1;
    table->fail_message = message ? message : "";
}

/* Descriptors are 20 bytes: bytes 12 to 15 the source's number, 16 to 19
 * the column's index, so two sources never share an identity and the same
 * source always gives the same one. */
SqxSumColumnEntry* sql_source_column_entries(SqlStatement* statement, const SqlSource* source) {
    SqlStatementExtras* extras = sql_statement_extras(statement);
    if (extras == nullptr || source == nullptr || source->column_count <= 0) return nullptr;
    SqxSumExecContext* context = sql_statement_context(statement);
    const int32_t count = source->column_count;
    auto* entries = static_cast<SqxSumColumnEntry*>(
        sql_pool_allocate(context, static_cast<int32_t>(sizeof(SqxSumColumnEntry)) * count));
    auto* descriptors = static_cast<uint8_t*>(sql_pool_allocate(context, 20 * count));
    if (entries == nullptr || descriptors == nullptr) return nullptr;
    const uint32_t number = extras->next_source_number++;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t* descriptor = descriptors + 20 * i;
        memcpy(descriptor + 12, &number, 4);
        memcpy(descriptor + 16, &i, 4);
        entries[i].descriptor = descriptor;
        entries[i].value_offset = source->columns[i].offset;
        entries[i].value_length = source->columns[i].length;
        entries[i].value_type = source->columns[i].type;
        entries[i].column_number = i;
    }
    return entries;
}

void sql_row_set_bits(uint8_t* row, const SqlSourceColumn* column, uint64_t bits) {
    const int32_t length = column->length < 8 ? column->length : 8;
    memcpy(row + column->offset, reinterpret_cast<const uint8_t*>(&bits) + (8 - length),
           static_cast<size_t>(length));
}

void sql_row_set_number(uint8_t* row, const SqlSourceColumn* column, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    sql_row_set_bits(row, column, bits);
}

void sql_row_set_string(uint8_t* row, const SqlSourceColumn* column, const char* text) {
    const size_t length = static_cast<size_t>(column->length);
    const size_t given = text ? strlen(text) : 0;
    const size_t copied = given < length ? given : length;
    if (copied > 0) memcpy(row + column->offset, text, copied);
    memset(row + column->offset + copied, ' ', length - copied);
}

double sql_row_number(const uint8_t* row, const SqlSourceColumn* column) {
    const int32_t length = column->length < 8 ? column->length : 8;
    uint64_t bits = 0;
    memcpy(reinterpret_cast<uint8_t*>(&bits) + (8 - length), row + column->offset,
           static_cast<size_t>(length));
    double value;
    memcpy(&value, &bits, 8);
    return value;
}
