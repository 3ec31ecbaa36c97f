/* plan_test - what the planner tells the program besides the plan: the
 * column that turns a query into a remerge, LIMIT and OFFSET, and the
 * files of FROM with globs expanded in sorted order. */
#include <gtest/gtest.h>

#include <string>

#include "planner.h"
#include "program.h"
#include "query.h"

namespace {

// Checks the parser and planner in-process, without running a query. The helper plan() parses,
// then plans, and copies the fields under test into this struct, so the tests never handle the
// parsed query or the plan itself. The FROM test stops after parsing, because the paths are
// already expanded there.
struct Planned {
    bool ok = false;
    std::string remerge_column;
    int64_t limit = 0, offset = 0;
};

Planned plan(const std::string& query) {
    sqxsum::QueryError error;
    std::unique_ptr<sqxsum::Select> select = sqxsum::parse_query(query, &error);
    EXPECT_TRUE(select) << error.message;
    Planned result;
    // The defaults returned here equal some expected values, such as an empty remerge_column; the
    // failed EXPECT above is what still fails the test.
    if (!select) return result;
    sqxsum::QueryPlan plan;
    sqxsum::PlanSettings settings;
    result.ok = sqxsum::plan_query(query, *select, settings, &plan);
    EXPECT_TRUE(result.ok) << plan.query_error.message << plan.message;
    result.remerge_column = plan.remerge_column;
    result.limit = plan.limit;
    result.offset = plan.offset;
    return result;
}

TEST(Plan, RemergeColumnNamesTheFirstPlainColumn) {
    const std::string directory = fresh_directory();
    write_file(directory, "d.csv", "g,x,y\na,1,2\n");
    // A column counts when it stands outside a summary function, is not grouped and is not inside
    // a subquery, and only if the query also summarises; HAVING counts too, hence "y".
    const struct {
        const char* query;
        const char* column;
    } cases[] = {
        {"SELECT x, x - mean(x) FROM '{}/d.csv'", "x"},
        {"SELECT g, mean(x) FROM '{}/d.csv' GROUP BY g", ""},
        {"SELECT g, mean(x) FROM '{}/d.csv' GROUP BY g HAVING y > 1", "y"},
        {"SELECT mean(x), (SELECT y FROM '{}/d.csv') FROM '{}/d.csv'", ""},
        {"SELECT x FROM '{}/d.csv'", ""},
    };
    for (const auto& c : cases) {
        std::string query = c.query;
        // Loops because one query holds two placeholders; it ends only if the directory name has
        // no "{}" itself.
        for (size_t at; (at = query.find("{}")) != std::string::npos;) query.replace(at, 2, directory);
        EXPECT_EQ(plan(query).remerge_column, c.column) << c.query;
    }
}

TEST(Plan, LimitAndOffset) {
    const std::string directory = fresh_directory();
    write_file(directory, "d.csv", "x\n1\n");
    const Planned none = plan("SELECT x FROM '" + directory + "/d.csv'");
    // -1 stands for no LIMIT.
    EXPECT_EQ(none.limit, -1);
    EXPECT_EQ(none.offset, 0);
    const Planned both = plan("SELECT x FROM '" + directory + "/d.csv' ORDER BY x LIMIT 10 OFFSET 3");
    EXPECT_EQ(both.limit, 10);
    EXPECT_EQ(both.offset, 3);
}

TEST(Parse, FromListsAndGlobsInSortedOrder) {
    const std::string directory = fresh_directory();
    // Created out of order, with c.txt as the file the glob must skip.
    for (const char* name : {"b.csv", "a.csv", "c.txt", "a2.csv"}) write_file(directory, name, "x\n1\n");
    sqxsum::QueryError error;
    auto select = sqxsum::parse_query("SELECT x FROM '" + directory + "/*.csv', 'other.csv'", &error);
    ASSERT_TRUE(select) << error.message;
    // "a.csv" precedes "a2.csv" because '.' sorts before '2'. The plain name other.csv is kept as
    // written, though the test never creates it.
    const std::vector<std::string> expected = {directory + "/a.csv", directory + "/a2.csv",
                                               directory + "/b.csv", "other.csv"};
    EXPECT_EQ(select->source_paths, expected);
    EXPECT_EQ(select->source_path, expected.front());
}

}  // namespace
