/* sql_case.h - one end-to-end case of the query language: a query run with
 * --format csv over one small file d.csv, and either the exact CSV output
 * (status 0) or the exit status and a fragment of standard error. */
#ifndef SQXSUM_TEST_SQL_CASE_H
#define SQXSUM_TEST_SQL_CASE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "program.h"

struct SqlCase {
    const char* name;
    std::string data;     /* the contents of d.csv */
    std::string query;    /* passed with -f, so that it may be long */
    int status;           /* expected exit status */
    std::string expected; /* status 0: the whole output; else a fragment of stderr */
};

/* Test names and failure reports show the case's name, not its bytes. */
inline void PrintTo(const SqlCase& c, std::ostream* os) { *os << c.name; }

inline ProgramResult run_sql(const std::string& data, const std::string& query) {
    const std::string directory = fresh_directory();
    write_file(directory, "d.csv", data);
    write_file(directory, "q.sql", query);
    return run_program(directory, {"--quiet", "--format", "csv", "-f", "q.sql"});
}

inline void check_sql_case(const SqlCase& c) {
    const ProgramResult result = run_sql(c.data, c.query);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
        EXPECT_EQ(result.out, c.expected) << result.err;
    } else {
        EXPECT_NE(result.err.find(c.expected), std::string::npos) << "stderr was:\n"
                                                                  << result.err.substr(0, 2000);
        if (c.status == 2) {
            EXPECT_EQ(result.out, "");
        }
    }
}

inline std::string sql_case_name(const ::testing::TestParamInfo<SqlCase>& info) { return info.param.name; }

#endif
