/* processor_fixture.h - a statement with a small in-memory table for the
 * processor's tests, with row helpers; message recording and the bit
 * helpers are the fixture support shared with the engine's tests.
 *
 * The table `t` has rows of 20 bytes: x numeric 8 bytes at 0, y numeric 4
 * bytes at 8, name character 8 bytes at 12.
 */
#ifndef PROCESSOR_FIXTURE_H
#define PROCESSOR_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver.h"
#include "expression.h"
#include "executor.h"
#include "sqlsource.h"
#include "../support/message_recorder.h"
#include "vihost.h"

/* The processor tests' name for the shared message recorder. */
using MessageLog = MessageRecorder;

class ProcessorTest : public ::testing::Test {
public:
    static constexpr int32_t ROW = 20;
    const SqlSourceColumn columns[3] = {
        {"x", 0, 8, SQL_TYPE_NUMERIC}, {"y", 8, 4, SQL_TYPE_NUMERIC}, {"name", 12, 8, SQL_TYPE_CHAR}};
    SqlStatement* statement = nullptr;
    SqxSumExecContext* context = nullptr;

    void SetUp() override {
        sql_processor_start();
        sql_register_processor_nodes();
        statement = sql_statement_create(0);
        ASSERT_NE(statement, nullptr);
        context = sql_statement_context(statement);
    }
    void TearDown() override { sql_statement_destroy(statement); }

    /* A table with one row per (x, y, name); y given as a double. */
    struct RowValues {
        uint64_t x;
        double y;
        const char* name;
    };
    SqlMemoryTable* table(const std::vector<RowValues>& rows) {
        SqlMemoryTable* result = sql_memory_table_create(statement, "t", columns, 3, ROW);
        for (const RowValues& values : rows) {
            uint8_t row[ROW];
            sql_row_set_bits(row, &columns[0], values.x);
            sql_row_set_number(row, &columns[1], values.y);
            sql_row_set_string(row, &columns[2], values.name);
            EXPECT_EQ(sql_memory_table_append(result, row), 0);
        }
        return result;
    }
    SqlExpr* column(int index, int16_t buffer = SQL_BUFFER_INPUT) {
        const SqlSourceColumn& c = columns[index];
        return sql_expr_column(statement, SqlLocator{c.offset, buffer, c.length, c.type});
    }
    SqlExpr* number(double value) { return sql_expr_number(statement, value); }
    SqlExpr* text(const char* value) {
        return sql_expr_string(statement, value, static_cast<int32_t>(strlen(value)));
    }
    SqlExpr* binary(int32_t op, SqlExpr* a, SqlExpr* b) { return sql_expr_binary(statement, op, a, b); }

    /* Runs the plan and returns its rows. */
    std::vector<std::vector<uint8_t>> run(SqxSumNode* root, SqlDriverResult* result = nullptr) {
        std::vector<std::vector<uint8_t>> rows;
        SqlDriverResult local;
        sql_driver_run(statement, root, &collect, &rows, result ? result : &local);
        return rows;
    }
    static int32_t collect(void* context, const uint8_t* row, int32_t length) {
        static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(row, row + length);
        return 0;
    }
    double x_of(const std::vector<uint8_t>& row) { return sql_row_number(row.data(), &columns[0]); }
    std::string name_of(const std::vector<uint8_t>& row) {
        return std::string(reinterpret_cast<const char*>(row.data()) + 12, 8);
    }
};

#endif
