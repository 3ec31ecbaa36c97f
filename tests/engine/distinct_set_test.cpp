/* The processor's distinct-value sets (distinct_set.h) against an ordered map,
 * their failure results, memory release, the services' argument checks,
 * and the statistic names of SQLSTNM. */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "distinct_set.h"
#include "engine_fixture.h"
#include "sqxsvc.h"

namespace {

// Ends the statement with the scope, and with it whatever it still owns. The statement must be
// declared before the context, because members are initialized in that order.
struct Statement {
    SqlStatement* statement = sql_statement_create(0);
    SqxSumExecContext* context = sql_statement_context(statement);
    ~Statement() { sql_statement_destroy(statement); }
};

/* Random keys from a small alphabet (many repeats, many keys that differ in
 * one byte only), checked operation by operation against a map from key to
 * insertion number.  A put follows a find of its own key, or of another
 * key that missed. */
TEST(DistinctSet, AgreesWithAnOrderedMap) {
    // Length 0 allows a single key, so every put after the first is a repeat. Length 1 allows four
    // keys, length 5 allows 1024, and length 24 so many that random repeats are rare.
    for (int32_t length : {0, 1, 5, 8, 24}) {
        SCOPED_TRACE(length);
        Statement s;
        const uint32_t set = sql_distinct_create(s.context, length);
        ASSERT_NE(set, 0u);
        std::map<std::string, int32_t> reference;
        // A fixed seed per length makes a failing run repeatable.
        std::mt19937 random(length + 1);
        std::string key(static_cast<size_t>(length), '\0');
        for (int operation = 0; operation < 40000; ++operation) {
            // The alphabet contains zero bytes and bytes above 0x7F, so a set that treated keys as
            // strings would disagree with the map.
            for (char& byte : key) byte = static_cast<char>("\x00\x01\x80\xFF"[random() % 4]);
            const auto found = reference.find(key);
            const int32_t number = sql_distinct_find(set, key.data());
            ASSERT_EQ(number, found == reference.end() ? -1 : found->second);
            if (random() % 2 == 0) {
                // In a third of the puts the key changes after the find, so a put must not depend
                // on the result of the preceding find.
                if (random() % 3 == 0)
                    for (char& byte : key) byte = static_cast<char>("\x00\x01\x80\xFF"[random() % 4]);
                const auto held = reference.find(key);
                // A new key gets the number of keys held before it, a known one the number it
                // already has: after three keys the next new one is number 3.
                const int32_t expected =
                    held == reference.end() ? static_cast<int32_t>(reference.size()) : held->second;
                ASSERT_EQ(sql_distinct_put(set, key.data()), expected);
                reference.emplace(key, expected);
            }
        }
        EXPECT_EQ(sql_distinct_size(set), static_cast<int32_t>(reference.size()));
        for (const auto& [held, number] : reference) EXPECT_EQ(sql_distinct_find(set, held.data()), number);
    }
}

/* Growth that cannot be had (the table, or the slab after the table grew)
 * answers -2 and leaves every key in place. */
TEST(DistinctSet, FailedGrowthLeavesTheSetIntact) {
    // The number of allocations that may still succeed: with 0 the first one of the growth fails,
    // with 1 the second.
    for (int32_t allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        Statement s;
        // Created before the failure switch is set, so its own allocations are not counted.
        const uint32_t set = sql_distinct_create(s.context, 8);
        int32_t held = 0;
        sql_distinct_fail_after(allowed);
        // The keys are 0, 1, 2 and so on, which makes each key equal to its insertion number. The
        // loop ends at the first put that needs memory it cannot get.
        for (uint64_t k = 0;; ++k) {
            const int32_t result = sql_distinct_put(set, &k);
            if (result == -2) break;
            ASSERT_EQ(result, held++);
        }
        sql_distinct_fail_after(-1);
        EXPECT_GT(held, 0);
        EXPECT_EQ(sql_distinct_size(set), held);
        for (uint64_t k = 0; k < static_cast<uint64_t>(held); ++k) EXPECT_EQ(sql_distinct_find(set, &k), k);
        const uint64_t next = static_cast<uint64_t>(held);
        EXPECT_EQ(sql_distinct_find(set, &next), -1);
        // The key refused before now goes in and gets the next free number, so the failed put used
        // none up.
        EXPECT_EQ(sql_distinct_put(set, &next), held);
    }
}

TEST(DistinctSet, ClearKeepsMemoryAndReleaseGivesItBack) {
    Statement s;
    // The total covers sets outside this statement, so the checks work with differences and not
    // with absolute values.
    const size_t total_before = sql_distinct_total_bytes();
    const uint32_t set = sql_distinct_create(s.context, 8);
    for (uint64_t k = 0; k < 1000; ++k) sql_distinct_put(set, &k);
    const size_t bytes = sql_distinct_bytes(set);
    // The bound takes 8 bytes of key and two 8-byte table slots per key, 24000 bytes for the 1000
    // keys.
    EXPECT_GE(bytes, 1000u * (8 + 2 * 8)) << "slab plus a table at most half full";
    EXPECT_EQ(sql_distinct_total_bytes(), total_before + bytes);

    EXPECT_EQ(sql_distinct_clear(set), 1);
    EXPECT_EQ(sql_distinct_size(set), 0);
    EXPECT_EQ(sql_distinct_bytes(set), bytes);
    const uint64_t k = 5;
    EXPECT_EQ(sql_distinct_find(set, &k), -1);
    // Numbering starts again at 0 after a clear, so numbers handed out earlier no longer mean
    // anything.
    EXPECT_EQ(sql_distinct_put(set, &k), 0);

    EXPECT_EQ(sql_distinct_release(set), 1);
    EXPECT_EQ(sql_distinct_total_bytes(), total_before);
}

/* A set never released gives its memory back when the statement ends. */
TEST(DistinctSet, StatementEndReleasesSetsStillHeld) {
    const size_t total_before = sql_distinct_total_bytes();
    {
        Statement s;
        for (int i = 0; i < 3; ++i) {
            const uint32_t set = sql_distinct_create(s.context, 16);
            uint8_t key[16] = {0};
            for (int k = 0; k < 500; ++k) {
                // 500 values do not fit in one byte, so the high part goes into byte 15. The index
                // i is at most 2, so the two bytes stay apart and the keys are distinct.
                key[i] = static_cast<uint8_t>(k);
                key[15] = static_cast<uint8_t>(k >> 8);
                sql_distinct_put(set, key);
            }
        }
        EXPECT_GT(sql_distinct_total_bytes(), total_before);
    }
    EXPECT_EQ(sql_distinct_total_bytes(), total_before);
}

/* Handles that are no set in use: each service gives its failure result
 * and logs an error naming itself. */
TEST(DistinctSet, UnusableHandlesAreLoggedFailures) {
    Statement s;
    const uint32_t released = sql_distinct_create(s.context, 4);
    sql_distinct_release(released);
    // Zero is what a failed creation returns; the other handle was valid until its release.
    for (uint32_t handle : {0u, released}) {
        SCOPED_TRACE(handle);
        MessageCapture capture;
        const char key[4] = {1, 2, 3, 4};
        EXPECT_EQ(sql_distinct_find(handle, key), -1);
        EXPECT_EQ(sql_distinct_put(handle, key), -2);
        EXPECT_EQ(sql_distinct_clear(handle), 0);
        EXPECT_EQ(sql_distinct_release(handle), 0);
        // Four calls give four messages in call order, so each message can be matched with its
        // service by position.
        ASSERT_EQ(capture.messages.size(), 4u);
        const char* services[] = {"SQXDFND", "SQXDPUT", "SQXDCLR", "SQXDTRM"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(capture.messages[i].group, 1);
            EXPECT_NE(capture.messages[i].insert.find(services[i]), std::string::npos);
        }
    }
}

TEST(DistinctSet, CreationFailures) {
    Statement s;
    MessageCapture capture;
    EXPECT_EQ(sql_distinct_create(s.context, -1), 0u);
    EXPECT_EQ(sql_distinct_create(nullptr, 8), 0u);
    EXPECT_EQ(capture.messages.size(), 2u) << "invalid arguments are logged";
    // Two ways to run out, refused set memory and an exhausted pool. Both answer 0 without a
    // message, which is why the count at the end is still 2.
    sql_distinct_fail_after(0);
    EXPECT_EQ(sql_distinct_create(s.context, 8), 0u);
    sql_distinct_fail_after(-1);
    ASSERT_NE(sql_pool_allocate(s.context, 8), nullptr);
    // A limit equal to what is already used leaves no room for the record.
    sql_pool_set_limit(s.statement, sql_pool_used(s.statement));
    EXPECT_EQ(sql_distinct_create(s.context, 8), 0u) << "the set's record comes from the pool";
    EXPECT_EQ(capture.messages.size(), 2u) << "exhaustion is the caller's to report";
}

/* The services through the bridge: a wrong number of argument words gives
 * the failure result with a message. */
TEST(DistinctSet, ServicesCheckTheirArgumentCount) {
    load_engine_module();
    Statement s;
    const uint32_t set = sql_distinct_create(s.context, 1);
    const uint32_t args[4] = {set, 0, 0, 0};
    // Each count is wrong for its service. The failure results are those of the direct calls seen
    // as unsigned words: -1 is 0xFFFFFFFF and -2 is 0xFFFFFFFE.
    struct Case {
        uint32_t entry;
        int32_t count;
        uint32_t failure;
    } cases[] = {{SQX_ENTRY_SQXDCRE, 3, 0u},          {SQX_ENTRY_SQXDFND, 2, 0xFFFFFFFFu},
                 {SQX_ENTRY_SQXDPUT, 4, 0xFFFFFFFEu}, {SQX_ENTRY_SQXDCLR, 2, 0u},
                 {SQX_ENTRY_SQXDTRM, 0, 0u},          {SQX_ENTRY_SQLSTNM, 2, 0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        MessageCapture capture;
        // A value that no case expects, so a result the service left unwritten would show.
        uint32_t result = 12345;
        // The bridge itself reports success, because it reached the service; the rejection is in
        // the result word.
        ASSERT_EQ(vibridge(VI_MODULE_SQLPROC, c.entry, args, c.count, &result), VI_BRIDGE_OK);
        EXPECT_EQ(result, c.failure);
        EXPECT_EQ(capture.messages.size(), 1u);
    }
    EXPECT_EQ(sql_distinct_size(set), 0) << "the set is untouched";
}

TEST(StatisticNames, CodesRegisteredWordsAndTheInsertOfMessage500) {
    EXPECT_STREQ(sql_statistic_name(SQXS_STAT_MEAN), "MEAN");
    // The lookup tries the whole word first and falls back to its low byte, so an unregistered
    // word still gets the general name.
    EXPECT_STREQ(sql_statistic_name(0x12300 | SQXS_STAT_RANGE), "RANGE") << "upper bits alone do not rename";
    EXPECT_STREQ(sql_statistic_name(SQXS_STAT_MOMENT_COUNT), "MOMENT COUNT");
    EXPECT_STREQ(sql_statistic_name(17), "UNKNOWN STATISTIC");
    EXPECT_STREQ(sql_statistic_name(255), "UNKNOWN STATISTIC");
    for (uint32_t code = 0; code < 17; ++code)
        for (uint32_t other = 0; other < code; ++other)
            EXPECT_STRNE(sql_statistic_name(code), sql_statistic_name(other));

    // The name belongs to the whole word, so the bare code keeps the name RANGE.
    const uint32_t word = 0x4200 | SQXS_STAT_RANGE;
    sql_statistic_name_set(word, "RANGE OF PRICE");
    EXPECT_STREQ(sql_statistic_name(word), "RANGE OF PRICE");
    EXPECT_STREQ(sql_statistic_name(SQXS_STAT_RANGE), "RANGE");
    {
        EnginePlan plan;
        plan.plain(SQXS_TYPE_NUMERIC, 8, ALL_NEEDS);
        plan.function(word, 0, false);
        ASSERT_EQ(plan.open(), 0);
        MessageCapture capture;
        // No row was accumulated. Finalizing still answers 0, and the message carries the name
        // registered for the word and not the general one.
        ASSERT_EQ(plan.finalize(), 0) << "a range without values cannot be formed";
        ASSERT_EQ(capture.messages.size(), 1u);
        EXPECT_EQ(capture.messages[0].number, 500);
        EXPECT_EQ(capture.messages[0].insert, "RANGE OF PRICE");
    }
    // A null name removes the registration. Names outlive the plan above, so the test removes what
    // it registered.
    sql_statistic_name_set(word, nullptr);
    EXPECT_STREQ(sql_statistic_name(word), "RANGE");
    sql_statistic_name_set(word, "X");
    sql_statistic_names_clear();
    EXPECT_STREQ(sql_statistic_name(word), "RANGE");
}

}  // namespace
